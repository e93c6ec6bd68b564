// What local forwarding sends to proxies: the CONNECT text byte for byte,
// forward mode's rewrite of request heads (and only heads), the masking of
// proxy credentials, and the request-parsing log with its TLS skipping.

#include <gtest/gtest.h>

#include "forwarding/HttpStream.hpp"
#include "forwarding/ProxyRequests.hpp"
#include "forwarding/QvBinaryDataParser.hpp"
#include "tunnel/TunnelFrame.hpp"

namespace qv {
namespace {

// Feeds fixed text to the request builders, masking, stream readers and request log, and compares
// the exact output. Plain functions are checked by a single call. The rewriter, answer reader and
// log parser remember where the last chunk left them, so those tests feed chunks in wire order and
// use a new object wherever an earlier stream must not leak in. Expected values are spelled out in
// full, so a change to header order, spacing or line ends fails here.
ProxyRecord proxyWith(std::optional<std::string> user, std::optional<std::string> password) {
  ProxyRecord p;
  p.host = "proxy.test";
  p.port = "3128";
  p.username = std::move(user);
  p.password = std::move(password);
  return p;
}

TEST(ProxyConnectRequest, ExactTextWithAndWithoutCredentials) {
  EXPECT_EQ(proxyConnectRequest("app.test", "443", proxyWith(std::nullopt, std::nullopt), "8.9.3"),
            "CONNECT app.test:443 HTTP/1.1\r\n"
            "Host: app.test:443\r\n"
            "User-Agent: quorvanelocal/8.9.3\r\n"
            "Proxy-Connection: Keep-Alive\r\n"
            "Connection: close\r\n"
            "\r\n");
  // An IPv6 host gets brackets in both the request line and Host, as its own colons would
  // otherwise run into the port. The password's colon stays in the encoded pair: user:pa:ss gives
  // dXNlcjpwYTpzcw==.
  EXPECT_EQ(proxyConnectRequest("::1", "8443", proxyWith("user", "pa:ss"), "8.9.3"),
            "CONNECT [::1]:8443 HTTP/1.1\r\n"
            "Host: [::1]:8443\r\n"
            "User-Agent: quorvanelocal/8.9.3\r\n"
            "Proxy-Connection: Keep-Alive\r\n"
            "Connection: close\r\n"
            "Proxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n"
            "\r\n");
  // Credentials count only when both are given.
  EXPECT_EQ(proxyConnectRequest("a", "1", proxyWith("user", ""), "v").find("Proxy-Authorization"), std::string::npos);
  // An absent password has the same effect as the empty one above: the header is left out, not
  // sent with half a pair.
  EXPECT_EQ(proxyConnectRequest("a", "1", proxyWith("user", std::nullopt), "v").find("Proxy-Authorization"),
            std::string::npos);
}

TEST(ProxyRequests, MasksProxyCredentialsAndReadsAnswerStatus) {
  // The header name matches in any case and keeps its spelling. The scheme word Basic survives and
  // the value after it is replaced; the next case has no scheme, so its whole value goes.
  EXPECT_EQ(maskProxyAuthorization("GET / HTTP/1.1\r\nproxy-authorization: Basic dXNlcjpwYXNz\r\nX: y\r\n\r\n"),
            "GET / HTTP/1.1\r\nproxy-authorization: Basic i!$?l-htzulmcv-nkc\r\nX: y\r\n\r\n");
  EXPECT_EQ(maskProxyAuthorization("Proxy-Authorization: token\r\n"), "Proxy-Authorization: i!$?l-htzulmcv-nkc\r\n");
  // The origin server's Authorization header is a different one, though its name is the tail of
  // the proxy's, and must stay as it is.
  EXPECT_EQ(maskProxyAuthorization("Authorization: Basic abc\r\n"), "Authorization: Basic abc\r\n");

  struct Case {
    const char* text;
    const char* status;
    // Whether the parsed status equals the number in status. A false row means the answer must not
    // read as that number: 407 is not 200, and neither HTTP/2 nor a double space before the code
    // may yield 200.
    bool expected;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n", "200", true},
      {"http/1.0 200 OK", "200", true},
      {"HTTP/1.1 407 Proxy Authentication Required", "407", true},
      {"HTTP/1.1 407", "200", false},
      {"HTTP/2 200", "200", false},
      {"HTTP/1.1  200", "200", false},
  };
  // The status as a local route reads it from a proxy's answer.
  auto statusOf = [](const std::string& text) {
    net::ProxyTunnelHandshake h("app.test", "443", std::nullopt, proxyConnectOptions("8.9.3", false));
    // The blank line ends the head, so the handshake has a complete answer to parse.
    const std::string answer = text + "\r\n\r\n";
    h.feed({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()});
    return h.status();
  };
  for (const auto& c : cases) EXPECT_EQ(statusOf(c.text) == std::stoi(c.status), c.expected) << c.text;
}

std::string rewriteAll(ForwardRewriter& r, const std::vector<std::string>& chunks) {
  std::vector<uint8_t> out;
  // Output of all chunks is appended to one buffer, so the cases check the joined bytes and not
  // which call emitted them.
  for (const auto& c : chunks) r.rewrite(asBytes(c), out);
  return std::string(out.begin(), out.end());
}

TEST(ForwardRewriter, RewritesRequestHeadsOnly) {
  const std::optional<std::string> auth = "Basic dXNlcjpwYXNz";
  struct Case {
    const char* name;
    // Each element is one rewrite call. In the POST case 24 of the 25 announced bytes arrive, so
    // the Host line and GET inside them still count as body. The binary case passes an explicit
    // length because its zero byte would end a C string.
    std::vector<std::string> chunks;
    std::string expected;
  } cases[] = {
      {"a GET becomes absolute, credentials last",
       {"GET /a?b=1 HTTP/1.1\r\nHost: app:8080\r\nAccept: */*\r\n\r\n"},
       "GET http://app.test:8080/a?b=1 HTTP/1.1\r\nHost: app:8080\r\nAccept: */*\r\n"
       "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
      {"a POST body passes untouched and nothing follows it",
       {"POST /f HTTP/1.1\r\nHost: app\r\nContent-Length: 25\r\n\r\nx\r\nHost: evil\r\n\r\nGET /z "},
       "POST http://app.test:8080/f HTTP/1.1\r\nHost: app\r\nContent-Length: 25\r\n"
       "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\nx\r\nHost: evil\r\n\r\nGET /z "},
      {"a head split over chunks, then a second request in the body's chunk",
       {"GET / HT", "TP/1.1\r\nHo", "st: app\r\n\r", "\nGET /2 HTTP/1.1\r\nHost: app\r\n\r\n"},
       "GET http://app.test:8080/ HTTP/1.1\r\nHost: app\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"
       "GET http://app.test:8080/2 HTTP/1.1\r\nHost: app\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
      {"a chunked body is followed to its end",
       {"POST /c HTTP/1.1\r\nHost: app\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab\r\n\r\n0\r\n\r\n",
        "GET /n HTTP/1.1\r\nHost: app\r\n\r\n"},
       "POST http://app.test:8080/c HTTP/1.1\r\nHost: app\r\nTransfer-Encoding: chunked\r\n"
       "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n4\r\nab\r\n\r\n0\r\n\r\n"
       "GET http://app.test:8080/n HTTP/1.1\r\nHost: app\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
      {"a head without the Host line passes as it is",
       {"GET / HTTP/1.1\r\nhost: app\r\n\r\n"},
       "GET / HTTP/1.1\r\nhost: app\r\n\r\n"},
      {"after an upgrade the stream is opaque",
       {"GET /ws HTTP/1.1\r\nHost: app\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: app\r\n\r\n"},
       "GET http://app.test:8080/ws HTTP/1.1\r\nHost: app\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\nGET /x HTTP/1.1\r\nHost: app\r\n\r\n"},
      {"bytes that are no HTTP request pass as they are",
       {std::string("\x16\x03\x01\x00\x05hello\r\nHost: x\r\n\r\n", 22)},
       std::string("\x16\x03\x01\x00\x05hello\r\nHost: x\r\n\r\n", 22)},
  };
  for (const auto& c : cases) {
    // The absolute target is built from this authority, not from the Host header, which the cases
    // leave unchanged even when it differs.
    ForwardRewriter r("app.test:8080", auth);
    EXPECT_EQ(rewriteAll(r, c.chunks), c.expected) << c.name;
  }
  // The brackets come from the caller here, and without credentials no Proxy-Authorization line is
  // added.
  ForwardRewriter plain("[::1]:80", std::nullopt);
  EXPECT_EQ(rewriteAll(plain, {"GET / HTTP/1.1\r\nHost: x\r\n\r\n"}),
            "GET http://[::1]:80/ HTTP/1.1\r\nHost: x\r\n\r\n");
}

TEST(HttpAnswerReader, WaitsForTheWholeAnnouncedBody) {
  HttpAnswerReader r;
  // The head has no blank line yet, so the announced length cannot complete anything. Five body
  // bytes follow, then the other five make ten.
  EXPECT_FALSE(r.feed(asBytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n")));
  EXPECT_FALSE(r.feed(asBytes("\r\n12345")));
  EXPECT_TRUE(r.feed(asBytes("67890")));
  EXPECT_EQ(r.head(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");

  HttpAnswerReader chunked;
  // A full data chunk is not the end; the zero-size chunk is.
  EXPECT_FALSE(chunked.feed(asBytes("HTTP/1.1 401 X\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")));
  EXPECT_TRUE(chunked.feed(asBytes("0\r\n\r\n")));

  HttpAnswerReader endless;
  EXPECT_FALSE(endless.feed(asBytes(std::string(MAX_HTTP_HEAD + 1, 'x'))));
  // feed also returns false when it gives up on an oversized head, so failed is what tells that
  // from waiting for more.
  EXPECT_TRUE(endless.failed());
}

class RequestLog : public ::testing::Test {
 protected:
  std::vector<std::string> lines;
  size_t limit = 8192;
  // The callbacks use lines and limit through this, so both are declared first and outlive the
  // parser.
  QvBinaryDataParser parser{[this](const std::string& l) { lines.push_back(l); }, [this] { return limit; }};
};

std::string tlsRecord(size_t bodyLength) {
  // The five-byte TLS record header: type, two version bytes, then the body length with the high
  // byte first. A length of 512 gives 2 and 0.
  std::string r = {'\x16', '\x03', '\x03', static_cast<char>(bodyLength >> 8), static_cast<char>(bodyLength & 0xFF)};
  return r + std::string(bodyLength, 'T');
}

TEST_F(RequestLog, SkipsTlsRecordsAcrossChunksAndLogsPlainRequests) {
  const std::string record = tlsRecord(512);
  // The record is 517 bytes with its header, so 217 are still to be skipped after this chunk. The
  // second call uses them up, leaving a count of 0 for this pair of ids.
  parser.parseBinaryDataRequest(asBytes(record.substr(0, 300)), 0, 7);
  parser.parseBinaryDataRequest(asBytes(record.substr(300)), 0, 7);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(parser.getBytesToSkip(0, 7), 0u);

  // Two whole records, 8 and 9 bytes, share a chunk with plain text. Skipping must go on from
  // record to record and log just what follows.
  parser.parseBinaryDataRequest(asBytes(tlsRecord(3) + tlsRecord(4) + "GET / HTTP/1.1\r\n"), 1, 8);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[PARSING REQUEST][1][8] GET / HTTP/1.1\r\n");

  parser.parseBinaryDataRequest(asBytes("GET / HTTP/1.1\r\nProxy-Authorization: Basic c2VjcmV0\r\n\r\n"), 1, 8);
  EXPECT_EQ(lines[1],
            "[PARSING REQUEST][1][8] GET / HTTP/1.1\r\nProxy-Authorization: Basic i!$?l-htzulmcv-nkc\r\n\r\n");

  // 9000 bytes exceed the limit of 8192, so a notice with the limit replaces the data.
  parser.parseBinaryDataRequest(asBytes(std::string(9000, 'a')), 1, 8);
  EXPECT_EQ(lines[2], "[PARSING REQUEST][1][8] 8192+ data received. Skipping");

  // The response call takes the last two ids in the opposite order to the request call, yet both
  // log them as [1][8].
  parser.parseBinaryDataResponse(asBytes("HTTP/1.1 404 Not Found\r\n\r\n"), "app:80", 8, 1);
  // Without a status line this chunk adds no entry, so the count stays at four.
  parser.parseBinaryDataResponse(asBytes("<html>continuation"), "app:80", 8, 1);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "[PARSING RESPONSE (500chars)][1][8] HTTP/1.1 404 Not Found\r\n\r\n FROM app:80");
}

}  // namespace
}  // namespace qv
