// Frames from a repeater: its signals are handled here, every other ref
// names a tunnelled connection and goes to local forwarding.

#include <charconv>

#include "logging/QvLogger.hpp"
#include "net/JsonText.hpp"
#include "tunnel/QvRepeaterConnection.hpp"
#include "tunnel/QvRepeaterConnectionManager.hpp"
#include "tunnel/RepeaterPool.hpp"
#include "tunnel/TunnelFrame.hpp"

namespace qv {

namespace {

// A ref named in a query: a number, or a text holding one.
std::optional<uint32_t> refFromJson(const nlohmann::json& v) {
  // The unsigned test comes first because is_number_integer is true for unsigned values as well,
  // and the parser stores every non-negative integer as unsigned. 5000000000 does not fit 32 bits
  // and gives no ref.
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n <= UINT32_MAX) return static_cast<uint32_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    // The sign is checked before the cast, so -1 gives no ref instead of wrapping to 4294967295.
    if (n >= 0 && n <= INT64_C(4294967295)) return static_cast<uint32_t>(n);
    return std::nullopt;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    uint32_t n = 0;
    // The whole text must be digits: "42" gives 42, while "42a", " 42", "-1" and "4294967296" give
    // nothing.
    auto res = std::from_chars(s.data(), s.data() + s.size(), n);
    if (res.ec == std::errc() && res.ptr == s.data() + s.size() && !s.empty()) return n;
  }
  return std::nullopt;
}

}  // namespace

// Handles one received message. The ref alone decides the way: a signal goes to its handler here
// with the text cut out at that signal's offset, and a tunnelled connection's frame goes on
// untouched.
void RepeaterPool::gotTerminalData(size_t repeaterId, std::span<const uint8_t> frame) {
  auto view = FrameView::parse(frame);
  // The range test must precede the index. A slot in the list may be null, and a frame for it is
  // dropped, as is one shorter than its 4-byte ref.
  if (!view || repeaterId >= repeaterConnections.size() || !repeaterConnections[repeaterId]) return;
  const uint32_t ref = view->ref();
  const RepeaterSignal signal = classifyRef(ref);
  if (signal == RepeaterSignal::None) {
    // The frame is passed whole, header included, since the receiver reads the payload from byte
    // 6. The manager serves as the link for replies.
    streams_.gotTerminalData(repeaterId, ref, frame, *repeaterConnections[repeaterId]);
    return;
  }
  // Signals may change the list; this manager stays alive meanwhile.
  std::shared_ptr<QvRepeaterConnectionManager> m = repeaterConnections[repeaterId];
  switch (signal) {
    case RepeaterSignal::Pong:
      onPong(*m);
      break;
    case RepeaterSignal::Reconnect:
      onReconnectSignal(*m);
      break;
    case RepeaterSignal::BackupPing:
      onBackupPing();
      break;
    case RepeaterSignal::Dong:
      onDong();
      break;
    case RepeaterSignal::Close: {
      // A close signal too short to name its target closes nothing.
      if (auto target = view->signalArgument()) onCloseSignal(*m, *target, view->from(SIGNAL_TEXT_OFFSET));
      break;
    }
    case RepeaterSignal::Reset:
      onResetSignal(view->from(SIGNAL_TEXT_OFFSET));
      break;
    case RepeaterSignal::SocketRefInfo:
      onSocketRefInfo(*m, view->from(SIGNAL_TEXT_OFFSET));
      break;
    case RepeaterSignal::UrlFetch:
      onUrlFetchAnswer(view->from(URL_FETCH_TEXT_OFFSET));
      break;
    case RepeaterSignal::None:
      break;
  }
}

void RepeaterPool::onPong(QvRepeaterConnectionManager& m) {
  tunnelFacts_.lastReceivedPong = std::chrono::steady_clock::now();
  // The acknowledgement goes out only if lastPingSentTime is set and the connection is open.
  if (m.lastPingSentTime && m.isConnected()) m.repeaterConnection->write(REF_PING, CODE_PONG);
}

void RepeaterPool::onReconnectSignal(QvRepeaterConnectionManager& m) {
  if (!m.isConnected()) return;
  // The replacement takes over the address and the backup role, and its connection is started
  // before the old manager is retired.
  auto fresh = makeManager(m.repeaterAddress, m.backupRepeater);
  fresh->setupNewConnection();
  // The old connection stays open for the tunnelled connections already on
  // it, and closes once they have ended; the old manager then goes.
  m.retire();
  // Appending keeps the positions of the existing entries, which frames are looked up by. It may
  // also move the list's storage, so m must be kept alive by the caller's own shared_ptr.
  repeaterConnections.push_back(std::move(fresh));
  closeRetiredWhenIdle(m.repeaterId);
}

