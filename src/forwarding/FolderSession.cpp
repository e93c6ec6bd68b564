/*
 * Serves one HTTP connection from a folder: a request is read, answered with a file, a redirect or
 * a small HTML page, and then the next one is read or the connection ends. Both kinds of answer
 * send their head through `writeHead` and end in `answered`, which decides whether the connection
 * goes on. State changes go through `moveTo`, and a handler that runs late and finds the session
 * closed does nothing. Handlers hold a shared pointer to the session and the data being sent lives
 * in its members, so a shared_ptr must own the session before `start`.
 */
#include "forwarding/FolderSession.hpp"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "forwarding/ContentTypes.hpp"
#include "net/ErrorPage.hpp"
#include "net/HostHeader.hpp"

namespace qv {

namespace {

namespace http = boost::beast::http;

// A request head above this size fails the read, and the connection closes without an answer.
constexpr size_t FOLDER_HEADER_LIMIT = 16 * 1024;

// Both arguments go in as they are, so text taken from a request must be escaped by the caller.
std::string htmlDocument(const std::string& title, const std::string& bodyHtml) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
         "</title>\n</head>\n<body>\n<pre>" + bodyHtml + "</pre>\n</body>\n</html>\n";
}

// Only `text` is lowered, so `prefix` must already be in lower case.
bool startsWithNoCaseAscii(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The path and the query ("?" included) of a request target; an absolute
// URI ("http://host/a") counts by its path.
std::pair<std::string_view, std::string_view> splitTarget(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!startsWithNoCaseAscii(target, scheme)) continue;
    const size_t slash = target.find_first_of("/?", scheme.size());
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (!target.empty() && target.front() == '?') return {"/", target};
    break;
  }
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q)};
}

}  // namespace

// Responding goes back to Reading on a kept connection; Finishing can only close, so no further
// request is read once it is entered. Closed is final.
bool FolderSession::canMove(State from, State to) {
  switch (from) {
    case State::Reading:
      return to == State::Responding || to == State::Closed;
    case State::Responding:
      return to == State::Reading || to == State::Finishing || to == State::Closed;
    case State::Finishing:
      return to == State::Closed;
    case State::Closed:
      return false;
  }
  return false;
}

FolderSession::FolderSession(boost::asio::ip::tcp::socket socket, const FolderServerOptions& options, QvLogger& log,
                             FolderSessionHooks& hooks)
    : stream_(std::move(socket)), options_(options), log_(log), hooks_(hooks) {}

FolderSession::~FolderSession() = default;

bool FolderSession::moveTo(State next) {
  if (!canMove(state_, next)) return false;
  state_ = next;
  return true;
}

void FolderSession::start() { readRequest(); }

void FolderSession::readRequest() {
  // A parser takes a single message, so each request gets a new one, while `buffer_` stays because
  // it may already hold the start of the next request.
  parser_.emplace();
  parser_->header_limit(FOLDER_HEADER_LIMIT);
  parser_->body_limit(options_.bodyLimit);
  stream_.expires_after(options_.requestTimeout);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](boost::beast::error_code ec, size_t) { self->onRequest(ec); });
}

void FolderSession::onRequest(boost::beast::error_code ec) {
  // `stop` or `finish` may have closed the session while the read was under way.
  if (state_ != State::Reading) return;
  if (ec) {
    // The browser closed, idled too long, or sent what is not HTTP.
    close();
    return;
  }
  moveTo(State::Responding);
  answer(parser_->get());
}

// `request` lives in `parser_`, and the path and query are views into it; they hold until the next
// `readRequest` replaces the parser.
void FolderSession::answer(const Request& request) {
  headOnly_ = request.method() == http::verb::head;
  keepAlive_ = request.keep_alive();
  head_ = Head{};
  head_.version(request.version());
  if (!addressedHere(request)) {
    // The connection ends after this refusal, whatever the request asked for.
    keepAlive_ = false;
    sendPage(http::status::bad_request, htmlDocument("Error", "Bad Request"), "text/html; charset=utf-8");
    return;
  }
  const auto [path, query] = splitTarget(request.target());

  if (request.method() == http::verb::get || headOnly_) {
    FolderFile found = findFolderFile(hooks_.folder(), path, query);
    switch (found.kind) {
      case FolderFile::Kind::File: {
        const std::string type(contentTypeFor(found.name));
        sendFile(std::move(found), type);
        return;
      }
      case FolderFile::Kind::Redirect: {
        // The header takes the location as it is; only the copy placed in the HTML is escaped.
        const std::string location = net::escapeHtml(found.location);
        head_.set(http::field::location, found.location);
        sendPage(http::status::moved_permanently,
                 htmlDocument("Redirecting", "Redirecting to <a href=\"" + location + "\">" + location + "</a>"),
                 "text/html; charset=UTF-8");
        return;
      }
      case FolderFile::Kind::Failed:
        log_.debug("Folder server could not read " + std::string(path));
        sendPage(http::status::internal_server_error, htmlDocument("Error", "Internal Server Error"),
                 "text/html; charset=utf-8");
        return;
      case FolderFile::Kind::NotFound:
        break;
    }
  }
  // Nothing to send for this request: a missing file, a folder without an
  // index file, a name the server may not serve, or another method.
  const std::string message = "Cannot " + std::string(request.method_string()) + " " + std::string(path);
  sendPage(http::status::not_found, htmlDocument("Error", net::escapeHtml(message)), "text/html; charset=utf-8");
}

