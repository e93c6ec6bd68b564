/*
 * Keeps one timer and one callback per uuid until an answer, the limit or a stop ends the wait.
 * Both offer() and timedOut() take the entry out of the map before calling back, so a callback
 * runs at most once and may itself start a new wait.
 */
#include "dashboard/UrlFetchWaiters.hpp"

namespace qv::dashboard {

UrlFetchWaiters::~UrlFetchWaiters() { stopAll(); }

void UrlFetchWaiters::wait(const std::string& uuid, std::chrono::milliseconds limit, Answered answered) {
  auto waiter = std::make_shared<Waiter>(io_);
  waiter->answered = std::move(answered);
  waiter->timer.expires_after(limit);
  // The timer holds the waiter only weakly: a waiter that is answered or
  // stopped leaves nothing behind.
  waiter->timer.async_wait([this, uuid, weak = std::weak_ptr<Waiter>(waiter)](boost::system::error_code ec) {
    // The lock comes before any use of `this`: a timer that expired just before it was cancelled
    // still runs this handler, even after the destructor has emptied the map.
    auto w = weak.lock();
    if (ec || !w) return;
    timedOut(uuid, w);
  });
  waiters_[uuid] = std::move(waiter);
}

void UrlFetchWaiters::timedOut(const std::string& uuid, const std::shared_ptr<Waiter>& waiter) {
  auto it = waiters_.find(uuid);
  // The uuid may by now belong to a later wait, which must keep running.
  if (it == waiters_.end() || it->second != waiter) return;
  waiters_.erase(it);
  if (auto answered = std::move(waiter->answered)) answered(std::nullopt);
}

bool UrlFetchWaiters::offer(const nlohmann::ordered_json& answer) {
  if (!answer.is_object()) return false;
  auto id = answer.find("uuid");
  if (id == answer.end() || !id->is_string()) return false;
  auto it = waiters_.find(id->get<std::string>());
  if (it == waiters_.end()) return false;
  auto waiter = std::move(it->second);
  waiters_.erase(it);
  waiter->timer.cancel();
  if (auto answered = std::move(waiter->answered)) answered(answer);
  return true;
}

void UrlFetchWaiters::stopAll() {
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& [uuid, w] : waiters) w->timer.cancel();
}

}  // namespace qv::dashboard
