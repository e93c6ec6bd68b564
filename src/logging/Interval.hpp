#pragma once
// A repeating task on the loop that never overlaps itself: each run starts
// one period after the previous run has finished, the first one period after
// the start.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace qv::QvUtils {

class IntervalHandle;
using IntervalRef = std::shared_ptr<IntervalHandle>;

// The task gets a `done` to call when its run has finished (at once for work
// that is over when the task returns); the next run is armed from there.
using IntervalTask = std::function<void(std::function<void()> done)>;

class IntervalHandle : public std::enable_shared_from_this<IntervalHandle> {
 public:
  IntervalHandle(boost::asio::any_io_executor ex, IntervalTask task, std::chrono::milliseconds period);
  // Stops every later run; a run under way finishes but arms nothing.
  void clear();
  bool cleared() const { return cleared_; }

 private:
  friend IntervalRef setInterval(boost::asio::any_io_executor, IntervalTask, std::chrono::milliseconds);
  void arm();
  void run();

  boost::asio::steady_timer timer_;
  IntervalTask task_;
  std::chrono::milliseconds period_;
  bool cleared_ = false;
};

IntervalRef setInterval(boost::asio::any_io_executor ex, IntervalTask task, std::chrono::milliseconds period);

// Nothing for a missing handle.
void clearInterval(const IntervalRef& handle);

}  // namespace qv::QvUtils
