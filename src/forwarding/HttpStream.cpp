/*
 * Finds message boundaries in HTTP/1.x byte streams that arrive in arbitrary pieces. Both stream
 * classes gather a head up to its blank line and pass it to the body tracker's `start`, then feed
 * the following bytes to `consume` until the body is done. The rewriter loops over this for
 * successive requests and falls back to copying bytes unchanged when it cannot or need not follow
 * them. The answer reader handles a single message and has no reset. All state lives in the
 * objects, so chunks must be given in stream order.
 */
#include "forwarding/HttpStream.hpp"
#include "net/Text.hpp"

#include <algorithm>
#include <cctype>

namespace qv {

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (text::lowerChar(a[i]) != text::lowerChar(b[i])) return false;
  return true;
}

// A trailing '\r' goes too, because `headerValue` splits lines at '\n' alone.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool containsTokenNoCase(std::string_view list, std::string_view token) {
  size_t pos = 0;
  // `pos` may equal the size after a trailing comma; `substr` accepts that and gives an empty
  // item.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    auto item = trim(list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (equalsNoCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

}  // namespace

// The search begins after the first '\n', so the request or status line is never taken for a
// header. The result is a view into `head` and is valid only as long as those bytes are.
std::optional<std::string_view> headerValue(std::string_view head, std::string_view name) {
  size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    const size_t start = pos + 1;
    const size_t eol = head.find('\n', start);
    std::string_view line = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalsNoCase(trim(line.substr(0, colon)), name))
      return trim(line.substr(colon + 1));
    pos = eol;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- body

void HttpBodyTracker::start(std::string_view head) {
  // With no usable framing found below, this stays `None` and `done()` is true at once.
  mode_ = Mode::None;
  unreadable_ = false;
  if (auto coding = headerValue(head, "transfer-encoding")) {
    // Chunked is the last coding whenever a body is framed by it.
    auto last = trim(coding->substr(coding->rfind(',') == std::string_view::npos ? 0 : coding->rfind(',') + 1));
    if (equalsNoCase(last, "chunked")) {
      mode_ = Mode::Chunked;
      chunk_ = Chunk::Size;
      remaining_ = 0;
      sizeDigits_ = false;
      return;
    }
  }
  if (auto length = headerValue(head, "content-length")) {
    uint64_t n = 0;
    // At most 18 digits keeps the value below 10^18, so the sum below cannot overflow 64 bits.
    if (length->empty() || length->size() > 18 ||
        !std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; })) {
      unreadable_ = true;
      return;
    }
    for (char c : *length) n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 0) {
      mode_ = Mode::Length;
      remaining_ = n;
    }
  }
}

// Bytes after the body's end are left uncounted, so the caller can read them as the next message.
size_t HttpBodyTracker::consume(std::span<const uint8_t> bytes) {
  size_t used = 0;
  if (mode_ == Mode::Length) {
    used = static_cast<size_t>(std::min<uint64_t>(remaining_, bytes.size()));
    remaining_ -= used;
    if (remaining_ == 0) mode_ = Mode::None;
    return used;
  }
  while (mode_ == Mode::Chunked && used < bytes.size()) {
    const uint8_t c = bytes[used];
    switch (chunk_) {
      case Chunk::Size: {
        const int v = hexValue(c);
        // Below 2^59, multiplying by 16 and adding 15 gives at most 2^63 - 1, so the size cannot
        // wrap. For "1a" the value goes from 1 to 1 * 16 + 10 = 26.
        if (v >= 0 && remaining_ < (uint64_t{1} << 59)) {
          remaining_ = remaining_ * 16 + static_cast<uint64_t>(v);
          sizeDigits_ = true;
          ++used;
          break;
        }
        // The byte is not consumed: the next pass reads it again as `SizeRest`, which has to see
        // the '\n' if this is one.
        chunk_ = Chunk::SizeRest;
        break;
      }
      case Chunk::SizeRest:  // chunk extensions, up to the line's end
        ++used;
        if (c == '\n') {
          if (!sizeDigits_) {
            // Not chunked coding after all: give up following it.
            unreadable_ = true;
            mode_ = Mode::None;
            break;
          }
          sizeDigits_ = false;
          // A zero size marks the last chunk: in "0\r\n\r\n" the first '\n' leads to `Trailer`,
          // and the empty line after it ends the body.
          chunk_ = remaining_ == 0 ? Chunk::Trailer : Chunk::Data;
        }
        break;
      case Chunk::Data: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, bytes.size() - used));
        used += take;
        remaining_ -= take;
        if (remaining_ == 0) chunk_ = Chunk::DataCr;
        break;
      }
      // `remaining_` has reached 0 by now, so the next size line starts counting from zero.
      case Chunk::DataCr:
        ++used;
        chunk_ = c == '\r' ? Chunk::DataLf : Chunk::Size;
        if (c == '\n') chunk_ = Chunk::Size;
        break;
      case Chunk::DataLf:
        ++used;
        chunk_ = Chunk::Size;
        break;
      case Chunk::Trailer:  // at the start of a trailer line: an empty one ends the body
        ++used;
        if (c == '\n') {
          mode_ = Mode::None;
        } else if (c == '\r') {
          chunk_ = Chunk::TrailerLf;
        } else {
          chunk_ = Chunk::TrailerLine;
        }
        break;
      case Chunk::TrailerLf:
        ++used;
        mode_ = Mode::None;
        break;
      case Chunk::TrailerLine:
        ++used;
        if (c == '\n') chunk_ = Chunk::Trailer;
        break;
    }
  }
  return used;
}

// ---------------------------------------------------------------- forward mode

