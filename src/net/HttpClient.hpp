#pragma once
// One HTTP/1.1 request and its answer over a fresh connection, plain or TLS.
//
// The byte stream to the target comes from a StreamOpener, so that the
// process can route its own requests (through a proxy, for instance) without
// this code knowing how. TLS always verifies the server: its certificate
// chain against the context's roots and its name against the target host.
// The time-out is one of inactivity: every bit of progress (connecting,
// a handshake step, bytes written or read) starts it afresh.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::net {

enum class Scheme { Http, Https };

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Where a request goes.
struct StreamTarget {
  std::string host;  // name or address, IPv6 without brackets
  std::string port;
  Scheme scheme = Scheme::Http;
  std::string url;  // the whole address, for routes that choose by it
};

// The byte stream an opener hands back.
struct OpenedStream {
  OpenedStream(boost::asio::ip::tcp::socket s, bool absolute = false, HeaderList headers = {},
               std::string failureText = {})
      : socket(std::move(s)),
        absoluteForm(absolute),
        extraHeaders(std::move(headers)),
        failure(std::move(failureText)) {}

  boost::asio::ip::tcp::socket socket;
  // A forward proxy wants the whole address as request target (plain HTTP).
  bool absoluteForm = false;
  // Headers the route adds to the request (a proxy's credentials, say).
  HeaderList extraHeaders;
  // On failure, what went wrong in words when the route knows better than
  // the error code ("the proxy ... refused ..."); empty otherwise.
  std::string failure;
  // On failure, the status with which a proxy refused the tunnel; 0 when no
  // proxy answered.
  unsigned proxyStatus = 0;
};

using OpenHandler = std::function<void(boost::system::error_code, OpenedStream)>;
// Opens a stream to the target and calls the handler once, also on failure
// (then with a closed socket). The slot is emitted when the request gives up
// waiting; the opener should then stop and may still call the handler.
using StreamOpener =
    std::function<void(boost::asio::any_io_executor, const StreamTarget&, boost::asio::cancellation_slot, OpenHandler)>;

// The target as the Host header and an absolute address name it: IPv6 in
// brackets, the port left out when it is the scheme's own.
std::string authorityOf(const StreamTarget& target);

// Resolves the target's name and connects to the first address that answers.
StreamOpener directStreamOpener();

struct HttpRequest {
  std::string method = "GET";
  StreamTarget target;
  std::string path = "/";  // path and query
  // Sent as given, in this order. "Host" and "Connection: close" are added
  // unless present; with a body, "Content-Length" is added unless present or
  // `chunked` is set.
  HeaderList headers;
  std::optional<std::string> body;
  bool chunked = false;  // send the body with chunked transfer encoding
  std::optional<std::chrono::milliseconds> inactivityTimeout;
  // The most bytes the answer's body may carry; a longer one fails the
  // exchange (http::error::body_limit). None: no limit.
  std::optional<std::uint64_t> bodyLimit;
  // Emitting the signal behind this slot abandons the exchange: it ends
  // with operation_aborted (unless it ended before). The signal must outlive
  // the exchange.
  boost::asio::cancellation_slot cancel;
};

struct HttpResponse {
  unsigned status = 0;
  HeaderList headers;  // as received
  std::string body;    // empty when the answer carries none (HEAD, 204, ...)
};

enum class FailStage { Open, Handshake, Send, ReceiveHead, ReceiveBody };

struct HttpFailure {
  boost::system::error_code ec;
  FailStage stage = FailStage::Open;
  bool timedOut = false;
  // The certificate check's verdict (an X509_V_ERR_* value) when the TLS
  // handshake failed on it; 0 otherwise.
  long certificateError = 0;
  // The route's own account of a failure to open the stream, if it gave one.
  std::string detail;
  // The status with which a proxy refused the tunnel; 0 when none answered.
  unsigned proxyStatus = 0;
};

using HttpHandler = std::function<void(std::optional<HttpFailure>, HttpResponse)>;

// Sends the request and calls `done` exactly once, never before returning.
// `tls` is used for https targets and must outlive the request.
void sendHttpRequest(boost::asio::any_io_executor ex, boost::asio::ssl::context& tls, const StreamOpener& opener,
                     HttpRequest request, HttpHandler done);

}  // namespace qv::net