bool FolderSession::addressedHere(const Request& request) const {
  if (net::hostHeaderMalformed(request)) return false;
  const auto host = request.find(http::field::host);
  // An HTTP/1.0 request need not name a host; no browser leaves it out.
  if (host == request.end()) return true;
  const auto read = net::readHostHeader(host->value());
  if (!read) return false;
  if (net::isLoopbackName(read->name)) return true;
  // Asked for at each such request, so a changed list of names applies to connections already
  // open.
  const auto names = options_.hostNames();
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& allowed) { return read->name == net::hostNameOf(allowed); });
}

void FolderSession::sendPage(http::status status, std::string html, const std::string& contentType) {
  head_.result(status);
  head_.set("Content-Security-Policy", "default-src 'none'");
  head_.set("X-Content-Type-Options", "nosniff");
  head_.set(http::field::content_type, contentType);
  // Taken before `html` is moved away; a HEAD request gets the same length without the body.
  head_.content_length(html.size());
  page_ = std::move(html);
  writeHead([this] {
    if (headOnly_) {
      answered();
      return;
    }
    stream_.expires_after(options_.writeTimeout);
    boost::asio::async_write(stream_, boost::asio::buffer(page_),
                             [self = shared_from_this()](boost::beast::error_code ec, size_t) {
                               // A closed session has already told its owner, so nothing is left
                               // to do.
                               if (self->state_ == State::Closed) return;
                               if (ec) {
                                 self->close();
                                 return;
                               }
                               self->answered();
                             });
  });
}

// Only the head is written here; the body follows in turns of `readChunk` and `writeChunk`, so one
// chunk at most is in memory. With 65536-byte chunks, 150000 bytes go out as 65536, 65536 and
// 18928 if each read is full.
void FolderSession::sendFile(FolderFile file, const std::string& contentType) {
  file_ = std::move(file.file);
  offset_ = 0;
  remaining_ = file.size;
  head_.result(http::status::ok);
  head_.set(http::field::content_type, contentType);
  head_.set(http::field::x_frame_options, "DENY");
  head_.set(http::field::cache_control, "no-store, max-age=0");
  head_.content_length(file.size);
  writeHead([this] {
    // An empty file must end here, since a read of zero bytes would count as a failure in
    // `readChunk`.
    if (headOnly_ || remaining_ == 0) {
      answered();
      return;
    }
    readChunk();
  });
}

void FolderSession::writeHead(std::function<void()> then) {
  // After `finish` the state is no longer Responding, so the head announces that the connection
  // will close. The version must be set on `head_` before this, as it decides how that is
  // expressed.
  head_.keep_alive(keepAlive_ && state_ == State::Responding);
  // The serializer refers to `head_`, which must stay unchanged until the write completes.
  headWriter_.emplace(head_);
  stream_.expires_after(options_.writeTimeout);
  http::async_write_header(stream_, *headWriter_,
                           [self = shared_from_this(), then = std::move(then)](boost::beast::error_code ec, size_t) {
                             if (self->state_ == State::Closed) return;
                             if (ec) {
                               self->close();
                               return;
                             }
                             // `then` captures a bare `this`; `self` in this handler keeps the
                             // session alive while it runs.
                             then();
                           });
}

void FolderSession::readChunk() {
  if (chunk_.empty()) chunk_.resize(options_.chunkSize);
  // Never asks for more than the length announced, even if the file has grown since.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_.size(), remaining_));
  // No time limit while the disk works; the socket's limits apply to its writes.
  stream_.expires_never();
  hooks_.readFile(file_.get(), offset_, std::span<uint8_t>(chunk_.data(), n),
                  [self = shared_from_this()](boost::system::error_code ec, size_t got) {
                    if (self->state_ == State::Closed) return;
                    if (ec || got == 0) {
                      // The file failed or shrank: the length already sent cannot be kept.
                      self->log_.debug("Folder server could not finish a file: " +
                                       (ec ? ec.message() : std::string("it got shorter")));
                      self->close();
                      return;
                    }
                    self->writeChunk(got);
                  });
}

// `n` is what the read delivered, perhaps less than asked for, so the next read starts right after
// it.
void FolderSession::writeChunk(size_t n) {
  offset_ += n;
  remaining_ -= n;
  stream_.expires_after(options_.writeTimeout);
  boost::asio::async_write(stream_, boost::asio::buffer(chunk_.data(), n),
                           [self = shared_from_this()](boost::beast::error_code ec, size_t) {
                             if (self->state_ == State::Closed) return;
                             if (ec) {
                               self->close();
                               return;
                             }
                             if (self->remaining_ == 0) {
                               self->answered();
                             } else {
                               self->readChunk();
                             }
                           });
}

// Reached once an answer is wholly sent. The file and page are released first, so an idle
// connection holds neither.
void FolderSession::answered() {
  file_.reset();
  page_.clear();
  headWriter_.reset();
  if (state_ == State::Responding && keepAlive_) {
    moveTo(State::Reading);
    readRequest();
    return;
  }
  close();
}

void FolderSession::stop() { close(); }

// A session waiting for a request closes at once, even with one partly received; one that is
// answering completes the answer and `answered` then closes it. On a closed session `moveTo`
// refuses and nothing happens.
void FolderSession::finish() {
  if (state_ == State::Reading) {
    close();
  } else {
    moveTo(State::Finishing);
  }
}

void FolderSession::close() {
  // Lets only the first call through, so `finished` is reported once.
  if (!moveTo(State::Closed)) return;
  // The other side may already be gone, so a failed shutdown does not matter.
  boost::beast::error_code ignored;
  stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  stream_.close();
  // Comes last, when the state is Closed and the socket shut, so the owner is handed a session
  // that has ended.
  hooks_.finished(*this);
}

}  // namespace qv
