/*
 * Repeats a task by a cycle of arm, wait, run and `done`, where the task's own `done` call arms
 * the next wait. A task that drops `done` without calling it ends the cycle.
 */
#include "logging/Interval.hpp"

namespace qv::QvUtils {

IntervalHandle::IntervalHandle(boost::asio::any_io_executor ex, IntervalTask task, std::chrono::milliseconds period)
    : timer_(ex), task_(std::move(task)), period_(period) {}

void IntervalHandle::arm() {
  if (cleared_) return;
  timer_.expires_after(period_);
  // The handler's reference keeps the handle alive while the wait is pending.
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->cleared_) return;
    self->run();
  });
}

void IntervalHandle::run() {
  auto finished = std::make_shared<bool>(false);
  task_([self = shared_from_this(), finished] {
    // A second call of the same `done` must not start a second chain of runs.
    if (*finished) return;
    *finished = true;
    self->arm();
  });
}

void IntervalHandle::clear() {
  // Cancelling cannot recall a handler already queued with success, so the flag stops that one.
  cleared_ = true;
  timer_.cancel();
}

IntervalRef setInterval(boost::asio::any_io_executor ex, IntervalTask task, std::chrono::milliseconds period) {
  auto handle = std::make_shared<IntervalHandle>(ex, std::move(task), period);
  handle->arm();
  return handle;
}

void clearInterval(const IntervalRef& handle) {
  if (handle) handle->clear();
}

}  // namespace qv::QvUtils
