// The diagnostics' probes against scripted servers and proxies on loopback:
// what each records and prints for answers, refusals, failures, time-outs,
// deadlines and a TLS-inspecting proxy, and stopping them.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>

#include "../support/TestHttpServer.hpp"
#include "../support/TestProxy.hpp"
#include "../support/TestTlsSettings.hpp"
#include "debugutil/DebugProbes.hpp"
#include "logging/QvLogger.hpp"
#include "net/ProxyTunnel.hpp"
#include "net/TlsClient.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test::answer;
using test::Reply;
using test::TestHttpServer;
using test::TestProxy;
namespace asio = boost::asio;

// One distinctive text for all the tests, so that searching the printed lines and the records for
// it shows whether a password got out in clear.
constexpr const char* PASSWORD = "s3cret-Pa55";

// A peer that answers the first request and then keeps the connection open,
// whatever the client does.
class StubbornPeer {
 public:
  // Port 0 lets the system pick a free port. Just one connection is accepted, and its socket is a
  // member, so it stays open until the peer itself is destroyed. The handlers capture `this`, so
  // the peer must outlive every run of the loop that may call them.
  explicit StubbornPeer(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), socket_(io) {
    acceptor_.async_accept(socket_, [this](boost::system::error_code ec) {
      if (ec) return;
      asio::async_read_until(socket_, buffer_, "\r\n\r\n", [this](boost::system::error_code ec, size_t) {
        // A blocking write, so the temporary string lives until all of it is sent. The head has
        // neither a Content-Length nor "Connection: close": only the end of the connection could
        // tell the client that the answer is over, and that never comes.
        if (!ec) asio::write(socket_, asio::buffer(std::string("HTTP/1.1 200 OK\r\nX-Peer: stubborn\r\n\r\n")), ec);
      });
    });
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket socket_;
  asio::streambuf buffer_;
};

// Servers, proxies and probes share one loop on one thread, so nothing moves unless a test runs
// that loop. What the probes print is gathered in `lines`, and what they record comes back from
// `run`.
class DebugProbesTest : public ::testing::Test {
 protected:
  DebugProbesTest() {
    log.utcLogging = true;
    // Keeps only the message of each log line: the newline and everything up to the first " -- "
    // are cut, so "prefix -- Status:      200" is stored as "Status:      200". A line without the
    // separator is kept whole.
    log.sink = [this](int, std::string_view s) {
      std::string line(s);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      auto at = line.find(" -- ");
      lines.push_back(at == std::string::npos ? line : line.substr(at + 4));
    };
  }

  using Start = std::function<void(DebugProbes::Done)>;
  // Starts a probe, drives the loop until its callback has come, then drives it a little longer to
  // see that nothing follows. Every test that expects a result goes through here, so each of them
  // also checks for a single callback and closed connections.
  DebugRecords run(const Start& start) {
    std::optional<DebugRecords> got;
    int calls = 0;
    start([&](DebugRecords records) {
      ++calls;
      got = std::move(records);
    });
    // An EXPECT, since ASSERT cannot be used in a function that returns a value. If the callback
    // never comes, the empty records returned below make the caller's check of their number fail.
    EXPECT_TRUE(test::runUntil(io, [&] { return got.has_value(); }));
    // Nothing is left behind, and nothing calls back twice.
    test::runUntil(
        io, [] { return false; }, 50ms);
    EXPECT_EQ(calls, 1);
    // Checked after the extra 50 ms, which gives closing sockets time to finish on the loop.
    EXPECT_EQ(probes.liveConnections(), 0u);
    return got.value_or(DebugRecords{});
  }

  static ProbeEndpoint local(unsigned short port) { return {"127.0.0.1", std::to_string(port)}; }
  // The endpoint is passed twice: first as the peer to connect to, then as the target the request
  // is about. They are the same here because no proxy stands between; the proxy test gives two
  // different ones. The last member holds the credentials for a proxy, so it is empty.
  static PlainProbe plainTo(const ProbeEndpoint& e, const std::string& path = "/local-debug/http") {
    return PlainProbe{false, e, e, path, hostPortText(e), std::nullopt};
  }
  // Matches a whole message, including the padding between label and value.
  bool printed(const std::string& text) const { return std::find(lines.begin(), lines.end(), text) != lines.end(); }
  // Serves two purposes: it shows what was printed when a check fails, and it is the text searched
  // for the password.
  std::string allLines() const {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
  }

