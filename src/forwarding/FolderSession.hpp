#pragma once
// One HTTP connection to the folder server: reads each request, answers it
// with the file it names, a redirect to a folder's "/", or an error page,
// and keeps the connection for the next request when the browser asks for
// that. A file is read away from the loop one chunk at a time, each chunk
// once the socket took the one before, so memory stays at one chunk however
// large the file.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "forwarding/FolderFiles.hpp"
#include "forwarding/FolderServerOptions.hpp"
#include "forwarding/FolderSessionHooks.hpp"
#include "logging/QvLogger.hpp"

namespace qv {

class FolderSession : public std::enable_shared_from_this<FolderSession> {
 public:
  // The life of a connection; `moveTo` refuses any move not listed here:
  //
  //   from        to          when
  //   Reading     Responding  a request was read
  //   Reading     Closed      the browser closed, a read failed or timed out, or stop()/finish()
  //   Responding  Reading     the answer is out and the connection stays for the next request
  //   Responding  Finishing   finish(): the server is closing; the answer is completed first
  //   Responding  Closed      the answer is out and the connection ends, a write failed, or stop()
  //   Finishing   Closed      the answer is out, a write failed, or stop()
  enum class State : uint8_t { Reading, Responding, Finishing, Closed };
  static bool canMove(State from, State to);

  // `options` and `hooks` belong to the server, which outlives the session's work.
  FolderSession(boost::asio::ip::tcp::socket socket, const FolderServerOptions& options, QvLogger& log,
                FolderSessionHooks& hooks);
  ~FolderSession();
  FolderSession(const FolderSession&) = delete;
  FolderSession& operator=(const FolderSession&) = delete;

  void start();
  // Closes the connection now.
  void stop();
  // Closes it once the answer under way is out (at once when there is none).
  void finish();

  State state() const { return state_; }

 private:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Head = boost::beast::http::response<boost::beast::http::empty_body>;

  bool moveTo(State next);
  void readRequest();
  void onRequest(boost::beast::error_code ec);
  void answer(const Request& request);
  bool addressedHere(const Request& request) const;
  void sendFile(FolderFile file, const std::string& contentType);
  void sendPage(boost::beast::http::status status, std::string html, const std::string& contentType);
  void writeHead(std::function<void()> then);
  void readChunk();
  void writeChunk(size_t n);
  void answered();
  void close();

  boost::beast::tcp_stream stream_;
  const FolderServerOptions& options_;
  QvLogger& log_;
  FolderSessionHooks& hooks_;
  State state_ = State::Reading;

  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  bool headOnly_ = false;
  bool keepAlive_ = false;
  Head head_;
  std::optional<boost::beast::http::response_serializer<boost::beast::http::empty_body>> headWriter_;
  std::string page_;
  FileHandle file_;
  uint64_t offset_ = 0;
  uint64_t remaining_ = 0;
  std::vector<uint8_t> chunk_;
};

}  // namespace qv