ForwardRewriter::ForwardRewriter(std::string authority, std::optional<std::string> proxyAuthorization)
    : authority_(std::move(authority)), proxyAuthorization_(std::move(proxyAuthorization)) {}

// Each pass either consumes bytes or changes state, so a chunk may hold the end of one body,
// several whole requests and the start of another head.
void ForwardRewriter::rewrite(std::span<const uint8_t> chunk, std::vector<uint8_t>& out) {
  size_t at = 0;
  while (at < chunk.size()) {
    switch (state_) {
      case State::Opaque:
        out.insert(out.end(), chunk.begin() + static_cast<long>(at), chunk.end());
        return;
      case State::Body: {
        const size_t used = body_.consume(chunk.subspan(at));
        out.insert(out.end(), chunk.begin() + static_cast<long>(at), chunk.begin() + static_cast<long>(at + used));
        at += used;
        if (body_.done()) state_ = opaqueAfterBody_ || body_.unreadable() ? State::Opaque : State::Head;
        break;
      }
      case State::Head: {
        // Blank lines between requests pass as they are.
        if (head_.empty() && (chunk[at] == '\r' || chunk[at] == '\n')) {
          out.push_back(chunk[at++]);
          break;
        }
        if (head_.empty() && !isTokenChar(static_cast<char>(chunk[at]))) {
          // Nothing is consumed here; the `Opaque` case then copies this byte and all that follow.
          state_ = State::Opaque;
          break;
        }
        const size_t before = head_.size();
        // Never zero: a head that reaches the limit without its end is flushed and cleared below.
        const size_t room = MAX_HTTP_HEAD - before;
        const size_t take = std::min(room, chunk.size() - at);
        head_.append(reinterpret_cast<const char*>(chunk.data() + at), take);
        // Starts three bytes back because the blank line may be split over chunks: with 100 bytes
        // held that end in "\r\n\r", the search starts at 97 and finds the end once '\n' arrives.
        const size_t end = head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (end == std::string::npos) {
          at += take;
          if (head_.size() >= MAX_HTTP_HEAD) {
            // No head we can work with: pass everything on unchanged.
            out.insert(out.end(), head_.begin(), head_.end());
            head_.clear();
            state_ = State::Opaque;
          }
          break;
        }
        // Only the head's own bytes are taken from this chunk.
        head_.resize(end + 4);
        // Counts only what this chunk added: with 100 bytes held and `end` at 120, the head is 124
        // bytes long and 24 came from here. The rest is read as body or next request.
        at += end + 4 - before;
        emitHead(out);
        break;
      }
    }
  }
}

void ForwardRewriter::emitHead(std::vector<uint8_t>& out) {
  std::string head = std::move(head_);
  // A moved-from string has no specified content, and `rewrite` relies on `head_` being empty
  // between requests.
  head_.clear();
  const size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine(head.data(), lineEnd);
  const size_t sp1 = requestLine.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? std::string_view::npos : requestLine.find(' ', sp1 + 1);
  const std::string_view method = requestLine.substr(0, sp1);

  // Framing and next state are settled before the early return below, so a request passed on
  // unchanged still has its body followed.
  body_.start(head);
  const bool upgrade = headerValue(head, "upgrade").has_value() &&
                       containsTokenNoCase(headerValue(head, "connection").value_or(""), "upgrade");
  // What follows a CONNECT or an upgrade need not be HTTP, so it must not be searched for heads.
  opaqueAfterBody_ = upgrade || method == "CONNECT";
  state_ = body_.done() ? (opaqueAfterBody_ || body_.unreadable() ? State::Opaque : State::Head) : State::Body;

  // Needs two spaces in the request line and "Host: " in exactly this spelling, letter case
  // included.
  const bool rewritable = sp2 != std::string_view::npos && head.find("\r\nHost: ") != std::string::npos;
  if (!rewritable) {
    out.insert(out.end(), head.begin(), head.end());
    return;
  }
  std::string rewritten;
  rewritten.reserve(head.size() + authority_.size() + 64);
  rewritten.append(head, 0, sp1 + 1);
  // An origin-form target becomes absolute; "*" and absolute ones stay.
  if (requestLine[sp1 + 1] == '/') rewritten += "http://" + authority_;
  // Leaves off the final "\r\n\r\n" so that the credentials can follow the last header; the blank
  // line is put back afterwards.
  rewritten.append(head, sp1 + 1, head.size() - 4 - (sp1 + 1));
  if (proxyAuthorization_) rewritten += "\r\nProxy-Authorization: " + *proxyAuthorization_;
  rewritten += "\r\n\r\n";
  out.insert(out.end(), rewritten.begin(), rewritten.end());
}

// ---------------------------------------------------------------- answers

bool HttpAnswerReader::feed(std::span<const uint8_t> chunk) {
  if (failed_) return false;
  // The head is complete, so later chunks only advance the body and are not stored.
  if (inBody_) {
    body_.consume(chunk);
    return body_.done();
  }
  const size_t before = head_.size();
  head_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  const size_t end = head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
  if (end == std::string::npos) {
    // The limit is tested only while the blank line is missing.
    if (head_.size() > MAX_HTTP_HEAD) failed_ = true;
    return false;
  }
  const size_t bodyStart = end + 4;
  // Copied out before `head_` is cut to the head alone, since these bytes may already hold part or
  // all of the body.
  std::string rest = head_.substr(bodyStart);
  head_.resize(bodyStart);
  body_.start(head_);
  inBody_ = true;
  body_.consume(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rest.data()), rest.size()));
  // True in this same call when the answer has no body or all of it came along with the head.
  return body_.done();
}

}  // namespace qv