  // The order of these members matters. The report is built on the log, and the probes on the
  // loop, the report and the TLS settings, so each comes after what it is built from. Destruction
  // runs the other way, which leaves the loop until last.
  asio::io_context io;
  QvLogger log;
  std::vector<std::string> lines;
  DebugReport report{log};
  // Trusts the test CA, as the process trusts NODE_EXTRA_CA_CERTS.
  std::shared_ptr<asio::ssl::context> trusting =
      net::makeTlsClientContext(test::readText(test::testCertificates().caPem));
  // No extra CA is given, so the test CA is unknown to this context and a certificate it signed
  // fails verification.
  std::shared_ptr<asio::ssl::context> untrusting = net::makeTlsClientContext("");
  // Tests assign `tls.context` to change what later probes trust; both sets of probes below share
  // this one object.
  test::TestTlsSettings tls{trusting};
  DebugProbes probes{io, 5s, report, tls};
  // Differs from `probes` only in its idle limit. Tests that wait for a time-out use this one;
  // with 5 s, the other leaves room for a normal answer on a slow machine.
  DebugProbes quick{io, 200ms, report, tls};
};

// The body is 3 MiB, far more than one read brings in, so the probe has to go on reading after it
// has recorded the head. The body itself does not appear in the record, only its length in the
// headers.
TEST_F(DebugProbesTest, PlainProbeRecordsTheAnswerAndReadsItsBodyToTheEnd) {
  const std::string body(3 * 1024 * 1024, 'x');
  TestHttpServer server(io, [&](const test::Request&) {
    return answer(200, body,
                  "Content-Type: text/plain\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Dup: 1\r\nX-Dup: 2\r\n");
  });
  // The empty third argument means no deadline, leaving only the idle limit to end the probe.
  auto records = run([&](auto done) { probes.plain({"info", "desc"}, plainTo(local(server.port())), {}, done); });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["info"], "info");
  EXPECT_EQ(records[0]["debugMessage"], "desc");
  const auto& status = records[0]["status"];
  EXPECT_EQ(status["statusCode"], 200);
  EXPECT_EQ(status["headers"]["content-type"], "text/plain");
  // Repeated headers are folded in two ways: cookies become an array, since a cookie may itself
  // contain a comma, and other names are joined with ", ". Names are in lower case here, unlike in
  // the records of the tunnel and raw socket probes, which keep the sender's spelling.
  EXPECT_EQ(status["headers"]["set-cookie"], ordered_json::array({"a=1", "b=2"}));
  EXPECT_EQ(status["headers"]["x-dup"], "1, 2");
  EXPECT_EQ(status["headers"]["content-length"], std::to_string(body.size()));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target(), "/local-debug/http");
  EXPECT_EQ(server.requests()[0][boost::beast::http::field::host], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_TRUE(printed("Status:      200")) << allLines();
}

TEST_F(DebugProbesTest, PlainProbeThroughAProxySendsTheWholeAddressAndCredentialsToItOnly) {
  TestProxy proxy(io);
  // The client has no need to resolve this name: it connects to the first endpoint of the probe,
  // the proxy on loopback, and only names the target in its request.
  const ProbeEndpoint target{"example.test", "80"};
  PlainProbe p{false,
               {"127.0.0.1", proxy.portText()},
               target,
               "http://example.test:80/local-debug/http",
               "example.test:80",
               std::string("user:") + PASSWORD};
  auto records = run([&](auto done) { probes.plain({"info", "desc"}, p, {}, done); });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"]["statusCode"], 200);
  ASSERT_EQ(proxy.heads().size(), 1u);
  // The whole head is compared, so an added, missing or reordered header shows up. A request
  // through a proxy carries the full URL in its first line, and "Connection: close" makes the end
  // of the answer end the connection.
  EXPECT_EQ(proxy.heads()[0],
            "GET http://example.test:80/local-debug/http HTTP/1.1\r\nHost: example.test:80\r\n"
            "Proxy-Authorization: " +
                net::basicAuthorization(std::string("user:") + PASSWORD) + "\r\nConnection: close\r\n\r\n");
  // The credentials travel to the proxy in base64 only; neither the log nor the records below may
  // hold the password in clear.
  EXPECT_EQ(allLines().find(PASSWORD), std::string::npos);
  EXPECT_EQ(ordered_json(records).dump().find(PASSWORD), std::string::npos);
}