void RepeaterPool::onBackupPing() {
  // A backup ping counts as a sign of life just as a pong does, so the time is refreshed even when
  // the rest is skipped.
  tunnelFacts_.lastReceivedPong = std::chrono::steady_clock::now();
  if (tunnelFacts_.onlyGantrelStarted) return;
  // Set before the request, so that a further backup ping, however soon, asks for no second
  // allocation.
  tunnelFacts_.onlyGantrelStarted = true;
  log_.verbose("STARTED");
  peers_.session.requestAllocation();
}

void RepeaterPool::onDong() {
  // The loop runs over a copy: closing a connection may change the list, and the copied pointers
  // keep each manager alive until the loop ends.
  const auto managers = repeaterConnections;
  for (const auto& m : managers)
    if (m && m->isConnected() && m->backupRepeater) m->closeRepeaterConnection();
}

void RepeaterPool::onCloseSignal(QvRepeaterConnectionManager& m, uint32_t target, std::span<const uint8_t> text) {
  // Target 0 means the repeater connection itself, any other value one tunnelled connection on it:
  // bytes 4 to 7 of 00 00 00 2A close ref 42 and leave the rest running.
  if (target != 0) {
    streams_.closeRefFromRepeater(m.repeaterId, target);
    return;
  }
  m.closeRepeaterConnection();
  // Asked after the close, so this connection no longer counts. While another repeater is still
  // connected, the session is not told and the text is dropped.
  if (!isConnected()) peers_.session.closedByRepeater(decodeOneBytePerChar(text));
}

void RepeaterPool::logParseError(const std::string& error, const std::string& text) {
  log_.errorLine("Got error " + error + " \nfor\n " + text);
}

void RepeaterPool::onResetSignal(std::span<const uint8_t> bytes) {
  // Bytes from 0x80 up become two-byte UTF-8 here, so the parser does not reject them as invalid
  // UTF-8.
  const std::string text = decodeOneBytePerChar(bytes);
  nlohmann::json record;
  try {
    record = net::parseJson(text);
  } catch (const nlohmann::json::exception& e) {
    logParseError(e.what(), text);
    return;
  }
  if (utils.checkResetConnectionAlreadyPerformed(record)) return;
  // Noted before the reset starts, so that the same record arriving again meanwhile is recognised
  // and skipped.
  utils.addResetConnectionPerformed(record);
  peers_.session.resetConnection();
}

void RepeaterPool::onSocketRefInfo(QvRepeaterConnectionManager& m, std::span<const uint8_t> bytes) {
  const std::string text = decodeOneBytePerChar(bytes);
  nlohmann::json query;
  try {
    query = net::parseJson(text);
  } catch (const nlohmann::json::exception& e) {
    logParseError(e.what(), text);
    return;
  }
  // The order matters: operator[] with a key throws on an array, and on an object without the
  // member it would insert a null. Both would happen outside the try block.
  if (!query.is_object() || !query.contains("refIds") || !query["refIds"].is_array()) {
    logParseError("no list of refIds", text);
    return;
  }
  nlohmann::ordered_json summaries = nlohmann::ordered_json::array();
  for (const auto& entry : query["refIds"]) {
    // The parsed number serves the lookup only. The answer carries the entry as it was sent, so a
    // query for "42" gets "42" back as text. Entries that name no ref or have no summary are left
    // out without failing the others.
    auto ref = refFromJson(entry);
    if (!ref) continue;
    std::optional<nlohmann::ordered_json> summary = streams_.socketSummary(m.repeaterId, *ref);
    if (!summary) continue;
    (*summary)["refId"] = entry;
    summaries.push_back(std::move(*summary));
  }
  // With nothing found no answer is sent at all, not an empty list.
  if (summaries.empty() || !m.repeaterConnection) return;
  nlohmann::ordered_json answer;
  answer["socketSummaries"] = std::move(summaries);
  // Compact output. Invalid UTF-8 inside a summary is replaced, where the default handler would
  // throw out of this function.
  const std::string json = answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  m.repeaterConnection->write(REF_CONTROL, CODE_SOCKET_REF_INFO, std::string_view(json));
}

void RepeaterPool::onUrlFetchAnswer(std::span<const uint8_t> bytes) {
  const std::string text = decodeOneBytePerChar(bytes);
  nlohmann::ordered_json answer;
  try {
    // Parsed as ordered_json because plain json would sort the members by name, and the receiver
    // is promised the order they were sent in.
    answer = net::parseJson<nlohmann::ordered_json>(text);
  } catch (const nlohmann::json::exception& e) {
    logParseError(e.what(), text);
    return;
  }
  peers_.urlFetches.urlFetchAnswered(answer);
}

}  // namespace qv
