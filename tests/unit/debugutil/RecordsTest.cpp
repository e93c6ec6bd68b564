// The diagnostics' result records, the readings of raw answers, the JSON
// form of failures and the report lines.

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/error.hpp>

#include "debugutil/DebugRecord.hpp"
#include "debugutil/DebugReport.hpp"
#include "logging/QvLogger.hpp"

namespace qv {
namespace {

using nlohmann::ordered_json;

TEST(DebugRecords, RawAnswerHeaders) {
  struct Case {
    const char* name;
    std::string answer;
    ordered_json expected;
  };
  const Case cases[] = {
      {"names as sent, the status line skipped",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\nbody",
       {{"Content-Type", "text/html"}}},
      {"no white space after the colon: skipped",
       "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nX-A: b\r\n\r\n",
       {{"X-A", "b"}}},
      {"split at the first colon followed by white space",
       "Location: http://h:1/p\r\nX-Odd:a: b\r\n\r\n",
       {{"Location", "http://h:1/p"}, {"X-Odd:a", "b"}}},
      {"a later line of the same name wins", "A: 1\r\nB: 2\r\nA: 3\r\n\r\n", {{"A", "3"}, {"B", "2"}}},
      {"LF line ends; the first empty line ends the block", "HTTP/1.0 404 Not Found\nX: 1\n\nY: 2\n", {{"X", "1"}}},
      {"lines without a separator are skipped", "HTTP/1.1 200 OK\r\nnonsense\r\nX: 1\r\n", {{"X", "1"}}},
      {"nothing but a status line", "HTTP/1.1 407 Proxy Authentication Required\r\n", ordered_json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRawHeaders(c.answer), c.expected) << c.name;
  // Bytes that are no UTF-8 still make a record that can be written out.
  auto odd = parseRawHeaders("X: \xff\xfe\r\n\r\n");
  EXPECT_NO_THROW((void)odd.dump());
}

TEST(DebugRecords, StatusCodeInAChunk) {
  struct Case {
    std::string chunk;
    std::optional<int> code;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 200},
      {"HTTP/1.0\t407 x", 407},
      {"junk before HTTP/1.1 502 Bad Gateway", 502},
      {"HTTP/2 200", std::nullopt},
      {"HTTP/1.1200", std::nullopt},
      {"HTTP/1.x 200", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(findStatusCode(c.chunk), c.code) << c.chunk;
}

TEST(DebugRecords, RecordsAndStatusFormsKeepTheirKeyOrder) {
  ProxyStatus proxy{"CONNECT to proxy", 200, "2024-01-31T12:00:00.000Z", "2024-01-31T12:00:00.010Z"};
  auto record = debugResult("info", "desc", "s", "e", debugstatus::refused(407, {{"A", "b"}}, proxy));
  EXPECT_EQ(record.dump(),
            R"({"info":"info","debugMessage":"desc","startTime":"s","endTime":"e","status":{"error":"407",)"
            R"("headers":{"A":"b"},"proxyStatus":{"debugMessage":"CONNECT to proxy","statusCode":200,)"
            R"("startTime":"2024-01-31T12:00:00.000Z","endTime":"2024-01-31T12:00:00.010Z"}}})");
  EXPECT_EQ(debugstatus::answer(200, ordered_json::object()).dump(), R"({"statusCode":200,"headers":{}})");
  EXPECT_EQ(debugstatus::error("Request Timed Out").dump(), R"({"error":"Request Timed Out"})");

  using namespace std::chrono;
  const auto t = system_clock::time_point(milliseconds(1706702400007));
  EXPECT_EQ(isoTimestamp(t), "2024-01-31T12:00:00.007Z");
}

TEST(DebugRecords, FailuresAsJson) {
  ProbeFailure refused(boost::asio::error::connection_refused);
  refused.syscall = "connect";
  refused.address = "127.0.0.1";
  refused.port = 80;
  EXPECT_EQ(failureText(refused),
            R"({"errno":-111,"code":"ECONNREFUSED","syscall":"connect","address":"127.0.0.1","port":80})");

  ProbeFailure unknown(boost::asio::error::host_not_found);
  unknown.hostname = "nowhere.test";
  EXPECT_EQ(failureText(unknown),
            R"({"errno":"ENOTFOUND","code":"ENOTFOUND","syscall":"getaddrinfo","hostname":"nowhere.test"})");

  EXPECT_EQ(failureText(ProbeFailure(DebugErrc::timedOut)), R"({"code":"Request Timed Out"})");
  EXPECT_EQ(failureText(ProbeFailure(DebugErrc::hangUp)), R"({"code":"ECONNRESET"})");

  ProbeFailure chain(boost::asio::error::access_denied);
  chain.certificateVerdict = X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
  EXPECT_EQ(failureJson(chain)["code"], "SELF_SIGNED_CERT_IN_CHAIN");

  auto mismatch = failureJson(ProbeFailure(DebugErrc::hostMismatch, "Hostname/IP doesn't match ..."));
  EXPECT_EQ(mismatch["code"], "ERR_TLS_CERT_ALTNAME_INVALID");
  EXPECT_EQ(mismatch["reason"], "Hostname/IP doesn't match ...");
}

TEST(DebugReport, LinesAsPrinted) {
  QvLogger log;
  log.utcLogging = true;
  std::vector<std::string> lines;
  log.sink = [&](int fd, std::string_view s) {
    EXPECT_EQ(fd, 1);
    std::string line(s);
    lines.push_back(line.substr(line.find(" -- ") + 4));
  };
  DebugReport report(log);
  report.printStart("http://i!$?l-htzulmcv-nkc@host/%%20");
  report.printLineBreakAndTestDetails("Connecting to web over HTTP - without proxy", "Accessing http://h:80/x");
  report.printStatus(200);
  report.printDebugInfo("Connected to proxy");
  report.printError(R"({"code":"ECONNRESET"})");
  report.printEnd();
  const std::vector<std::string> expected = {
      "Quorvane Local Debug Utility\n",
      "Found debug url: http://i!$?l-htzulmcv-nkc@host/%%20\n",
      std::string(49, '=') + "\n",
      "Test Info:   Connecting to web over HTTP - without proxy\n",
      "Description: Accessing http://h:80/x\n",
      "Status:      200\n",
      "Debug Info:  Connected to proxy\n",
      "Error:       {\"code\":\"ECONNRESET\"}\n",
      std::string(49, '*') + "\n",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace qv
