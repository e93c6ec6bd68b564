#pragma once
// The checks of the command-configuration record and its post-processing,
// run after the command line and the settings file, before the proxy step.

#include <functional>

namespace qv {

struct Context;

// Calls `next` when start-up may go on; otherwise the process is ending.
void validateAndPostProcess(Context& ctx, std::function<void()> next);

// Detail switches by "--verbose": 1 verbose, 2 adds debug, 3 adds request
// parsing, 4 adds extra verbose; a bare flag counts as 1, anything else as nothing.
void applyLogLevel(Context& ctx);

}  // namespace qv
