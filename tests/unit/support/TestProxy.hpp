/*
 * Serves each client in its own coroutine on the caller's io_context, so nothing is accepted or
 * answered until that context runs. The accept loop hands every socket to a handler that reads
 * until the first byte shows SOCKS5 or a full HTTP head has arrived. It then answers by itself or
 * connects to the target and copies bytes both ways until one side ends. What tests read back
 * lives in a shared state object, which handlers still running keep alive after the proxy is
 * destroyed. That state has no lock, so read it on the thread that runs the context.
 */
#pragma once
// A small proxy on 127.0.0.1 for client tests: CONNECT tunnels (with an
// optional Basic credential check), forward-proxy requests (answered by the
// proxy itself) and SOCKS5 tunnels. It records the head of every HTTP
// request exactly as it arrived and the target of every SOCKS request.

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

struct TestProxyOptions {
  // The answer to CONNECT; a tunnel is opened only when it says 200.
  std::string connectAnswer = "HTTP/1.1 200 Connection established\r\n\r\n";
  // Bytes sent in the same write right behind a 200 answer, as if the
  // target had spoken first.
  std::string afterAnswer;
  // When set, CONNECT and forward requests without exactly this
  // Proxy-Authorization value get a 407.
  std::optional<std::string> requireAuthorization;
  // Close every connection as soon as its request has arrived.
  bool closeWithoutAnswer = false;
};

class TestProxy {
 public:
  using Options = TestProxyOptions;

