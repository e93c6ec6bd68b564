// The socket summary's JSON (key order and value types, each form of its
// error) and how a close is classified.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "forwarding/SocketSummary.hpp"

namespace qv {
namespace {

namespace asio = boost::asio;

// ordered_json iterates in insertion order, so the list returned here is the order in which toJson
// wrote its keys. A plain nlohmann::json would sort them by name, and a changed order would go
// unnoticed.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// The baseline sets no error, proxy, NTLM flag or connection status, so each test changes only
// what it examines. The refId of 4000000001 lies above 2147483647, the largest signed 32-bit
// value, so a detour through a signed int would show up in the comparison below.
SocketSummary sample() {
  SocketSummary s;
  s.refId = 4000000001u;
  s.host = "127.0.0.1";
  s.port = 8080;
  s.createdAt = 1700000000123;
  s.aliveTime = 42;
  s.connectTime = 3;
  s.remoteAddress = "127.0.0.1";
  s.upstream = 10;
  s.downstream = 20;
  return s;
}

TEST(SocketSummaryTest, KeysInOrderWithTheirTypes) {
  SocketSummary s = sample();
  auto open = s.toJson();
  // With neither set, "proxy" and "connectionStatus" are left out altogether, while "error" stays
  // as the first key even when there is none to report.
  EXPECT_EQ(keys(open), (std::vector<std::string>{"error", "refId", "host", "port", "createdAt", "aliveTime",
                                                  "connectTime", "remoteAddress", "bandwidth", "isPublic"}));
  EXPECT_EQ(open["error"], "");
  // is_number_integer also accepts unsigned values; is_number_unsigned accepts nothing else, so
  // this pins how the number is stored and not just that it is whole.
  EXPECT_TRUE(open["refId"].is_number_unsigned());
  EXPECT_EQ(open["refId"].get<uint64_t>(), 4000000001u);
  EXPECT_TRUE(open["host"].is_string());
  EXPECT_TRUE(open["port"].is_number_integer());
  EXPECT_TRUE(open["createdAt"].is_number_integer());
  // Comparing dumped text fixes the order of the nested keys along with their values.
  EXPECT_EQ(open["bandwidth"].dump(), R"({"upstream":10,"downstream":20})");
  EXPECT_EQ(open["isPublic"], false);

  // The same summary is reused with both optional parts set. A proxy goes in front of "error" and
  // the status goes last. The proxy port is handed over as a JSON string and must come out as
  // "3128" with its quotes, not as a number.
  s.connectionStatus = "success";
  s.proxy = std::make_pair(std::string("proxy.test"), nlohmann::json("3128"));
  auto viaProxy = s.toJson();
  EXPECT_EQ(keys(viaProxy).front(), "proxy");
  EXPECT_EQ(keys(viaProxy).back(), "connectionStatus");
  EXPECT_EQ(viaProxy["proxy"].dump(), R"({"host":"proxy.test","port":"3128"})");

  // The flag alone produces a proxy object although no proxy pair was set. Its place differs too:
  // it comes second, after "error", where a configured proxy comes first.
  SocketSummary ntlm = sample();
  ntlm.ntlm = true;
  auto n = ntlm.toJson();
  EXPECT_EQ(keys(n)[0], "error");
  EXPECT_EQ(keys(n)[1], "proxy");
  EXPECT_EQ(n["proxy"].dump(), R"({"host":"NTLM","port":""})");

  SocketSummary neverConnected = sample();
  // The -1 must reach the reader as a number; it is neither dropped nor raised to 0.
  neverConnected.connectTime = -1;
  neverConnected.remoteAddress = "";
  EXPECT_EQ(neverConnected.toJson()["connectTime"], -1);
}

// Rows compare the whole dumped text, so an extra key, a missing key or another order fails. Two
// socket errors share the code SOCKET_END, and only "meta" tells the write error apart. A failed
// connect carries an address, a failed lookup carries the name as both "hostname" and "host", and
// a stream error has just its syscall. A refusal with status 0 leaves "statusCode" out.
TEST(SocketSummaryTest, EachErrorFormSerialisesWithItsOwnFields) {
  const std::vector<std::pair<SocketSummaryError, const char*>> cases = {
      {{}, R"("")"},
      {SocketSummaryError::of(SOCKET_ERROR::SERVER_CLOSED_SOCKET), R"({"code":"SOCKET_END"})"},
      {SocketSummaryError::of(SOCKET_ERROR::SOCKET_END_WRITE_ERROR),
       R"({"code":"SOCKET_END","meta":"SOCKET_END_WRITE_ERROR"})"},
      {SocketSummaryError::of(SOCKET_ERROR::TIMEOUT_CONNECTING), R"({"code":"TIMEOUT_CONNECTING"})"},
      {SocketSummaryError::of(SystemSocketError::connectFailed(asio::error::connection_refused, "127.0.0.1", 1)),
       R"({"errno":"ECONNREFUSED","code":"ECONNREFUSED","syscall":"connect","address":"127.0.0.1","port":1})"},
      {SocketSummaryError::of(SystemSocketError::lookupFailed(asio::error::host_not_found, "nowhere.test", 80)),
       R"({"errno":"ENOTFOUND","code":"ENOTFOUND","syscall":"getaddrinfo","hostname":"nowhere.test","host":"nowhere.test","port":80})"},
      {SocketSummaryError::of(SystemSocketError::onStream(asio::error::connection_reset, "read")),
       R"({"errno":"ECONNRESET","code":"ECONNRESET","syscall":"read"})"},
      {SocketSummaryError::of(SystemSocketError::streamDestroyed()), R"({"code":"ERR_STREAM_DESTROYED"})"},
      {SocketSummaryError::proxyRefused(407), R"({"code":"PROXY_REFUSED","statusCode":407})"},
      {SocketSummaryError::proxyRefused(0), R"({"code":"PROXY_REFUSED"})"},
  };
  for (const auto& [error, json] : cases) {
    // A failed row is identified in the test output by its expected text.
    SCOPED_TRACE(json);
    EXPECT_EQ(error.toJson().dump(), json);
  }
}

// The name a failure gets in the summary, and whether the other address
// family is tried after it.
TEST(SocketSummaryTest, FailureNamesAndWhichOnesTryTheOtherFamily) {
  using S = SystemSocketError;
  // The verdict depends on the step that failed as well as on the error: connection_refused allows
  // the other family after a connect, but not when it comes from a read. Likewise, two different
  // lookup errors become ENOTFOUND and allow it, while EAI_AGAIN and EAI_FAIL do not.
  struct Case {
    S error;
    const char* code;
    bool otherFamily;
  } cases[] = {
      {S::connectFailed(asio::error::connection_refused, "::1", 80), "ECONNREFUSED", true},
      {S::connectFailed(asio::error::timed_out, "10.0.0.1", 80), "ETIMEDOUT", false},
      {S::connectFailed(asio::error::network_unreachable, "10.0.0.1", 80), "ENETUNREACH", false},
      {S::lookupFailed(asio::error::host_not_found, "a.test", 80), "ENOTFOUND", true},
      {S::lookupFailed(asio::error::address_family_not_supported, "a.test", 80), "ENOTFOUND", true},
      {S::lookupFailed(asio::error::host_not_found_try_again, "a.test", 80), "EAI_AGAIN", false},
      {S::lookupFailed(asio::error::no_recovery, "a.test", 80), "EAI_FAIL", false},
      {S::onStream(asio::error::connection_refused, "read"), "ECONNREFUSED", false},
      {S::streamDestroyed(), "ERR_STREAM_DESTROYED", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.refusedOrNotFound(), c.otherFamily);
  }
}

TEST(SocketSummaryTest, CloseClassification) {
  using E = SocketSummaryError;
  // Here reason and current are the inputs; error is the dumped text expected for the resulting
  // error, which may differ from current.
  struct Case {
    const char* name;
    CloseReason reason;
    E current;
    std::string error;
    bool success;
  };
  // Used by two rows: with CodeClose it must be replaced by CODE_CLOSE and count as success, with
  // None it must be kept and count as failure.
  const E refused = E::of(SystemSocketError::connectFailed(asio::error::connection_refused, "127.0.0.1", 1));
  const std::vector<Case> cases = {
      {"repeater closed the ref", CloseReason::CodeClose, refused, R"({"code":"CODE_CLOSE"})", true},
      {"tunnel shut down", CloseReason::BinaryExit, E{}, R"({"code":"BINARY_EXIT"})", true},
      {"nothing went wrong", CloseReason::None, E{}, R"("")", true},
      {"idle", CloseReason::None, E::of(SOCKET_ERROR::INACTIVITY), R"({"code":"INACTIVITY"})", true},
      {"local side ended", CloseReason::None, E::of(SOCKET_ERROR::SERVER_CLOSED_SOCKET), R"({"code":"SOCKET_END"})",
       true},
      {"no answer after a write", CloseReason::None, E::of(SOCKET_ERROR::NO_DATA_RECEIVED),
       R"({"code":"NO_DATA_RECEIVED"})", false},
      {"nothing from the tunnel", CloseReason::None, E::of(SOCKET_ERROR::NO_DATA_WRITTEN),
       R"({"code":"NO_DATA_WRITTEN"})", false},
      {"connect timed out", CloseReason::None, E::of(SOCKET_ERROR::TIMEOUT_CONNECTING),
       R"({"code":"TIMEOUT_CONNECTING"})", false},
      {"write after the end", CloseReason::None, E::of(SOCKET_ERROR::SOCKET_END_WRITE_ERROR),
       R"({"code":"SOCKET_END","meta":"SOCKET_END_WRITE_ERROR"})", false},
      {"socket error", CloseReason::None, refused, refused.toJson().dump(), false},
      {"proxy refused the tunnel", CloseReason::None, E::proxyRefused(403),
       R"({"code":"PROXY_REFUSED","statusCode":403})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An explicit reason wins over the current error. Without one the error is passed through and
    // decides success by itself. The code alone is not enough for that: "local side ended" and
    // "write after the end" both give SOCKET_END, yet only the first is a success.
    auto r = classifyClose(c.reason, c.current);
    EXPECT_EQ(r.error.toJson().dump(), c.error);
    EXPECT_EQ(r.success, c.success);
  }
}

}  // namespace
}  // namespace qv
