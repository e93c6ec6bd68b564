#pragma once
// Messages to the desktop installer, which reads them from a named pipe.

#include <chrono>
#include <string>

#include "records/QvGlobal.hpp"

namespace qv {

struct Context;

struct InstallerPipe {
  std::string path = QvConstants::FIREFOX_APP_SHELL_PORT;
  // How long a pipe without a reader is waited for.
  std::chrono::milliseconds noReaderLimit{5000};
};

// Writes the JSON text {"message":..., "type":...} to the installer's pipe.
// Where nothing exists at the path a file of our own is created to hold it.
// When no reader opens the pipe in time, the process reads the message
// back itself (printed at verbose level), so nothing waits forever. Failures
// are printed at debug level and never reach the caller.
void sendResponseToAppInstaller(Context& ctx, const std::string& message, const std::string& type,
                                const InstallerPipe& pipe = {});

}  // namespace qv
