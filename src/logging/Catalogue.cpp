#include "logging/Catalogue.hpp"

namespace qv {

QvErrorCatalogue::QvErrorCatalogue(const std::string& docsHost, const std::string& webHost, long pid) {
  const std::string linkBase = "https://" + docsHost + "/docs/local-testing/binary/errors/";
  const std::string settingsPage = "https://" + webHost + "/accounts/settings";
  using L = QvLogLevel;
  entries_ = {
      {1001,
       126,
       {},
       linkBase + "1001",
       {{"Necessary ports to start Quorvane Binary were occupied by PID: {{other_pid}}", L::Error},
        {"Please ensure that {{port}} is available to use", L::Error},
        {"Another instance of Quorvane Binary is running with on your system with PID: {{local_pid}}", L::Error},
        {"Please close it and try again", L::Error},
        {"Started the Quorvane Binary server on {{port}}, PID: " + std::to_string(pid), L::Info},
        {"Please wait while we connect to the Quorvane Cloud", L::Info},
        {"You can now access your local server(s) in our remote browser", L::Success}}},
      {2001,
       2,
       {},
       linkBase + "2001",
       {{"Please provide the \"--key\" parameter followed by your Quorvane key", L::Error},
        {"Find your key here: " + settingsPage, L::Error}}},
  };
}

const CatalogueEntry* QvErrorCatalogue::find(int code) const {
  for (const auto& e : entries_)
    if (e.code == code) return &e;
  return nullptr;
}

std::optional<int> QvErrorCatalogue::fetchPosixFromErrorCode(int code) const {
  if (const auto* e = find(code)) return e->posixCode;
  return std::nullopt;
}

std::string fillPlaceholders(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    const std::string token = "{{" + name + "}}";
    auto pos = text.find(token);
    if (pos != std::string::npos) text.replace(pos, token.size(), value);
  }
  return text;
}

}  // namespace qv
