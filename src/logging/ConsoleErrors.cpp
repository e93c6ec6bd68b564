#include "logging/ConsoleErrors.hpp"

#include <boost/asio/post.hpp>

#include "logging/FatalExit.hpp"
#include "platform/System.hpp"
#include "startup/Context.hpp"

namespace qv {

namespace {
const char* posixPrefix(int posixCode) {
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
}  // namespace

const char* defaultHelpMessage() {
  return "You can learn more about Quorvane Binary flags by running ./QuorvaneLocal --help";
}

void consoleErrorCode(Context& ctx, int code, const CatalogueOptions& options) {
  if (platform::getEnv(EnvVars::FORKED_PROCESS_ID)) return;
  const CatalogueEntry* entry = ctx.catalogue ? ctx.catalogue->find(code) : nullptr;
  if (entry == nullptr) return;
  for (size_t i = 0; i < entry->messages.size(); ++i) {
    if (options.printableIndex && static_cast<size_t>(*options.printableIndex) != i) continue;
    const auto& line = entry->messages[i];
    ctx.log.print(line.level, fillPlaceholders(line.text, options.values));
  }
  if (options.printErrorCodeLink) {
    ctx.log.print(QvLogLevel::Error,
                  std::string(posixPrefix(entry->posixCode)) + ":" + std::to_string(code) + " " + entry->link);
    boost::asio::post(ctx.io, [&ctx] { ctx.log.info(defaultHelpMessage()); });
  }
}

}  // namespace qv