TEST_F(DebugProbesTest, FailuresBecomeRecords) {
  // A port that refuses connections, so the failure comes from the connect itself and no request
  // is ever written.
  const auto refused = test::refusedPort(io);
  auto records = run([&](auto done) { probes.plain({"i", "d"}, plainTo(local(refused)), {}, done); });
  ASSERT_EQ(records.size(), 1u);
  // The error is a JSON object kept as text inside a string, which is why it is compared as a
  // string and its member order counts. The number is the negated Linux value of ECONNREFUSED,
  // 111.
  EXPECT_EQ(records[0]["status"]["error"], R"({"errno":-111,"code":"ECONNREFUSED","syscall":"connect",)"
                                           R"("address":"127.0.0.1","port":)" +
                                               std::to_string(refused) + "}");
  EXPECT_TRUE(printed("Error:       " + records[0]["status"]["error"].get<std::string>())) << allLines();

  // A name that could change what the request says is never sent.
  TestHttpServer server(io, [](const test::Request&) { return answer(200, ""); });
  auto bad = plainTo(local(server.port()));
  // Only the target is changed; the peer is still the working server. Put into the Host line as it
  // is, this name would end that line and begin a header of its own.
  bad.target.host = "evil\r\nX-Injected: 1";
  records = run([&](auto done) { probes.plain({"i", "d"}, bad, {}, done); });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0]["status"]["error"].get<std::string>().find("ERR_INVALID_HOST"), std::string::npos);
  // The server would have accepted a connection, so zero shows that the name is checked before
  // connecting, not merely before sending.
  EXPECT_EQ(server.accepted(), 0);

  // A peer that is no HTTP server.
  TestHttpServer garbage(io, [](const test::Request&) { return Reply{{{0ms, "SSH-2.0-nonsense\r\n\r\n"}}, false}; });
  records = run([&](auto done) { probes.plain({"i", "d"}, plainTo(local(garbage.port())), {}, done); });
  ASSERT_EQ(records.size(), 1u);
  // The reply does not begin like an HTTP status line, so the connection works but parsing fails,
  // and the parser's code becomes the error.
  EXPECT_NE(records[0]["status"]["error"].get<std::string>().find("HPE_INVALID_CONSTANT"), std::string::npos);
}

TEST_F(DebugProbesTest, IdleLimitAndDeadline) {
  // Takes the request but sends nothing and keeps the connection open, so only a time limit can
  // end a probe against it.
  TestHttpServer silent(io, [](const test::Request&) { return Reply{{}, true}; });
  const ordered_json timedOut = {{"error", "Request Timed Out"}};
  // The abort is recorded as JSON text with a code, the time-out above as a plain sentence; the
  // two forms must not be mixed up.
  const ordered_json hangUp = {{"error", R"({"code":"ECONNRESET"})"}};

  // A request that times out is aborted, and the abort is recorded as well.
  auto records = run([&](auto done) { quick.plain({"i", "d"}, plainTo(local(silent.port())), {}, done); });
  // The order is fixed: first the time-out, then the connection reset that the probe's own abort
  // causes.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["status"], timedOut);
  EXPECT_EQ(records[1]["status"], hangUp);

  // Once the answer has begun, only the time-out is added.
  TestHttpServer stalling(io, [](const test::Request&) {
    // Announces ten bytes and sends three, so the head is complete but the body never is. The
    // status is therefore recorded as soon as the head is in, and the reset that followed the
    // time-out above does not appear.
    return Reply{{{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}}, true};
  });
  records = run([&](auto done) { quick.plain({"i", "d"}, plainTo(local(stalling.port())), {}, done); });
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["status"]["statusCode"], 200);
  EXPECT_EQ(records[1]["status"], timedOut);

  // A deadline ends a probe before its idle limit would.
  const auto began = std::chrono::steady_clock::now();
  records = run([&](auto done) {
    probes.plain({"i", "d"}, plainTo(local(silent.port())), std::chrono::steady_clock::now() + 150ms, done);
  });
  // The deadline is 150 ms away and the idle limit 5 s. Anything under 4 s shows that the deadline
  // ended the probe, with ample slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["status"], timedOut);

  // A probe whose deadline has passed sends nothing.
  const int accepted = silent.accepted();
  // The deadline lies 1 ms in the past. Just one time-out is recorded, without the reset of an
  // aborted request, because no request was begun.
  records = run([&](auto done) {
    probes.connectAndTls({"i", "d"}, {{local(silent.port()), std::nullopt}, {"localhost", "443"}, "/"},
                         std::chrono::steady_clock::now() - 1ms, done);
  });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], timedOut);
  // The count is the one taken before the probe, so not even a connection was opened.
  EXPECT_EQ(silent.accepted(), accepted);
}

