#pragma once
// Posts byte bodies to one address, one request per body, over a few
// connections kept alive between posts (a fresh TCP and TLS handshake for
// every small body would cost more than the body). Any answer, whatever its
// status, completes a post; only a network failure or a time-out fails it.
//
// A kept connection the server closed while it was idle fails its next post
// before any answer arrives; such a post is sent once more on a fresh
// connection, as browsers do, since the server never saw it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/HttpClient.hpp"
#include "net/MessageChannel.hpp"

namespace qv::net {

struct HttpPostOptions {
  StreamTarget target;                                    // host, port, scheme and the whole address
  std::string path;                                       // path and query of every post
  std::shared_ptr<boost::asio::ssl::context> tlsContext;  // required for https
  StreamOpener open;                                      // directStreamOpener() when empty
  std::string contentType = "application/octet-stream";
  // A post without progress for this long fails.
  std::chrono::milliseconds inactivityTimeout{30000};
  // Connections wait this long for the next post, at most this many of them
  // (enough for as many posts as run at once in a busy tunnel, so that they
  // are not closed and opened again all the time); shorter than the
  // keep-alive time-out servers commonly use (5 s).
  std::chrono::milliseconds idleTimeout{2000};
  size_t maxIdle = 256;
};

// The body comes back for reuse, sent or not.
using PostDone = std::function<void(std::optional<ChannelError> failure, std::vector<uint8_t> body)>;

class HttpPostClient {
 public:
  virtual ~HttpPostClient() = default;
  // Posts `body`; `done` runs once, never before this returns.
  virtual void post(std::vector<uint8_t> body, PostDone done) = 0;
  // Closes the waiting connections; posts under way finish, and their
  // connections close after them.
  virtual void close() = 0;
  // Connections open now (busy or waiting), for tests and diagnostics.
  virtual size_t openConnections() const = 0;
};

std::shared_ptr<HttpPostClient> makeHttpPostClient(boost::asio::any_io_executor executor, HttpPostOptions options);

}  // namespace qv::net
