#pragma once
// The sizes of local forwarding's stream table, and the one thing those who
// only read them see of the local server (the control interface's memory
// snapshot).

#include <cstddef>

namespace qv {

struct StreamTableSizes {
  // Repeater ids with a ref that holds an entry (the connections of an
  // attempt), and with a ref whose summary is kept.
  size_t entryRepeaters = 0;
  size_t keptRepeaters = 0;
  // Refs with an entry, and with a kept summary, over all repeater ids.
  size_t entries = 0;
  size_t kept = 0;
};

class StreamTableReadout {
 public:
  virtual StreamTableSizes tableSizes() const = 0;

 protected:
  ~StreamTableReadout() = default;
};

}  // namespace qv