  struct State {
    Options options;
    std::vector<std::string> heads;  // every HTTP request head, as received
    std::vector<std::string> socksTargets;
    // Counts TCP connections, including those that never complete a request, so it can exceed the
    // number of recorded heads and SOCKS targets.
    int accepted = 0;
  };

  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so port() is valid before the io_context runs.
  explicit TestProxy(boost::asio::io_context& io, Options options = {})
      : acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}), state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    boost::asio::co_spawn(io, acceptLoop(), boost::asio::detached);
  }
  // Closing the acceptor cancels the pending accept, which resumes acceptLoop with an error and
  // ends it. Tunnels already open carry on.
  ~TestProxy() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string portText() const { return std::to_string(port()); }
  const std::vector<std::string>& heads() const { return state_->heads; }
  const std::vector<std::string>& socksTargets() const { return state_->socksTargets; }
  int accepted() const { return state_->accepted; }

 private:
  using tcp = boost::asio::ip::tcp;
  using Socket = std::shared_ptr<tcp::socket>;

  boost::asio::awaitable<void> acceptLoop() {
    auto state = state_;
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await acceptor_.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      ++state->accepted;
      boost::asio::co_spawn(acceptor_.get_executor(), serve(state, std::make_shared<tcp::socket>(std::move(socket))),
                            boost::asio::detached);
    }
  }

  // The name is matched case-sensitively and only after a line break, so the request line cannot
  // match. The 4 skips the leading CRLF and the ": " behind the name. A missing header gives an
  // empty string.
  static std::string headerValue(const std::string& head, const std::string& name) {
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }

  static boost::asio::awaitable<void> serve(std::shared_ptr<State> state, Socket client) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    std::string head;
    std::array<char, 4096> buf{};
    while (head.find("\r\n\r\n") == std::string::npos) {
      size_t n = co_await client->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      head.append(buf.data(), n);
      // Version byte 5 opens a SOCKS5 greeting and cannot start an HTTP method. The bytes read so
      // far go along, because they may already hold more than the greeting.
      if (head[0] == 5) co_return co_await serveSocks5(state, client, head);
    }
    head.resize(head.find("\r\n\r\n") + 4);
    state->heads.push_back(head);
    const auto& o = state->options;
    // The head is recorded before this return, so a test can still see the request whose
    // connection was dropped. The socket closes when its last shared pointer goes.
    if (o.closeWithoutAnswer) co_return;
    std::string reply;
    // This check comes before the request kind is looked at, so it covers tunnels and forward
    // requests alike. The connection ends after the 407, so a client has to retry on a new one.
    if (o.requireAuthorization && headerValue(head, "Proxy-Authorization") != *o.requireAuthorization) {
      reply =
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
          "Content-Length: 0\r\n\r\n";
    } else if (head.rfind("CONNECT ", 0) != 0) {
      reply = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nforwarded";
    } else if (o.connectAnswer.rfind("HTTP/1.1 200", 0) != 0) {
      reply = o.connectAnswer;
    } else {
      // The target starts behind the 8 characters of "CONNECT ". For "CONNECT a.test:443 HTTP/1.1"
      // the next space is at 18, which gives the 10 characters "a.test:443".
      std::string target = head.substr(8, head.find(' ', 8) - 8);
      // Splitting at the last colon keeps IPv6 targets whole: "[::1]:443" gives "[::1]" and "443",
      // and the brackets are then stripped for the resolver.
      auto colon = target.rfind(':');
      std::string host = target.substr(0, colon);
      if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
      auto server = co_await connectTo(host, target.substr(colon + 1));
      if (!server) {
        reply = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      } else {
        // Joined into one buffer so that the client can receive tunnel bytes in the same read as
        // the end of the answer's head.
        std::string first = o.connectAnswer + o.afterAnswer;
        co_await asio::async_write(*client, asio::buffer(first), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_await relay(client, server);
        co_return;
      }
    }
    co_await asio::async_write(*client, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  }

  static boost::asio::awaitable<void> serveSocks5(std::shared_ptr<State> state, Socket client, std::string got) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    // Reads until at least `size` bytes are in `got`, and returns at once if they already are. A
    // read may bring more than asked for, and the surplus stays in `got` for the next step.
    auto need = [&](size_t size) -> asio::awaitable<bool> {
      while (got.size() < size) {
        std::array<char, 512> buf{};
        size_t n = co_await client->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        got.append(buf.data(), n);
      }
      co_return true;
    };
    // The greeting is the version, a method count and that many method bytes, so 05 01 00 takes 3
    // bytes. The first wait must succeed before got[1] may be read.
    if (!co_await need(2) || !co_await need(2 + static_cast<unsigned char>(got[1]))) co_return;
    got.erase(0, 2 + static_cast<unsigned char>(got[1]));
    // Method 0, no authentication, is chosen whatever the client offered. The explicit length
    // keeps the zero byte, and the temporary string lives until the awaited write is done.
    co_await asio::async_write(*client, asio::buffer(std::string("\x05\x00", 2)),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !co_await need(5)) co_return;
    std::string host;
    size_t at = 4;
    // Type 3 is a length-prefixed name: "a.test" has length 6, so 13 bytes are needed and the port
    // starts at 11. Type 1 is four IPv4 bytes. Other types end the connection without a reply.
    if (got[3] == 3) {
      size_t length = static_cast<unsigned char>(got[4]);
      if (!co_await need(5 + length + 2)) co_return;
      host = got.substr(5, length);
      at = 5 + length;
    } else if (got[3] == 1) {
      if (!co_await need(4 + 4 + 2)) co_return;
      host = std::to_string(static_cast<unsigned char>(got[4])) + "." +
             std::to_string(static_cast<unsigned char>(got[5])) + "." +
             std::to_string(static_cast<unsigned char>(got[6])) + "." +
             std::to_string(static_cast<unsigned char>(got[7]));
      at = 8;
    } else {
      co_return;
    }
    // The port is big-endian: bytes 0x01 0xBB give 1 * 256 + 187 = 443. The casts matter where
    // char is signed.
    unsigned port = static_cast<unsigned char>(got[at]) * 256u + static_cast<unsigned char>(got[at + 1]);
    // Recorded before connecting, so targets that cannot be reached are listed too.
    state->socksTargets.push_back(host + ":" + std::to_string(port));
    auto server = co_await connectTo(host, std::to_string(port));
    std::string reply = server ? std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10)
                               : std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    co_await asio::async_write(*client, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && server) co_await relay(client, server);
  }

  static boost::asio::awaitable<Socket> connectTo(std::string host, std::string port) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return nullptr;
    auto server = std::make_shared<tcp::socket>(ex);
    co_await asio::async_connect(*server, results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return nullptr;
    co_return server;
  }

  // Copies one direction until a read or write fails, end of stream included. Closing both sockets
  // then also stops the pump of the other direction, so one side finishing ends the whole tunnel.
  static boost::asio::awaitable<void> pump(Socket from, Socket to) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    std::array<char, 16384> buf{};
    for (;;) {
      size_t n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }

  static boost::asio::awaitable<void> relay(Socket client, Socket server) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, pump(server, client), boost::asio::detached);
    co_await pump(client, server);
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<State> state_;
};

}  // namespace qv::test
