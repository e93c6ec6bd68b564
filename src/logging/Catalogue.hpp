#pragma once
// The numbered error catalogue and its console form.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logging/QvLogger.hpp"

namespace qv {

struct CatalogueLine {
  std::string text;
  QvLogLevel level = QvLogLevel::Error;
};

struct CatalogueEntry {
  int code = 0;
  int posixCode = 0;
  std::vector<std::string> tags;
  std::string link;  // empty for entries whose link is never printed
  std::vector<CatalogueLine> messages;
};

struct CatalogueOptions {
  std::optional<int> printableIndex;
  bool printErrorCodeLink = false;
  // Placeholder values by name, in the order given.
  std::vector<std::pair<std::string, std::string>> values;
};

class QvErrorCatalogue {
 public:
  // docsHost and webHost are settings; pid fills entry 1001's start line.
  QvErrorCatalogue(const std::string& docsHost, const std::string& webHost, long pid);
  const CatalogueEntry* find(int code) const;
  // Exit code of a code's entry; nothing when there is none.
  std::optional<int> fetchPosixFromErrorCode(int code) const;

 private:
  std::vector<CatalogueEntry> entries_;
};

// The prefix of the link line for an exit code ("SYS_CONFLICT", ...); empty
// for a code outside the table.
const char* posixCodePrefix(int posixCode);

// Fills "{{name}}" placeholders in order; unknown ones stay as written.
std::string fillPlaceholders(std::string text, const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace qv
