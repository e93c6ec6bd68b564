#pragma once
// The worker's start-up entry: turns the process arguments into the
// command-configuration record, then lets start-up go on.

#include <functional>

#include "startup/Context.hpp"

namespace qv {

void processStartupArgs(Context& ctx, std::function<void()> next);

}  // namespace qv
