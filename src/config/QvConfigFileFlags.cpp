#include "config/QvConfigFileFlags.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <unordered_map>

#include "config/FlagTable.hpp"
#include "logging/ConsoleErrors.hpp"
#include "logging/FatalExit.hpp"
#include "logging/QvLogger.hpp"
#include "platform/System.hpp"
#include "records/Context.hpp"

namespace qv {

namespace {

bool endsWithText(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Only the standard types: an application-specific tag makes the text no
// flags file this program reads.
bool isStandardTag(const std::string& tag) {
  static const std::set<std::string> standard{
      "?",
      "!",
      "tag:yaml.org,2002:str",
      "tag:yaml.org,2002:int",
      "tag:yaml.org,2002:float",
      "tag:yaml.org,2002:bool",
      "tag:yaml.org,2002:null",
      "tag:yaml.org,2002:seq",
      "tag:yaml.org,2002:map",
  };
  return tag.empty() || standard.count(tag) != 0;
}

// Walks the events of the first document once, as written: every tag
// standard, nothing nested deeper than any flags file needs, and no more text
// repeated through aliases than a whole file may hold. A walk of the loaded
// document would visit an aliased node once per alias, and a few lines of
// anchors that name each other stand for billions of nodes.
class FlagsDocumentCheck final : public YAML::EventHandler {
 public:
  struct Refused {};

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    begin("");
    end(anchor, 1);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    begin("");
    const auto named = sizes_.find(anchor);
    // An alias inside the node it names would make the document endless.
    if (named == sizes_.end()) throw Refused{};
    repeated_ += named->second;
    if (repeated_ > QvConfigFileFlags::MAX_FILE_BYTES) throw Refused{};
    end(YAML::NullAnchor, named->second);
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    begin(tag);
    end(anchor, value.size() + 1);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(tag, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(tag, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  static constexpr size_t MAX_DEPTH = 32;
  struct Open {
    YAML::anchor_t anchor;
    size_t size;
  };

  void begin(const std::string& tag) const {
    if (open_.size() > MAX_DEPTH || !isStandardTag(tag)) throw Refused{};
  }
  // A node is done; its size (one per node, and the bytes of its texts,
  // aliases counted at the size of what they name) goes to its parent.
  void end(YAML::anchor_t anchor, size_t size) {
    if (anchor != YAML::NullAnchor) sizes_[anchor] = size;
    if (!open_.empty()) open_.back().size += size;
  }
  void open(const std::string& tag, YAML::anchor_t anchor) {
    begin(tag);
    open_.push_back({anchor, 1});
  }
  void close() {
    const Open done = open_.back();
    open_.pop_back();
    end(done.anchor, done.size);
  }

  std::vector<Open> open_;
  std::unordered_map<YAML::anchor_t, size_t> sizes_;
  size_t repeated_ = 0;
};

// Where the documents after the first begin, looked at without reading
// what they hold: a document that is more than one empty node ends the look.
class DocumentStarts final : public YAML::EventHandler {
 public:
  struct Content {};
  std::vector<size_t> starts;

  void OnDocumentStart(const YAML::Mark& mark) override { starts.push_back(static_cast<size_t>(mark.pos)); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { throw Content{}; }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override { throw Content{}; }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    throw Content{};
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    throw Content{};
  }
  void OnMapEnd() override {}
};

// Whether the reader stopped in the first document at a token it cannot
// read: it then ends the document there without an error (a comma at the
// top, as in ",\nkey: value"), and every further document is an empty one
// that starts at that same token again. Two documents after the first that
// start at one place tell it; a stream that goes on is never read further.
bool stuckAfterFirstDocument(YAML::Parser& parser) {
  DocumentStarts starts;
  try {
    while (starts.starts.size() < 2 && parser.HandleNextDocument(starts)) {
    }
  } catch (const DocumentStarts::Content&) {
    return false;
  } catch (const YAML::Exception&) {
    // A fault in a later document: those documents are not read.
    return false;
  }
  return starts.starts.size() == 2 && starts.starts[0] == starts.starts[1];
}

enum class FirstDocument { Read, NoFlagsFile, ReaderFailed };

// The first document of a flags file's text; of the documents after it only
// where the next two begin is looked at.
FirstDocument readFirstDocument(const std::string& text, YAML::Node& document) {
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    FlagsDocumentCheck check;
    parser.HandleNextDocument(check);
    if (stuckAfterFirstDocument(parser)) return FirstDocument::NoFlagsFile;
    document = YAML::Load(text);
    return FirstDocument::Read;
  } catch (const FlagsDocumentCheck::Refused&) {
    return FirstDocument::NoFlagsFile;
  } catch (const YAML::Exception&) {
    return FirstDocument::NoFlagsFile;
  } catch (const std::exception&) {
    // Out of memory, say: not a text this program can read.
    return FirstDocument::ReaderFailed;
  }
}

bool isPlainBoolean(const YAML::Node& node, bool& value) {
  if (node.Tag() != "?" && node.Tag() != "tag:yaml.org,2002:bool") return false;
  const std::string& s = node.Scalar();
  if (s == "true" || s == "True" || s == "TRUE") {
    value = true;
    return true;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    value = false;
    return true;
  }
  return false;
}

bool isPlainNull(const YAML::Node& node) {
  if (node.IsNull()) return true;
  if (!node.IsScalar() || node.Tag() != "?") return false;
  const std::string& s = node.Scalar();
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// A scalar as the worker receives it: booleans as "true" or "false",
// everything else as written.
std::string scalarText(const YAML::Node& node) {
  bool b = false;
  if (isPlainBoolean(node, b)) return b ? "true" : "false";
  return node.Scalar();
}

std::vector<std::string> splitAtBlanks(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t blank = text.find(' ', start);
    pieces.push_back(text.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) return pieces;
    start = blank + 1;
  }
}

// The arguments a value gives, or nothing when it has no meaning as a flag
// value (a mapping, or a list that holds anything but plain values).
std::optional<std::vector<std::string>> flagValues(const YAML::Node& value) {
  if (isPlainNull(value)) return std::vector<std::string>{};
  if (value.IsScalar()) {
    const std::string text = scalarText(value);
    if (text.find(' ') != std::string::npos) return splitAtBlanks(text);
    return std::vector<std::string>{text};
  }
  if (!value.IsSequence()) return std::nullopt;
  std::vector<std::string> items;
  for (const auto& item : value) {
    if (!item.IsScalar() || isPlainNull(item)) return std::nullopt;
    items.push_back(scalarText(item));
  }
  return items;
}

// A "daemon" key with a value that counts as set.
bool truthy(const YAML::Node& value) {
  if (!value || isPlainNull(value)) return false;
  if (!value.IsScalar()) return true;
  bool b = false;
  if (isPlainBoolean(value, b)) return b;
  const std::string& s = value.Scalar();
  return !s.empty() && s != "0";
}

}  // namespace

QvConfigFileFlags::QvConfigFileFlags(QvLogger& log) : log_(log) {}

bool QvConfigFileFlags::isAYamlFile(const std::optional<std::string>& path) {
  return path && (endsWithText(*path, ".yaml") || endsWithText(*path, ".yml"));
}

bool QvConfigFileFlags::hasDaemonKey() const {
  return std::any_of(fileBinaryParams_.begin(), fileBinaryParams_.end(),
                     [](const FileFlag& f) { return f.key == "daemon"; });
}

bool QvConfigFileFlags::init(const std::optional<std::string>& path, const std::vector<std::string>& args) {
  fileBinaryParams_.clear();
  YAML::Node document;
  return keep(readFlagsFromFile(path, args, document), document, args);
}

bool QvConfigFileFlags::initWithText(const std::string& path, const std::string& text,
                                     const std::vector<std::string>& args) {
  fileBinaryParams_.clear();
  YAML::Node document;
  return keep(readFlagsFromText(path, text, args, document), document, args);
}

bool QvConfigFileFlags::keep(ReadOutcome outcome, const YAML::Node& document, const std::vector<std::string>& args) {
  if (outcome == ReadOutcome::Unreadable) return false;
  if (outcome == ReadOutcome::Document) validateFlags(document, args);
  return true;
}

QvConfigFileFlags::ReadOutcome QvConfigFileFlags::readFlagsFromFile(const std::optional<std::string>& path,
                                                                    const std::vector<std::string>& args,
                                                                    YAML::Node& document) {
  if (!isAYamlFile(path)) return ReadOutcome::Unreadable;
  const auto file = platform::readSmallFile(*path, MAX_FILE_BYTES);
  switch (file.status) {
    case platform::SmallFile::Status::Missing:
    case platform::SmallFile::Status::Denied:
      return ReadOutcome::Unreadable;
    case platform::SmallFile::Status::Failed:
      return ReadOutcome::Nothing;
    case platform::SmallFile::Status::TooLarge:
      return notAFlagsFile(*path, args);
    case platform::SmallFile::Status::Read:
      break;
  }
  return readFlagsFromText(*path, file.text, args, document);
}

QvConfigFileFlags::ReadOutcome QvConfigFileFlags::readFlagsFromText(const std::string& path, const std::string& text,
                                                                    const std::vector<std::string>& args,
                                                                    YAML::Node& document) {
  switch (readFirstDocument(text, document)) {
    case FirstDocument::ReaderFailed:
      return ReadOutcome::Unreadable;
    case FirstDocument::NoFlagsFile:
      return notAFlagsFile(path, args);
    case FirstDocument::Read:
      break;
  }
  if (!document || isPlainNull(document)) return ReadOutcome::Nothing;
  // The first document must be a mapping, each key a text given once.
  if (!document.IsMap()) return notAFlagsFile(path, args);
  std::set<std::string> keys;
  for (const auto& entry : document)
    if (!entry.first.IsScalar() || !keys.insert(entry.first.Scalar()).second) return notAFlagsFile(path, args);
  return ReadOutcome::Document;
}

QvConfigFileFlags::ReadOutcome QvConfigFileFlags::notAFlagsFile(const std::string& path,
                                                                const std::vector<std::string>& args) {
  if (!QvUtils::isDaemonMode(args)) log_.warning("Error while parsing " + path + ", Ignoring config-file parameters.");
  return ReadOutcome::Nothing;
}

void QvConfigFileFlags::validateFlags(const YAML::Node& document, const std::vector<std::string>& args) {
  const bool quiet = QvUtils::isDaemonMode(args) || truthy(document["daemon"]);
  for (const auto& entry : document) {
    const std::string key = entry.first.Scalar();
    const std::string form = "--" + key;
    auto values = flagValues(entry.second);
    if (!QvUtils::isABinaryParameter(form) || QvUtils::isANonInitiatingFlag(form) || !values) {
      if (!quiet) log_.warning("Key read from config-file is not valid: " + key);
      continue;
    }
    fileBinaryParams_.push_back({key, std::move(*values)});
  }
}

std::vector<std::string> QvConfigFileFlags::fetchFileBinaryParameters(const std::vector<std::string>& args) const {
  const bool quiet = QvUtils::isDaemonMode(args, hasDaemonKey());
  std::vector<std::string> out;
  for (const auto& flag : fileBinaryParams_) {
    const auto forms = QvUtils::allFlagForms("--" + flag.key);
    const bool typed = std::any_of(args.begin(), args.end(), [&](const std::string& arg) {
      return std::any_of(forms.begin(), forms.end(),
                         [&](const std::string& f) { return arg == f || arg.rfind(f + "=", 0) == 0; });
    });
    if (typed) {
      if (!quiet) log_.warning("conflicting parameter " + flag.key + ". Choosing command line value over config file");
      continue;
    }
    out.push_back("--" + flag.key);
    out.insert(out.end(), flag.values.begin(), flag.values.end());
  }
  return out;
}

std::optional<std::vector<std::string>> configFileFlags(Context& ctx, const std::vector<std::string>& args) {
  std::optional<std::string> path;
  auto at = std::find(args.begin(), args.end(), "--config-file");
  if (at != args.end() && at + 1 != args.end()) path = *(at + 1);
  QvConfigFileFlags flags(ctx.log);
  if (!flags.init(path, args)) {
    ctx.fatal->helpAndExit({"Exited at config file", "error", 3015, true});
    CatalogueOptions options;
    options.printErrorCodeLink = true;
    options.values = {{"provided_location", path.value_or("undefined")}};
    consoleErrorCode(ctx, 3015, options);
    return std::nullopt;
  }
  return flags.fetchFileBinaryParameters(args);
}

}  // namespace qv
