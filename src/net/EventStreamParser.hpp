#pragma once
// The Server-Sent Events text format, read incrementally: lines ended by
// CRLF, LF or CR; "data" fields joined by line feeds; "event" names the
// type; comments and other fields are skipped; a blank line ends an event.
// Only events of the default type ("message") are handed out.
//
// The stream's bytes are written straight into the parser's buffer
// (`prepare`/`commit`), and events are taken one at a time, so a reader that
// must stop in the middle of a chunk (back-pressure) loses nothing.

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace qv::net {

class EventStreamParser {
 public:
  enum class Result { Event, NeedMore, TooLarge };

  // An event (or a line) larger than this ends the stream as an error.
  explicit EventStreamParser(size_t maxEventBytes);

  // Room for up to `n` more bytes of the stream, and how many were written.
  boost::asio::mutable_buffer prepare(size_t n) { return buffer_.prepare(n); }
  void commit(size_t n) { buffer_.commit(n); }
  void append(std::string_view bytes);

  // The next complete event of the default type from what was given so far.
  // `data` stays valid until the next call.
  Result next(std::string_view& data);

 private:
  // Handles one line; true when it completed an event to hand out.
  bool onLine(std::string_view line);

  size_t maxEventBytes_;
  boost::beast::flat_buffer buffer_;
  std::string data_;
  std::string type_;
  // How much of the line being received was searched for its end already.
  size_t scanned_ = 0;
  bool dataSeen_ = false;
  bool atStart_ = true;
  bool handedOut_ = false;
};

}  // namespace qv::net
