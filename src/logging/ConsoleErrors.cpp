/*
 * Prints a catalogue entry through the logger, each line at its own level with its placeholders
 * filled, then the link line if asked for. The Context overload only passes its loop, logger and
 * catalogue on to the other one.
 */
#include "logging/ConsoleErrors.hpp"

#include <boost/asio/post.hpp>

#include "logging/QvLogger.hpp"
#include "platform/System.hpp"
#include "records/Context.hpp"

namespace qv {

const char* defaultHelpMessage() { return QvConstants::DEFAULT_HELP_MSG_EXIT; }

void consoleErrorCode(Context& ctx, int code, const CatalogueOptions& options) {
  consoleErrorCode(ctx.io, ctx.log, ctx.catalogue, code, options);
}

void consoleErrorCode(boost::asio::io_context& io, QvLogger& log, const QvErrorCatalogue* catalogue, int code,
                      const CatalogueOptions& options) {
  // Forks leave what the user reads to the main worker.
  if (platform::getEnv(EnvVars::FORKED_PROCESS_ID)) return;
  const CatalogueEntry* entry = catalogue ? catalogue->find(code) : nullptr;
  if (entry == nullptr) return;
  for (size_t i = 0; i < entry->messages.size(); ++i) {
    // An index that is negative or past the end prints no line at all, though the link line can
    // still follow. The sign is tested before the cast, which would turn -1 into a huge number.
    if (options.printableIndex && (*options.printableIndex < 0 || static_cast<size_t>(*options.printableIndex) != i))
      continue;
    const auto& line = entry->messages[i];
    log.print(line.level, fillPlaceholders(line.text, options.values));
  }
  if (options.printErrorCodeLink) {
    log.print(QvLogLevel::Error,
              std::string(posixCodePrefix(entry->posixCode)) + ":" + std::to_string(code) + " " + entry->link);
    // Keeps a reference to the logger, which must still exist when the loop runs this.
    boost::asio::post(io, [&log] { log.info(defaultHelpMessage()); });
  }
}

}  // namespace qv
