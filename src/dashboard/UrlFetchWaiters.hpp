#pragma once
// The dashboard requests that wait for a repeater's answer to their URL
// fetch ("code-url-fetch"), each under its own uuid and with its own limit.
// Every answer is offered to all of them and taken only by the one whose
// uuid it names; answers nobody waits for are dropped. A waiter leaves when
// its answer arrives or its limit passes, whichever comes first.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qv::dashboard {

class UrlFetchWaiters {
 public:
  // The repeater's answer, or nothing when the limit passed first.
  using Answered = std::function<void(std::optional<nlohmann::ordered_json>)>;

  explicit UrlFetchWaiters(boost::asio::io_context& io) : io_(io) {}
  ~UrlFetchWaiters();
  UrlFetchWaiters(const UrlFetchWaiters&) = delete;
  UrlFetchWaiters& operator=(const UrlFetchWaiters&) = delete;

  // Waits up to `limit` for the answer that names `uuid`.
  void wait(const std::string& uuid, std::chrono::milliseconds limit, Answered answered);
  // An answer from a repeater: true when a waiter took it.
  bool offer(const nlohmann::ordered_json& answer);
  // Ends every wait without calling back.
  void stopAll();
  size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter {
    explicit Waiter(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
    Answered answered;
  };
  void timedOut(const std::string& uuid, const std::shared_ptr<Waiter>& waiter);

  boost::asio::io_context& io_;
  std::map<std::string, std::shared_ptr<Waiter>> waiters_;
};

}  // namespace qv::dashboard
