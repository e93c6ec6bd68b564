/*
 * Holds the numbered messages and the small look-ups around them. The constructor builds the whole
 * table once, with the hosts, the variable's name and the PID already worked into the texts; after
 * that it is only read. Values known only at printing time stay in the texts as "{{name}}" tokens,
 * which fillPlaceholders replaces in a copy. An entry's exit code also selects the prefix of its
 * link line through posixCodePrefix.
 */
#include "logging/Catalogue.hpp"

#include "records/QvGlobal.hpp"

namespace qv {

QvErrorCatalogue::QvErrorCatalogue(const std::string& docsHost, const std::string& webHost, long pid) {
  // Ends in a slash because link() appends only the number: code 1001 gives a path ending in
  // "/errors/1001".
  const std::string linkBase = "https://" + docsHost + "/docs/local-testing/binary/errors/";
  const std::string settingsPage = "https://" + webHost + "/accounts/settings";
  const std::string sampleFile = "https://" + webHost + "/downloads/local_testing.yml";
  const std::string tmpVar = QvConstants::DEFAULT_PATH_ENV_VAR;
  using L = QvLogLevel;
  // Entries whose link points to an internal page carry no link: it is never printed.
  auto link = [&](int code) { return linkBase + std::to_string(code); };
  // Each row gives code, exit code, tags, link and lines. The exit code follows the thousands of
  // the code: 126 for 1xxx, 2 for 2xxx, 127 for 3xxx and 1 for 4xxx. The order of the lines
  // matters, because printableIndex picks one by its position: index 1 of entry 2001 is the line
  // with the settings page. Inserting a line before others shifts the indexes that callers pass.
  entries_ = {
      {1001,
       126,
       {},
       link(1001),
       {{"Necessary ports to start Quorvane Binary were occupied by PID: {{other_pid}}", L::Error},
        {"Please ensure that {{port}} is available to use", L::Error},
        {"Another instance of Quorvane Binary is running with on your system with PID: {{local_pid}}", L::Error},
        {"Please close it and try again", L::Error},
        {"Started the Quorvane Binary server on {{port}}, PID: " + std::to_string(pid), L::Info},
        {"Please wait while we connect to the Quorvane Cloud", L::Info},
        {"You can now access your local server(s) in our remote browser", L::Success}}},
      {1002,
       126,
       {},
       "",
       {{"Your organization has mandated the use of \"--force-local\", so it has been automatically applied to your "
         "connection",
         L::Info}}},
      {1003,
       126,
       {},
       "",
       {{"Supplied log file path does not have write permissions", L::Warning},
        {"Getting logging location from environment variable " + tmpVar, L::Warning},
        {"Logging to {{log_path}}", L::Warning},
        {"Can not read environment variable " + tmpVar + ", not logging to any file", L::Warning}}},
      {1004,
       126,
       {},
       link(1004),
       {{"\"{{identifier}}\" is a reserved name, please use a different local identifier", L::Error}}},
      {1005, 126, {}, "", {{"PAC file: supplied, so \"{{command_line_proxy_flag}}\" will be ignored", L::Warning}}},
      {2001,
       2,
       {},
       link(2001),
       {{"Please provide the \"--key\" parameter followed by your Quorvane key", L::Error},
        {"Find your key here: " + settingsPage, L::Error}}},
      {2004,
       2,
       {},
       "",
       {{"No log file specified after \"--log-file\"", L::Warning},
        {"Getting logging location from environment variable " + tmpVar, L::Warning},
        {"Logging to {{log_path}}", L::Warning},
        {"Can not read environment variable " + tmpVar + ", not logging to any file", L::Warning}}},
      {2005, 2, {}, "", {{"\"--local-identifier\" flag used but no identifier supplied", L::Warning}}},
      {3001, 127, {}, link(3001), {{"Please provide a valid key, available here: " + settingsPage, L::Error}}},
      {3003,
       127,
       {},
       link(3003),
       {{"Local identifier can only be an alphanumeric string without special characters like %, ?, /, or whitespace",
         L::Error},
        {"Please rename your identifier and try again", L::Error}}},
      {3005, 127, {}, link(3005), {{"The specified path for the folder does not exist: {{specified_path}}", L::Error}}},
      {3006,
       127,
       {},
       link(3006),
       {{"Invalid value for \"--only\"", L::Error},
        {"Expected format is <server_hostname>,<port_number>,<ssl>", L::Error},
        {"<server_hostname> was invalid and could not be resolved: {{provided_hostname}}", L::Error},
        {"<port_number> was invalid: {{provided_port}}", L::Error},
        {"Provide a numeric value between [0 - 65535]", L::Error},
        {"<ssl> only accepts either 0 or 1, you supplied: {{provided_ssl}}", L::Error}}},
      {3008,
       127,
       {},
       "",
       {{"\"parallel-runs\" only supports numeric inputs", L::Warning},
        {"Falling back to default ({{assigned_forks_count}}) value for \"--parallel-runs\"", L::Warning}}},
      {3009, 127, {}, link(3009), {{"\"--local-proxy-port\" only supports numeric inputs", L::Error}}},
      {3010, 127, {}, link(3010), {{"\"--proxy-port\" only supports numeric inputs", L::Error}}},
      {3012,
       127,
       {},
       link(3012),
       {{"Unable to parse the supplied PAC file at: {{provided_location}}", L::Error},
        {"Please check the syntax and try again", L::Error}}},
      {3013,
       127,
       {},
       link(3013),
       {{"Could not find a valid PAC file at: {{pac_file_path}}", L::Error},
        {"Please verify the path and try again", L::Error}}},
      {3015,
       127,
       {},
       link(3015),
       {{"Could not read config file provided at: {{provided_location}}", L::Error},
        {"Please supply a valid YAML file - check out our sample file here: " + sampleFile, L::Error}}},
      {4001, 1, {}, "", {{"Unrecognized argument will be ignored: {{passed_value}}", L::Warning}}},
      {4002, 1, {}, link(4002), {{"Could not reach the Quorvane cloud", L::Error}}},
      {4003,
       1,
       {},
       link(4003),
       {{"We\u2019re having trouble talking to the Quorvane cloud, retrying in {{no_of_seconds}} seconds\u2026",
         L::Warning},
        {"Could not establish a stable connection, terminating", L::Error}}},
  };
}

// Returns a pointer into entries_, or null for an unknown code. It stays good as long as the
// catalogue does, since no method changes the table after construction. If a code were listed
// twice, the first row would win.
const CatalogueEntry* QvErrorCatalogue::find(int code) const {
  for (const auto& e : entries_)
    if (e.code == code) return &e;
  return nullptr;
}

// An unknown code gives nothing instead of 0, which would read as a successful exit: 3005 gives
// 127, while 3002, which has no row, gives nullopt.
std::optional<int> QvErrorCatalogue::fetchPosixFromErrorCode(int code) const {
  if (const auto* e = find(code)) return e->posixCode;
  return std::nullopt;
}

// Knows just the four exit codes used in the table, so a row with a new one needs a case here too.
// The result is never null, which lets the caller build a std::string from it directly.
const char* posixCodePrefix(int posixCode) {
  switch (posixCode) {
    case 126:
      return "SYS_CONFLICT";
    case 2:
      return "DATA_INSUFFICIENT";
    case 127:
      return "DATA_INCORRECT";
    case 1:
      return "CONN_FAIL";
  }
  return "";
}

// Works on its own copy of the text, so the catalogue's line keeps its tokens for the next print.
// With the pair port and 8080, "Please ensure that {{port}} is available to use" becomes "Please
// ensure that 8080 is available to use".
std::string fillPlaceholders(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  // Every pair searches the text from its start, including values already put in, so a value that
  // contains the token of a later pair is filled as well.
  for (const auto& [name, value] : values) {
    // The braces belong to the token, so the name port does not match inside "{{provided_port}}".
    const std::string token = "{{" + name + "}}";
    auto pos = text.find(token);
    // Replaces the first occurrence only; a text that uses a name twice needs the pair twice.
    // Names the text lacks are skipped, which lets a caller pass one set of values for all lines
    // of an entry.
    if (pos != std::string::npos) text.replace(pos, token.size(), value);
  }
  return text;
}

}  // namespace qv
