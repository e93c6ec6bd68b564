#pragma once
// The YAML flags file ("--config-file"): further flags that the supervisor
// reads before it starts the worker and appends to the worker's arguments,
// so that the worker sees them as ordinary "--" flags. A flag typed on the
// command line, in any of its forms, wins over the file.

#include <optional>
#include <string>
#include <vector>

namespace YAML {
class Node;
}

namespace qv {

struct Context;
class QvLogger;

// One accepted key of the file and the arguments that follow it.
struct FileFlag {
  std::string key;  // as written in the file, without "--"
  std::vector<std::string> values;
};

class QvConfigFileFlags {
 public:
  // Files larger than this are not read as flags files.
  static constexpr size_t MAX_FILE_BYTES = 1u << 20;

  explicit QvConfigFileFlags(QvLogger& log);

  // Empties the accepted keys, reads the file and keeps its accepted keys.
  // False when the file cannot be read at all: no path, a name that does
  // not end in ".yaml" or ".yml", no such file, or no permission. `args`
  // are the process arguments (a daemon run prints no warnings).
  bool init(const std::optional<std::string>& path, const std::vector<std::string>& args);
  // The same for a file's text already read (`path` names it in warnings).
  bool initWithText(const std::string& path, const std::string& text, const std::vector<std::string>& args);

  static bool isAYamlFile(const std::optional<std::string>& path);

  // The file's flags that `args` do not already set, as arguments to append.
  std::vector<std::string> fetchFileBinaryParameters(const std::vector<std::string>& args) const;
  const std::vector<FileFlag>& getFileBinaryParams() const { return fileBinaryParams_; }
  // The file gave a "daemon" key.
  bool hasDaemonKey() const;

 private:
  enum class ReadOutcome { Document, Unreadable, Nothing };
  ReadOutcome readFlagsFromFile(const std::optional<std::string>& path, const std::vector<std::string>& args,
                                YAML::Node& document);
  ReadOutcome readFlagsFromText(const std::string& path, const std::string& text, const std::vector<std::string>& args,
                                YAML::Node& document);
  // A text that is no flags file: one warning, and no flag from it.
  ReadOutcome notAFlagsFile(const std::string& path, const std::vector<std::string>& args);
  // Keeps the accepted keys of a document read; false when it was unreadable.
  bool keep(ReadOutcome outcome, const YAML::Node& document, const std::vector<std::string>& args);
  void validateFlags(const YAML::Node& document, const std::vector<std::string>& args);

  QvLogger& log_;
  std::vector<FileFlag> fileBinaryParams_;
};

// The supervisor's step: the flags of the file that follows "--config-file"
// among `args`, or nothing when the file cannot be read (the process is then
// ending through the fatal exit with catalogue code 3015).
std::optional<std::vector<std::string>> configFileFlags(Context& ctx, const std::vector<std::string>& args);

}  // namespace qv