TEST_F(DebugProbesTest, HttpsProbeChecksTheCertificateAsUsual) {
  auto serverTls = test::testServerTls();
  TestHttpServer server(
      io, [](const test::Request&) { return answer(204, ""); }, serverTls.get());
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* name;
    std::string host;
    bool trust;
    std::string expected;  // statusCode, or the code of the error
  };
  const Case cases[] = {
      {"trusted, named", "localhost", true, "204"},
      {"trusted, another name", "127.0.0.1", true, "ERR_TLS_CERT_ALTNAME_INVALID"},
      {"untrusted", "localhost", false, "UNABLE_TO_"},
  };
  for (const auto& c : cases) {
    // Switched between probes, never during one: `run` returns only after the previous probe has
    // ended.
    tls.context = c.trust ? trusting : untrusting;
    const ProbeEndpoint e{c.host, port};
    PlainProbe p{true, e, e, "/local-debug/https", hostPortText(e), std::nullopt};
    auto records = run([&](auto done) { probes.plain({"i", "d"}, p, {}, done); });
    ASSERT_EQ(records.size(), 1u) << c.name;
    const auto& status = records[0]["status"];
    // Both outcomes are compared with the same expected text. If a case that should fail got an
    // answer instead, "204" would be compared with its error code and the test would fail here.
    if (status.contains("statusCode")) {
      EXPECT_EQ(std::to_string(status["statusCode"].get<int>()), c.expected) << c.name;
    } else {
      EXPECT_NE(status["error"].get<std::string>().find(c.expected), std::string::npos) << c.name << status.dump();
    }
  }
}

// Two stages are recorded in one record: the tunnel under "proxyStatus", and the request made over
// TLS inside it at the top level. The second half keeps the tunnel working and lets only the
// certificate check fail.
TEST_F(DebugProbesTest, ConnectAndTlsThroughAProxy) {
  auto serverTls = test::testServerTls();
  TestHttpServer server(
      io, [](const test::Request&) { return answer(200, "secure"); }, serverTls.get());
  const std::string port = std::to_string(server.port());
  TestProxy proxy(io);
  const ProbeProxy via{{"127.0.0.1", proxy.portText()}, std::string("user:") + PASSWORD};

  auto records = run([&](auto done) {
    probes.connectAndTls({"i", "d"}, {via, {"localhost", port}, "/local-debug/https"}, {}, done);
  });
  ASSERT_EQ(records.size(), 1u);
  const auto& status = records[0]["status"];
  EXPECT_EQ(status["statusCode"], 200);
  // "secure" is six bytes long. The header name keeps the server's spelling, where the plain probe
  // would have written it in small letters.
  EXPECT_EQ(status["headers"]["Content-Length"], "6");
  EXPECT_EQ(status["proxyStatus"]["debugMessage"], "CONNECT to proxy");
  EXPECT_EQ(status["proxyStatus"]["statusCode"], 200);
  // The credentials belong to the CONNECT, which the proxy reads; what follows in the tunnel is
  // encrypted for the server.
  EXPECT_EQ(proxy.heads()[0],
            "CONNECT localhost:" + port + " HTTP/1.1\r\nHost: localhost:" + port +
                "\r\nProxy-Authorization: " + net::basicAuthorization(std::string("user:") + PASSWORD) + "\r\n\r\n");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target(), "/local-debug/https");
  EXPECT_TRUE(printed("Debug Info:  Connected to proxy")) << allLines();

  // The certificate must name the host: the standard check, not a look for
  // its name somewhere in the target's text.
  records = run([&](auto done) {
    probes.connectAndTls({"i", "d"}, {via, {"127.0.0.1", port}, "/local-debug/https"}, {}, done);
  });
  ASSERT_EQ(records.size(), 1u);
  auto error = ordered_json::parse(records[0]["status"]["error"].get<std::string>());
  EXPECT_EQ(error["code"], "ERR_TLS_CERT_ALTNAME_INVALID");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The rest of the subject may follow without being pinned.
  EXPECT_EQ(error["reason"].get<std::string>().rfind(
                "Hostname/IP doesn't match certificate's altnames\nhost: '127.0.0.1:" + port +
                    "'\ncert: subject /CN=localhost",
                0),
            0u)
      << error.dump();
  // The failure came after the tunnel was set up, so the proxy's stage is still reported next to
  // the error.
  EXPECT_EQ(records[0]["status"]["proxyStatus"]["debugMessage"], "CONNECT to proxy");
  EXPECT_EQ(allLines().find(PASSWORD), std::string::npos);
}

