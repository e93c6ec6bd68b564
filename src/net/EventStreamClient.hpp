#pragma once
// A Server-Sent Events client: one GET request whose answer is a stream of
// events. It does not reconnect by itself: every failure, before or after
// the stream opened, ends it with one error, and its owner decides what
// follows. Reading can be paused (back-pressure); nothing is lost meanwhile.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/HttpClient.hpp"
#include "net/MessageChannel.hpp"

namespace qv::net {

struct EventStreamOptions {
  StreamTarget target;                                    // host, port, scheme and the whole address
  std::string path;                                       // path and query of the request
  std::shared_ptr<boost::asio::ssl::context> tlsContext;  // required for https
  StreamOpener open;                                      // directStreamOpener() when empty
  // The answer's head must have arrived by then.
  std::chrono::milliseconds openTimeout{30000};
  // A larger event (or line) ends the stream with an error.
  size_t maxEventBytes = 128u << 20;
  // How much is read from the socket at once.
  size_t readChunkBytes = 64u << 10;
};

class EventStreamClient {
 public:
  // Connecting until the answer's head arrived with status 200, then open;
  // closed after an error or `close`.
  enum class State { Connecting, Open, Closed };

  struct Handlers {
    std::function<void()> onopen;
    // The data of one event of the default type, valid during the call only.
    std::function<void(std::string_view data)> onmessage;
    // The stream failed or ended; nothing follows.
    std::function<void(const ChannelError& error)> onerror;
  };

  virtual ~EventStreamClient() = default;
  virtual void start(Handlers handlers) = 0;
  virtual State state() const = 0;
  // Ends the stream; no event follows.
  virtual void close() = 0;
  virtual void setReadPaused(bool paused) = 0;
};

std::shared_ptr<EventStreamClient> makeEventStreamClient(boost::asio::any_io_executor executor,
                                                         EventStreamOptions options);

}  // namespace qv::net
