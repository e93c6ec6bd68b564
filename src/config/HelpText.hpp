#pragma once
// The usage text that "--help" prints, with the options table.

#include <string>
#include <vector>

namespace qv {

struct Context;
class QvFatalExit;

// The example key shown in the usage text.
inline constexpr const char* EXAMPLE_ACCESS_KEY = "Tq8RmX2nWk5LcZ7hYp3F";

// Help was asked for: with the older "-h" or "--help" (or by "--help" among
// the process arguments).
bool usageTextAsked(const Context& ctx);

// Prints the usage lines raw; with the options, the options table and the
// address of the flag documentation follow.
void printUsageText(Context& ctx, bool withOptions);

// Lets the fatal-exit routine print the usage text when help was asked for.
void installUsageText(Context& ctx, QvFatalExit& fatal);

}  // namespace qv