TEST_F(DebugProbesTest, ConnectAndTlsReportsARefusedTunnelWithoutSpeakingTls) {
  test::TestProxyOptions strict;
  // The probe below sends no credentials, so the proxy refuses it whatever value is demanded here.
  strict.requireAuthorization = "Basic nobody";
  TestProxy proxy(io, strict);
  auto records = run([&](auto done) {
    probes.connectAndTls({"i", "d"}, {{{"127.0.0.1", proxy.portText()}, std::nullopt}, {"localhost", "443"}, "/"}, {},
                         done);
  });
  ASSERT_EQ(records.size(), 1u);
  const auto& status = records[0]["status"];
  // The refusal appears twice: as text in "error", because the probe as a whole failed, and as a
  // number under "proxyStatus". The headers are the proxy's own, since no server was reached, and
  // with a single record there is no TLS failure on top.
  EXPECT_EQ(status["error"], "407");
  EXPECT_EQ(status["headers"]["Proxy-Authenticate"], "Basic realm=\"test\"");
  EXPECT_EQ(status["proxyStatus"]["statusCode"], 407);
  EXPECT_TRUE(printed("Status:      407")) << allLines();
}

TEST_F(DebugProbesTest, TlsInspectingProxyIsReportedAndLookedPast) {
  // A server whose chain ends in a self-signed root the client does not
  // trust, as a TLS-inspecting proxy presents it.
  const auto& certs = test::testCertificates();
  const std::string chain = certs.dir + "/chain.pem";
  // The server's certificate must come first and its issuer after it, the order OpenSSL requires
  // of a chain file. The stream is a temporary, closed at the end of this statement, so the file
  // is complete when it is loaded below.
  std::ofstream(chain) << test::readText(certs.serverPem) << test::readText(certs.caPem);
  asio::ssl::context inspecting(asio::ssl::context::tls_server);
  inspecting.use_certificate_chain_file(chain);
  inspecting.use_private_key_file(certs.serverKey, asio::ssl::context::pem);
  TestHttpServer server(
      io, [](const test::Request&) { return answer(200, "seen"); }, &inspecting);
  TestProxy proxy(io);
  // With the root sent along but not trusted, verification ends in "self-signed certificate in
  // chain". The earlier untrusted case has another code, and only the one here is taken as the
  // sign of an inspecting proxy.
  tls.context = untrusting;

  auto records = run([&](auto done) {
    probes.connectAndTls({"info", "desc"},
                         {{{"127.0.0.1", proxy.portText()}, std::nullopt},
                          {"localhost", std::to_string(server.port())},
                          "/local-debug/https"},
                         {}, done);
  });
  // The first record holds the failed check; the second comes from another attempt that goes on in
  // spite of the certificate. Its "(MITM)" labels keep the two apart, so a status of 200 is not
  // mistaken for a verified connection.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["status"]["error"], "SELF_SIGNED_CERT_IN_CHAIN");
  EXPECT_EQ(records[0]["status"]["proxyStatus"]["debugMessage"], "CONNECT to proxy");
  EXPECT_EQ(records[1]["info"], "info (MITM)");
  EXPECT_EQ(records[1]["debugMessage"], "desc (MITM)");
  EXPECT_EQ(records[1]["status"]["statusCode"], 200);
  EXPECT_TRUE(printed("Debug Info:  Looks like its an MITM proxy")) << allLines();
  EXPECT_TRUE(printed("Test Info:   info (MITM)")) << allLines();
}

