#pragma once
// Where HTTP/1.x messages begin and end in a byte stream, for the two places
// local forwarding has to know: forward mode, which rewrites the head of
// every request the tunnel carries to a local proxy and must leave the
// bodies alone, and the NTLM handshake, whose answers (bodies included) must
// not reach the tunnel.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Heads longer than this are not HTTP we can work with.
inline constexpr size_t MAX_HTTP_HEAD = 64 * 1024;

// The value of the first header `name` (letter case ignored) in a head, blanks
// around it removed.
std::optional<std::string_view> headerValue(std::string_view head, std::string_view name);

// Follows the body of one message after its head: a fixed length, chunked
// transfer coding (to its last chunk and trailers), or none.
class HttpBodyTracker {
 public:
  // Sets up for the body that `head` announces. A request without length
  // or coding has no body; so has an answer here (the handshake answers we
  // read announce theirs).
  void start(std::string_view head);
  // How many of `bytes` belong to the body; `done()` once it has ended.
  size_t consume(std::span<const uint8_t> bytes);
  bool done() const { return mode_ == Mode::None; }
  // The head announced a framing we cannot follow (a malformed length).
  bool unreadable() const { return unreadable_; }

 private:
  enum class Mode { None, Length, Chunked };
  enum class Chunk { Size, SizeRest, Data, DataCr, DataLf, Trailer, TrailerLf, TrailerLine };
  Mode mode_ = Mode::None;
  Chunk chunk_ = Chunk::Size;
  uint64_t remaining_ = 0;
  bool sizeDigits_ = false;
  bool unreadable_ = false;
};

// Forward mode: rewrites each request head so that a forward proxy can take
// it (an absolute request target naming the tunnelled target, and the
// proxy's credentials as the last header), passes bodies through untouched
// and appends nothing. A request without the "Host: " header line, and
// whatever follows an upgrade or a CONNECT, passes as it is; so does a
// stream that does not start like an HTTP request.
class ForwardRewriter {
 public:
  // `authority`: host:port of the target; `proxyAuthorization`: the header's
  // value, when the proxy takes credentials.
  ForwardRewriter(std::string authority, std::optional<std::string> proxyAuthorization);

  // Appends to `out` what is to be written for `chunk`. A head split over
  // chunks is held until it is complete.
  void rewrite(std::span<const uint8_t> chunk, std::vector<uint8_t>& out);

 private:
  enum class State { Head, Body, Opaque };
  void emitHead(std::vector<uint8_t>& out);

  std::string authority_;
  std::optional<std::string> proxyAuthorization_;
  State state_ = State::Head;
  std::string head_;
  HttpBodyTracker body_;
  bool opaqueAfterBody_ = false;
};

// Collects one whole answer (head and announced body) from successive chunks.
class HttpAnswerReader {
 public:
  // True once the answer is complete; bytes after it are ignored.
  bool feed(std::span<const uint8_t> chunk);
  // True when the bytes can be no answer we can read (head too long).
  bool failed() const { return failed_; }
  const std::string& head() const { return head_; }

 private:
  std::string head_;
  bool inBody_ = false;
  bool failed_ = false;
  HttpBodyTracker body_;
};

}  // namespace qv
