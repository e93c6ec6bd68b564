/*
 * Cuts the buffered bytes into lines and folds these into events. next() consumes one line at a
 * time and stops at the first complete event, so later bytes wait in the buffer for the next call.
 * The data and type gathered so far, and the point up to which an unfinished line was searched,
 * carry over between calls.
 */
#include "net/EventStreamParser.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cstring>

namespace qv::net {

EventStreamParser::EventStreamParser(size_t maxEventBytes) : maxEventBytes_(maxEventBytes) {}

void EventStreamParser::append(std::string_view bytes) {
  auto room = buffer_.prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  buffer_.commit(bytes.size());
}

EventStreamParser::Result EventStreamParser::next(std::string_view& data) {
  if (handedOut_) {
    // Cleared only now, because the caller's view pointed into `data_` until this call.
    handedOut_ = false;
    data_.clear();
  }
  for (;;) {
    const auto* begin = static_cast<const char*>(buffer_.data().data());
    const size_t size = buffer_.size();
    if (atStart_) {
      // A byte-order mark may open the stream.
      constexpr std::string_view BOM = "\xEF\xBB\xBF";
      if (size < BOM.size() && std::string_view(begin, size) == BOM.substr(0, size)) return Result::NeedMore;
      if (std::string_view(begin, size).starts_with(BOM)) buffer_.consume(BOM.size());
      atStart_ = false;
      continue;
    }
    // A long line arrives in many reads; what was searched before is not
    // searched again.
    const size_t from = std::min(scanned_, size);
    const auto* lf = static_cast<const char*>(std::memchr(begin + from, '\n', size - from));
    const size_t scan = lf ? static_cast<size_t>(lf - begin) : size;
    // Only the part before the line feed is searched, so whichever of the two comes first ends the
    // line.
    const auto* cr = static_cast<const char*>(std::memchr(begin + from, '\r', scan - from));
    const char* end = cr ? cr : lf;
    if (!end) {
      scanned_ = size;
      if (size > maxEventBytes_) return Result::TooLarge;
      return Result::NeedMore;
    }
    size_t eolLength = 1;
    if (end == cr) {
      // A CR at the end of what arrived may be the first half of a CRLF.
      if (cr + 1 == begin + size) {
        // The CR is left out of what counts as searched, so that the next call finds it again.
        scanned_ = size - 1;
        return Result::NeedMore;
      }
      if (cr[1] == '\n') eolLength = 2;
    }
    const size_t lineLength = static_cast<size_t>(end - begin);
    // This comes before consume(), as the line is a view into the buffer.
    const bool event = onLine(std::string_view(begin, lineLength));
    buffer_.consume(lineLength + eolLength);
    scanned_ = 0;
    // Several lines within the limit can add up to data above it.
    if (data_.size() > maxEventBytes_) return Result::TooLarge;
    if (event) {
      handedOut_ = true;
      data = data_;
      return Result::Event;
    }
  }
}

bool EventStreamParser::onLine(std::string_view line) {
  if (line.empty()) {
    const bool seen = dataSeen_;
    const bool defaultType = type_.empty() || type_ == "message";
    dataSeen_ = false;
    type_.clear();
    // A blank line after no data field makes no event, whereas a lone empty "data" field makes one
    // with empty data.
    if (!seen || !defaultType) {
      data_.clear();
      return false;
    }
    // The line feed after the last data line is no part of the data.
    if (!data_.empty() && data_.back() == '\n') data_.pop_back();
    return true;
  }
  if (line.front() == ':') return false;  // a comment
  const size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    // Just one blank goes: a value that starts with two keeps the second.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    data_.append(value);
    data_ += '\n';
    dataSeen_ = true;
  } else if (field == "event") {
    type_.assign(value);
  }
  return false;
}

}  // namespace qv::net