TEST_F(DebugProbesTest, RawSocketProbes) {
  TestHttpServer server(io, [](const test::Request&) { return answer(200, "plain"); });
  const ProbeEndpoint target = local(server.port());
  const std::string auth = net::basicAuthorization(std::string("user:") + PASSWORD);
  test::TestProxyOptions withAuth;
  // The proxy demands exactly the header value that the probe should build from the same user and
  // password, so a wrong encoding would end in a 407.
  withAuth.requireAuthorization = auth;
  TestProxy proxy(io, withAuth);
  const ProbeProxy via{{"127.0.0.1", proxy.portText()}, std::string("user:") + PASSWORD};

  // TCP connect: CONNECT, then the GET through the tunnel.
  auto records = run([&](auto done) { probes.tcpConnect({"i", "d"}, {via, target, "/local-debug/http"}, {}, done); });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"]["statusCode"], 200);
  EXPECT_EQ(records[0]["status"]["headers"]["Content-Length"], "5");
  EXPECT_EQ(records[0]["status"]["proxyStatus"]["debugMessage"], "CONNECT request to proxy");
  // One proxy serves all the probes of this test, so the latest request is the last in its list.
  EXPECT_EQ(proxy.heads().back(), "CONNECT " + hostPortText(target) + " HTTP/1.1\r\nHost: " + hostPortText(target) +
                                      "\r\nProxy-Authorization: " + auth + "\r\n\r\n");
  EXPECT_EQ(server.requests().back().target(), "/local-debug/http");

  // Refused: the status as the error, the proxy as far as it went.
  records = run([&](auto done) {
    // The same proxy without credentials. Compared with the run above, the stage's text stays at
    // "socket connect to proxy", since the CONNECT was not granted.
    probes.tcpConnect({"i", "d"}, {{via.endpoint, std::nullopt}, target, "/local-debug/http"}, {}, done);
  });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"]["error"], "407");
  EXPECT_EQ(records[0]["status"]["proxyStatus"]["debugMessage"], "socket connect to proxy");

  // Direct write: the GET in the proxy's form; any status is the answer.
  records = run([&](auto done) { probes.directWrite({"i", "d"}, {via, target, "/local-debug/http"}, {}, done); });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"]["statusCode"], 200);
  EXPECT_EQ(records[0]["status"]["proxyStatus"]["debugMessage"], "connect to proxy");
  // There is no tunnel here: the proxy gets an ordinary GET with the full URL and fetches the page
  // itself. Unlike the plain probe, this one sends no "Connection: close", so when the connection
  // ends is up to the peer.
  EXPECT_EQ(proxy.heads().back(), "GET http://" + hostPortText(target) + "/local-debug/http HTTP/1.1\r\nHost: " +
                                      hostPortText(target) + "\r\nProxy-Authorization: " + auth + "\r\n\r\n");
  EXPECT_EQ(allLines().find(PASSWORD), std::string::npos);

  // A peer that keeps the socket open after its answer holds the probe until
  // the idle limit, which adds a time-out.
  StubbornPeer stubborn(io);
  // The stubborn peer stands in the proxy's place and answers by itself, so the target is never
  // contacted. The short idle limit keeps the wait to about 200 ms.
  records = run([&](auto done) {
    quick.directWrite({"i", "d"}, {{{"127.0.0.1", stubborn.port()}, std::nullopt}, target, "/"}, {}, done);
  });
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["status"]["headers"]["X-Peer"], "stubborn");
  // The time-out is wrapped as JSON text with a code here, whereas the plain probe records the
  // bare sentence.
  EXPECT_EQ(records[1]["status"], ordered_json({{"error", R"({"code":"Request Timed Out"})"}}));
}

TEST_F(DebugProbesTest, StoppedProbesEndWithoutCallingBack) {
  TestHttpServer silent(io, [](const test::Request&) { return Reply{{}, true}; });
  bool called = false;
  // Uses the probes with the 5 s limit, so that a time-out does not call back before they are
  // stopped.
  probes.plain({"i", "d"}, plainTo(local(silent.port())), {}, [&](DebugRecords) { called = true; });
  // The silent server plays the proxy and never answers the CONNECT, so port 1 of the target is
  // never tried.
  probes.tcpConnect({"i", "d"}, {{local(silent.port()), std::nullopt}, local(1), "/"}, {},
                    [&](DebugRecords) { called = true; });
  // Waits until both connections are accepted and counted as live, so that stopping meets probes
  // in the middle of their work and not ones that have yet to connect.
  ASSERT_TRUE(test::runUntil(io, [&] { return silent.accepted() == 2 && probes.liveConnections() == 2; }));
  probes.stopAll();
  // The loop has to run again before the count is zero, since cancelled operations report back
  // through it.
  EXPECT_TRUE(test::runUntil(io, [&] { return probes.liveConnections() == 0; }));
  // The condition never holds, so this simply runs the loop for 50 ms more, in which a late
  // callback would show itself.
  test::runUntil(
      io, [] { return false; }, 50ms);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace qv
