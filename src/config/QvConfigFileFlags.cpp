#include "config/QvConfigFileFlags.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "config/FlagTable.hpp"
#include "logging/ConsoleErrors.hpp"
#include "logging/FatalExit.hpp"
#include "logging/QvLogger.hpp"
#include "records/Context.hpp"

namespace qv {

namespace {

bool endsWithText(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Only the standard types: an application-specific tag makes the text no
// flags file this program reads.
bool hasStandardTag(const YAML::Node& node) {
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
  return node.Tag().empty() || standard.count(node.Tag()) != 0;
}

// Every node of a document carries a standard tag; a document nested deeper
// than any flags file needs is refused as well.
bool allStandardTags(const YAML::Node& node, int depth = 0) {
  if (depth > 32 || !hasStandardTag(node)) return false;
  if (node.IsMap()) {
    for (const auto& entry : node)
      if (!allStandardTags(entry.first, depth + 1) || !allStandardTags(entry.second, depth + 1)) return false;
  } else if (node.IsSequence()) {
    for (const auto& item : node)
      if (!allStandardTags(item, depth + 1)) return false;
  }
  return true;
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

enum class FileRead { Ok, Missing, Other };

FileRead readWholeFile(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT || errno == EACCES || errno == EPERM ? FileRead::Missing : FileRead::Other;
  char buf[16384];
  FileRead result = FileRead::Ok;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = errno == EACCES || errno == EPERM ? FileRead::Missing : FileRead::Other;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > QvConfigFileFlags::MAX_FILE_BYTES) break;
  }
  ::close(fd);
  return result;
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
  switch (readFlagsFromFile(path, args, document)) {
    case ReadOutcome::Unreadable:
      return false;
    case ReadOutcome::Nothing:
      return true;
    case ReadOutcome::Document:
      validateFlags(document, args);
      return true;
  }
  return true;
}

QvConfigFileFlags::ReadOutcome QvConfigFileFlags::readFlagsFromFile(const std::optional<std::string>& path,
                                                                    const std::vector<std::string>& args,
                                                                    YAML::Node& document) {
  if (!isAYamlFile(path)) return ReadOutcome::Unreadable;
  std::string text;
  switch (readWholeFile(*path, text)) {
    case FileRead::Missing:
      return ReadOutcome::Unreadable;
    case FileRead::Other:
      return ReadOutcome::Nothing;
    case FileRead::Ok:
      break;
  }
  bool readable = text.size() <= MAX_FILE_BYTES;
  if (readable) {
    try {
      auto documents = YAML::LoadAll(text);
      if (!documents.empty()) document = documents.front();
    } catch (const YAML::Exception&) {
      readable = false;
    }
  }
  if (readable && document && !isPlainNull(document)) {
    // The first document must be a mapping of standard types, each key once.
    readable = document.IsMap() && allStandardTags(document);
    std::set<std::string> keys;
    if (readable) {
      for (const auto& entry : document) {
        if (!entry.first.IsScalar() || !keys.insert(entry.first.Scalar()).second) {
          readable = false;
          break;
        }
      }
    }
  }
  if (!readable) {
    if (!QvUtils::isDaemonMode(args))
      log_.warning("Error while parsing " + *path + ", Ignoring config-file parameters.");
    return ReadOutcome::Nothing;
  }
  if (!document || !document.IsMap()) return ReadOutcome::Nothing;
  return ReadOutcome::Document;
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
