// The process's own requests through the user's proxy: CONNECT tunnels for
// https, the forward-proxy form for plain http, refusals, the PAC-chosen
// route, the direct retry of event posts, the proxy step and the extra
// certificate authorities.

#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>

#include "../support/TestHttpServer.hpp"
#include "../support/TestProxy.hpp"
#include "TestContext.hpp"
#include "config/CommandLineProcessor.hpp"
#include "logging/QvRequests.hpp"
#include "logging/RequestErrors.hpp"
#include "net/ProxyTunnel.hpp"
#include "netenv/PacRoute.hpp"
#include "netenv/QvProxySetup.hpp"

namespace qv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test::answer;
using test::TestHttpServer;
using test::TestProxy;

class ProxyRoutingTest : public ::testing::Test {
 protected:
  ProxyRoutingTest() {
    t.ctx.requests = &requests;
    t.ctx.proxySetup = &proxySetup;
    t.log.verboseLogging = true;
    requests.reportEvent = [this](ordered_json e) { events.push_back(std::move(e)); };
  }

  // Installs the route through an upstream proxy on 127.0.0.1 (after taking
  // down any route of an earlier case).
  void routeThrough(const std::string& port, std::optional<std::string> user = std::nullopt,
                    std::optional<std::string> password = std::nullopt) {
    proxySetup.resetRouting();
    bool done = false;
    proxySetup.setup(ProxyRecord{ProxyRecord::Type::HostPort, "127.0.0.1", port, user, password}, [&] { done = true; });
    ASSERT_TRUE(done);
  }

  void trustTestAuthority() {
    requests.tlsContext().add_certificate_authority(asio::buffer(test::readText(test::testCertificates().caPem)));
  }

  RequestOutcome get(const std::string& url) {
    std::optional<RequestOutcome> out;
    requests.request("GET", url, {}, std::nullopt, ordered_json::object(),
                     [&](RequestOutcome o) { out = std::move(o); });
    EXPECT_TRUE(test::runUntil(t.io, [&] { return out.has_value(); }));
    return out.value_or(RequestOutcome{});
  }

  TextOutcome plainGet(const std::string& host, const std::string& port, const std::string& path) {
    std::optional<TextOutcome> out;
    requests.httpRequest(PlainRequestOptions{"GET", host, port, path, {}, {}},
                         [&](TextOutcome o) { out = std::move(o); });
    EXPECT_TRUE(test::runUntil(t.io, [&] { return out.has_value(); }));
    return out.value_or(TextOutcome{});
  }

  std::string refused() { return std::to_string(test::refusedPort(t.io)); }

  test::TestContext t;
  QvRequests requests{t.io, t.analytics, t.cmd.commandConfigs, t.log};
  QvProxySetup proxySetup{t.ctx, requests};
  std::vector<ordered_json> events;
};

// Proxies that behave in one particular way.
TestProxy::Options answering(std::string connectAnswer, std::string afterAnswer = {}) {
  TestProxy::Options o;
  o.connectAnswer = std::move(connectAnswer);
  o.afterAnswer = std::move(afterAnswer);
  return o;
}
TestProxy::Options requiring(std::string authorization) {
  TestProxy::Options o;
  o.requireAuthorization = std::move(authorization);
  return o;
}
TestProxy::Options silent() {
  TestProxy::Options o;
  o.closeWithoutAnswer = true;
  return o;
}

// A TLS server for "localhost" that answers every request with JSON.
struct SecureServer {
  explicit SecureServer(asio::io_context& io)
      : tls(test::testServerTls()),
        server(
            io, [](const test::Request&) { return answer(200, R"({"secure":true})"); }, tls.get()) {}
  std::string url() const { return server.url("/x", "localhost"); }
  std::string port() const { return std::to_string(server.port()); }
  std::unique_ptr<asio::ssl::context> tls;
  TestHttpServer server;
};

TEST_F(ProxyRoutingTest, HttpsGoesThroughAConnectTunnel) {
  SecureServer secure(t.io);
  trustTestAuthority();
  struct Case {
    const char* name;
    std::optional<std::string> user, password;
    std::string authorization;
  } cases[] = {
      {"without credentials", std::nullopt, std::nullopt, ""},
      {"with credentials", "user", "p@ss:word", "Proxy-Authorization: Basic dXNlcjpwQHNzOndvcmQ=\r\n"},
      // Both are needed: a user name alone sends nothing.
      {"user name only", "user", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestProxy proxy(t.io);
    routeThrough(proxy.portText(), c.user, c.password);
    EXPECT_TRUE(requests.proxyMonkeyPatched.https && requests.proxyMonkeyPatched.http);

    auto out = get(secure.url());
    ASSERT_TRUE(out.ok()) << out.error->message();
    EXPECT_EQ(out.value->body["secure"], true);
    ASSERT_EQ(proxy.heads().size(), 1u);
    EXPECT_EQ(proxy.heads()[0], "CONNECT localhost:" + secure.port() + " HTTP/1.1\r\nHost: localhost:" + secure.port() +
                                    "\r\nConnection: close\r\n" + c.authorization + "\r\n");
    // The credentials are the proxy's alone.
    const auto& seen = secure.server.requests().back();
    EXPECT_EQ(seen.find("Proxy-Authorization"), seen.end());
  }
  EXPECT_NE(t.joined().find("Setting up proxy connection to 127.0.0.1:"), std::string::npos);
  EXPECT_NE(t.joined().find("Proxy is configured"), std::string::npos);
  EXPECT_EQ(t.joined().find("p@ss"), std::string::npos);
}

TEST_F(ProxyRoutingTest, PlainHttpUsesTheForwardProxyForm) {
  TestProxy proxy(t.io);
  routeThrough(proxy.portText(), "user", "p@ss:word");
  auto out = plainGet("target.example", "8080", "/p?q=1");
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(*out.value, "forwarded");
  ASSERT_EQ(proxy.heads().size(), 1u);
  const auto& head = proxy.heads()[0];
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET http://target.example:8080/p?q=1 HTTP/1.1");
  EXPECT_NE(head.find("\r\nHost: target.example:8080\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nProxy-Authorization: Basic dXNlcjpwQHNzOndvcmQ=\r\n"), std::string::npos);

  // The port of plain http is left out of the address.
  plainGet("target.example", "80", "/");
  EXPECT_EQ(proxy.heads()[1].substr(0, proxy.heads()[1].find("\r\n")), "GET http://target.example/ HTTP/1.1");
}

TEST_F(ProxyRoutingTest, ProxyThatRefusesOrCannotBeReachedFailsTheRequest) {
  SecureServer secure(t.io);
  trustTestAuthority();
  struct Case {
    const char* name;
    std::optional<TestProxy::Options> proxy;  // none: nothing listens
    std::string code;
    std::string text;      // after "The proxy 127.0.0.1:<port> " / "Could not connect to the proxy 127.0.0.1:<port>"
    int answerStatus = 0;  // the proxy's refusal, for those who take it as the answer
  } cases[] = {
      {"407", requiring("Basic b3RoZXI6b3RoZXI="), "ERR_PROXY_TUNNEL",
       " refused the tunnel to localhost:" + secure.port() + ": 407 Proxy Authentication Required", 407},
      {"403", answering("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"), "ERR_PROXY_TUNNEL",
       " refused the tunnel to localhost:" + secure.port() + ": 403 Forbidden", 403},
      {"403 with an error page",
       answering("HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: 23\r\n\r\n"
                 "<html>Forbidden</html>\n"),
       "ERR_PROXY_TUNNEL", " refused the tunnel to localhost:" + secure.port() + ": 403 Forbidden", 403},
      {"no answer", silent(), "ERR_PROXY_TUNNEL", " closed the connection without answering"},
      {"not HTTP", answering("SSH-2.0-OpenSSH\r\n\r\n"), "ERR_PROXY_TUNNEL",
       " gave no HTTP answer to the CONNECT request"},
      {"unreachable", std::nullopt, "ECONNREFUSED", ": Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TestProxy> proxy;
    std::string port;
    if (c.proxy) {
      proxy.emplace(t.io, *c.proxy);
      port = proxy->portText();
    } else {
      port = refused();
    }
    routeThrough(port, "user", "s3cret");
    events.clear();
    auto out = get(secure.url());
    ASSERT_FALSE(out.ok());
    const auto* error = out.errorAs<ConnectionError>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), c.code);
    std::string lead = c.proxy ? "The proxy 127.0.0.1:" : "Could not connect to the proxy 127.0.0.1:";
    EXPECT_EQ(error->message(), lead + port + c.text);
    EXPECT_EQ(error->answerStatus, c.answerStatus);
    EXPECT_EQ(error->metadata["xhrErrorType"], "error");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["sub_type"], "http_request");
    EXPECT_EQ(events[0].dump().find("s3cret"), std::string::npos);
  }
  EXPECT_EQ(secure.server.accepted(), 0);
}

TEST_F(ProxyRoutingTest, ProxyThatNeverAnswersTimesOutAndIsLetGo) {
  // Takes the CONNECT request and says nothing.
  TestHttpServer mute(t.io, [](const test::Request&) { return test::Reply{{}, true}; });
  routeThrough(std::to_string(mute.port()));
  std::optional<RequestOutcome> out;
  RequestOptions options;
  options.timeout = 150ms;
  requests.request("GET", "https://localhost:1/x", options, std::nullopt, ordered_json::object(),
                   [&](RequestOutcome o) { out = std::move(o); });
  ASSERT_TRUE(test::runUntil(t.io, [&] { return out.has_value(); }));
  EXPECT_TRUE(out->errorAs<HTTPTimeoutError>());
  ASSERT_EQ(mute.requests().size(), 1u);
  EXPECT_EQ(mute.requests()[0].method(), boost::beast::http::verb::connect);
  EXPECT_TRUE(test::runUntil(t.io, [&] { return mute.closedByClient() == 1; })) << "the proxy connection is closed";
}

// Opens a tunnel with the primitive the WebSocket connections use.
struct Opened {
  bool called = false;
  boost::system::error_code ec;
  std::optional<asio::ip::tcp::socket> socket;
  std::string failure;
};

Opened openTunnel(asio::io_context& io, const net::ProxyServer& proxy, const std::string& host,
                  const std::string& port) {
  Opened o;
  net::openProxyTunnel(io.get_executor(), proxy, host, port, {},
                       [&](boost::system::error_code ec, net::OpenedStream s) {
                         o.called = true;
                         o.ec = ec;
                         o.failure = s.failure;
                         if (!ec) o.socket.emplace(std::move(s.socket));
                       });
  EXPECT_FALSE(o.called) << "the handler never runs before the call returns";
  EXPECT_TRUE(test::runUntil(io, [&] { return o.called; }));
  return o;
}

TEST_F(ProxyRoutingTest, BytesBehindTheProxyAnswerStayInTheTunnel) {
  TestHttpServer target(t.io, [](const test::Request&) { return answer(200, "through"); });
  const std::string early = "SSH-2.0-early\r\n";
  for (const char* connectAnswer :
       {"HTTP/1.1 200 Connection established\r\n\r\n", "HTTP/1.1 200 OK\r\nVia: test\r\nX-Long: " /* + padding */}) {
    std::string answerText = connectAnswer;
    if (answerText.back() == ' ') answerText += std::string(6000, 'v') + "\r\n\r\n";  // over one read's worth
    SCOPED_TRACE(answerText.substr(0, 20));
    TestProxy proxy(t.io, answering(answerText, early));
    auto o = openTunnel(t.io, net::ProxyServer{"127.0.0.1", proxy.portText(), std::nullopt}, "127.0.0.1",
                        std::to_string(target.port()));
    ASSERT_FALSE(o.ec) << o.failure;
    std::string got(early.size(), '\0');
    asio::read(*o.socket, asio::buffer(got));
    EXPECT_EQ(got, early);
    // And the tunnel carries the rest both ways.
    asio::write(*o.socket, asio::buffer(std::string("GET /t HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string rest;
    bool closed = false;
    std::array<char, 512> buf{};
    std::function<void()> readMore = [&] {
      o.socket->async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
        rest.append(buf.data(), n);
        if (ec) {
          closed = true;
        } else {
          readMore();
        }
      });
    };
    readMore();
    ASSERT_TRUE(test::runUntil(t.io, [&] { return closed; }));
    EXPECT_NE(rest.find("through"), std::string::npos);
  }
}

TEST_F(ProxyRoutingTest, OnlyValidHostNamesReachARequestLine) {
  TestProxy proxy(t.io);
  net::ProxyServer server{"127.0.0.1", proxy.portText(), "u:p"};
  const std::vector<std::string> invalid{"example.com\r\nX-Injected: 1",
                                         "exa mple.com",
                                         "fe80::1%\r\nX: y",
                                         "",
                                         "host/path",
                                         "[::1]",
                                         "example.com:443",
                                         "a..b",
                                         std::string(64, 'a'),
                                         "\x01host"};
  for (const auto& host : invalid) {
    SCOPED_TRACE(testing::PrintToString(host));
    auto o = openTunnel(t.io, server, host, "443");
    EXPECT_EQ(o.ec, net::ProxyErrc::invalidTarget);
    EXPECT_EQ(o.failure.find('\r'), std::string::npos);
    // Nor in the forward-proxy form.
    bool called = false;
    boost::system::error_code ec;
    net::openForwardProxy(t.io.get_executor(), server, net::StreamTarget{host, "80", net::Scheme::Http, ""}, {},
                          [&](boost::system::error_code e, net::OpenedStream) { called = true, ec = e; });
    ASSERT_TRUE(test::runUntil(t.io, [&] { return called; }));
    EXPECT_EQ(ec, net::ProxyErrc::invalidTarget);
  }
  for (const char* port : {"0", "65536", "44 3", "443\r\n", ""}) {
    EXPECT_EQ(openTunnel(t.io, server, "example.com", port).ec, net::ProxyErrc::invalidTarget) << port;
  }
  EXPECT_EQ(proxy.accepted(), 0) << "nothing was sent";

  for (const char* host : {"localhost", "a-b_c.example.", "127.0.0.1", "::1", "2001:db8::1", "xn--bcher-kva.example"}) {
    EXPECT_TRUE(net::isValidTargetHost(host)) << host;
  }
  EXPECT_EQ(net::connectRequestText("::1", "443", std::nullopt),
            "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(net::connectRequestText("repeater.example", "80", std::string("u:p")),
            "CONNECT repeater.example:80 HTTP/1.1\r\nHost: repeater.example:80\r\nConnection: close\r\n"
            "Proxy-Authorization: Basic dTpw\r\n\r\n");
}

TEST(PacEntries, EveryEntryInOrder) {
  struct Case {
    const char* answer;
    std::vector<std::string> kinds, hosts, ports;
  } cases[] = {
      {"PROXY p1:8080; DIRECT", {"PROXY", "DIRECT"}, {"p1", ""}, {"8080", "80"}},
      {" ; proxy p1 ;; SOCKS s; SOCKS4 s4:9; HTTPS h",
       {"PROXY", "SOCKS", "SOCKS4", "HTTPS"},
       {"p1", "s", "s4", "h"},
       {"80", "1080", "9", "443"}},
      {"PROXY [::1]:3128", {"PROXY"}, {"::1"}, {"3128"}},
      // Without blanks after the semicolons.
      {"PROXY p1:8080;DIRECT", {"PROXY", "DIRECT"}, {"p1", ""}, {"8080", "80"}},
      {"SOCKS5 s:1;PROXY p1:2;HTTPS h:3;DIRECT",
       {"SOCKS5", "PROXY", "HTTPS", "DIRECT"},
       {"s", "p1", "h", ""},
       {"1", "2", "3", "80"}},
      {"", {"DIRECT"}, {""}, {"80"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto entries = parsePacEntries(c.answer);
    ASSERT_EQ(entries.size(), c.kinds.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].kind, c.kinds[i]);
      EXPECT_EQ(entries[i].host, c.hosts[i]);
      if (c.kinds[i] != "DIRECT") {
        EXPECT_EQ(entries[i].port, c.ports[i]);
      }
    }
  }
}

class PacRoutingTest : public ProxyRoutingTest {
 protected:
  PacRoutingTest() {
    char tpl[] = "/tmp/qv-pac-XXXXXX";
    dir = ::mkdtemp(tpl);
    path = dir + "/proxy.pac";
    t.cmd.commandConfigs.pacFile = path;
    t.repeaterConfig.qvHost = "local.quorvane.com";
  }
  ~PacRoutingTest() override { std::filesystem::remove_all(dir); }

  // The script answers `answer` for localhost and DIRECT for anything else;
  // it finds the host in the address with `split`.
  void writePac(const std::string& answerText) {
    std::ofstream(path) << "function FindProxyForURL(url, host) {\n"
                           "  if (url === '') return 'DIRECT';\n"
                           "  var where = split(url, '/')[2];\n"
                           "  if (host === 'localhost' && where.indexOf('localhost:') === 0) return '"
                        << answerText << "';\n  return 'DIRECT';\n}\n";
  }

  void install() {
    bool done = false;
    proxySetup.setup(ProxyRecord{ProxyRecord::Type::PacFile, "", nullptr, {}, {}}, [&] { done = true; });
    ASSERT_TRUE(test::runUntil(t.io, [&] { return done || t.exitCode.has_value(); }));
    ASSERT_TRUE(done) << t.joined();
  }

  std::string dir, path;
};

TEST_F(PacRoutingTest, TriesTheAnswersEntriesInOrder) {
  SecureServer secure(t.io);
  TestHttpServer plain(t.io, [](const test::Request&) { return answer(200, R"({"plain":true})"); });
  trustTestAuthority();
  TestProxy proxy(t.io);
  TestProxy refusing(t.io, requiring("Basic b3RoZXI6b3RoZXI="));
  const std::string down = refused();
  writePac("DIRECT");
  install();
  EXPECT_NE(t.joined().find("[Pac Resolver] Request to local.quorvane.com will be routed through DIRECT"),
            std::string::npos);

  // The file is read again for every request.
  struct Case {
    const char* name;
    std::string answer;
    bool secure;
    int proxyHeads;  // requests the proxy saw afterwards
    std::optional<std::string> failure;
  } cases[] = {
      {"a proxy after one that is down", "PROXY 127.0.0.1:" + down + "; PROXY 127.0.0.1:" + proxy.portText(), true, 1,
       std::nullopt},
      {"DIRECT after a proxy that is down", "PROXY 127.0.0.1:" + down + "; DIRECT", true, 0, std::nullopt},
      {"plain http through the proxy", "PROXY 127.0.0.1:" + proxy.portText(), false, 1, std::nullopt},
      {"HTTPS proxies are passed over", "HTTPS 127.0.0.1:" + proxy.portText() + "; DIRECT", true, 0, std::nullopt},
      {"SOCKS5", "SOCKS5 127.0.0.1:" + proxy.portText(), true, 0, std::nullopt},
      // A proxy that answers was reached: its refusal is the outcome.
      {"a proxy that refuses the tunnel, before DIRECT", "PROXY 127.0.0.1:" + refusing.portText() + "; DIRECT", true, 0,
       "The proxy 127.0.0.1:" + refusing.portText() + " refused the tunnel to localhost:" + secure.port() +
           ": 407 Proxy Authentication Required"},
      {"none connects", "PROXY 127.0.0.1:" + down + "; SOCKS 127.0.0.1:" + down, true, 0,
       "Failed to establish a socket connection to proxies: [\"PROXY 127.0.0.1:" + down +
           "\",\"SOCKS 127.0.0.1:" + down + "\"]"},
      // A lone surrogate is no UTF-8: the failure still tells the entries.
      {"none connects, one of them no UTF-8", "PROXY 127.0.0.1:" + down + ";PROXY \\uD800bad:" + down, true, 0,
       "Failed to establish a socket connection to proxies: [\"PROXY 127.0.0.1:" + down +
           "\",\"PROXY \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
           "bad:" +
           down + "\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writePac(c.answer);
    size_t headsBefore = proxy.heads().size();
    if (c.secure) {
      auto out = get(secure.url());
      if (c.failure) {
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error->message(), *c.failure);
        EXPECT_EQ(out.error->code(), "ERR_PROXY_TUNNEL");
        continue;
      }
      ASSERT_TRUE(out.ok()) << out.error->message();
    } else {
      auto out = plainGet("localhost", std::to_string(plain.port()), "/p");
      ASSERT_TRUE(out.ok()) << out.error->message();
      EXPECT_EQ(*out.value, "forwarded");
    }
    EXPECT_EQ(proxy.heads().size() - headsBefore, static_cast<size_t>(c.proxyHeads));
  }
  EXPECT_EQ(proxy.heads()[0].substr(0, proxy.heads()[0].find("\r\n")),
            "CONNECT localhost:" + secure.port() + " HTTP/1.1");
  EXPECT_EQ(proxy.heads()[1].substr(0, proxy.heads()[1].find("\r\n")),
            "GET http://localhost:" + std::to_string(plain.port()) + "/p HTTP/1.1");
  EXPECT_EQ(proxy.socksTargets(), std::vector<std::string>{"localhost:" + secure.port()});
}

TEST_F(PacRoutingTest, TunnelsFollowThePacFileToo) {
  TestHttpServer target(t.io, [](const test::Request&) { return answer(200, "ws"); });
  TestProxy proxy(t.io);
  writePac("PROXY 127.0.0.1:" + proxy.portText());
  install();
  // A plain ws connection still goes through a tunnel.
  bool called = false;
  boost::system::error_code ec;
  std::string where = "localhost:" + std::to_string(target.port());
  requests.openTunnel(
      t.io.get_executor(),
      net::StreamTarget{"localhost", std::to_string(target.port()), net::Scheme::Http, "ws://" + where + "/"}, {},
      [&](boost::system::error_code e, net::OpenedStream) { called = true, ec = e; });
  ASSERT_TRUE(test::runUntil(t.io, [&] { return called; }));
  EXPECT_FALSE(ec) << ec.message();
  ASSERT_EQ(proxy.heads().size(), 1u);
  EXPECT_EQ(proxy.heads()[0].substr(0, proxy.heads()[0].find("\r\n")), "CONNECT " + where + " HTTP/1.1");
}

TEST_F(PacRoutingTest, PacFileThatCannotAnswerForTheServiceEndsTheStart) {
  std::ofstream(path) << "function FindProxyForURL(url, host) { throw new Error('no way'); }";
  bool done = false;
  proxySetup.setup(ProxyRecord{ProxyRecord::Type::PacFile, "", nullptr, {}, {}}, [&] { done = true; });
  ASSERT_TRUE(test::runUntil(t.io, [&] { return t.exitCode.has_value(); }));
  EXPECT_FALSE(done);
  EXPECT_NE(t.joined().find("[Pac Resolver] Error in resolving proxy via PAC for local.quorvane.com: Error: no way"),
            std::string::npos)
      << t.joined();
  EXPECT_FALSE(requests.proxyMonkeyPatched.https);
}

TEST_F(ProxyRoutingTest, EventPostsRetryDirectlyWhenTheProxyFails) {
  TestHttpServer events(t.io, [](const test::Request&) { return answer(200, ""); });
  routeThrough(refused());
  std::optional<AnswerOutcome> out;
  requests.sendRequestWithVanillaFallback(
      false,
      PlainRequestOptions{"POST", "127.0.0.1", std::to_string(events.port()), "/send_event_internal", {}, 3000ms},
      ordered_json{{"event", 1}}, [&](AnswerOutcome o) { out = std::move(o); });
  ASSERT_TRUE(test::runUntil(t.io, [&] { return out.has_value(); }));
  ASSERT_TRUE(out->ok()) << out->error->message();
  ASSERT_EQ(events.requests().size(), 1u);
  EXPECT_EQ(events.requests()[0].target(), "/send_event_internal");

  // Without the route the same failure is not retried: a reset puts direct
  // connections back.
  proxySetup.resetRouting();
  EXPECT_FALSE(requests.proxyMonkeyPatched.http || requests.proxyMonkeyPatched.https);
  auto text = plainGet("127.0.0.1", std::to_string(events.port()), "/direct");
  ASSERT_TRUE(text.ok()) << text.error->message();
  EXPECT_EQ(events.requests().back().target(), "/direct");
}

// Diagnostics that only say whether the route was in place when they ran.
class RecordedDiagnostics : public StartupDiagnosticsStep {
 public:
  RecordedDiagnostics(std::vector<std::string>& order, const QvRequests& requests)
      : order_(order), requests_(requests) {}
  void runDiagnostics(Done rest) override {
    order_.push_back(std::string("diagnostics, routed: ") + (requests_.proxyMonkeyPatched.https ? "yes" : "no"));
    rest();
  }

 private:
  std::vector<std::string>& order_;
  const QvRequests& requests_;
};

TEST_F(ProxyRoutingTest, ProxyStepInstallsTheRouteOrMovesTheLocalProxy) {
  TestProxy proxy(t.io);
  auto& configs = t.cmd.commandConfigs;
  const ProxyRecord local{ProxyRecord::Type::LocalProxy, "local.corp", "8080", std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    bool setUpProxy;
    bool debug;
    bool routed;
  } cases[] = {
      {"upstream and local proxy", true, false, true},
      {"local proxy only", false, false, false},
      {"with diagnostics first", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxySetup.resetRouting();
    t.switches.setUpProxy = c.setUpProxy;
    configs.proxy = c.setUpProxy ? std::optional<ProxyRecord>(ProxyRecord{ProxyRecord::Type::HostPort, "127.0.0.1",
                                                                          proxy.portText(), std::nullopt, std::nullopt})
                                 : std::nullopt;
    configs.localProxy = local;
    configs.debugUtil = c.debug;
    configs.debugURL = c.debug ? std::optional<std::string>("http://x") : std::nullopt;
    std::vector<std::string> order;
    RecordedDiagnostics diagnostics(order, requests);
    commandline::proxyStep(t.ctx, proxySetup, diagnostics, [&] { order.push_back("next"); });
    std::vector<std::string> want{"next"};
    if (c.debug) want.insert(want.begin(), "diagnostics, routed: no");
    EXPECT_EQ(order, want);
    EXPECT_EQ(requests.proxyMonkeyPatched.https, c.routed);
    ASSERT_TRUE(configs.proxy);
    EXPECT_EQ(configs.proxy->host, "local.corp");
    EXPECT_FALSE(configs.localProxy);
  }
  // The route kept the upstream proxy.
  SecureServer secure(t.io);
  trustTestAuthority();
  ASSERT_TRUE(get(secure.url()).ok());
  EXPECT_EQ(proxy.heads().size(), 1u);
}

TEST(ProxySetup, RecordWithoutHostAndPortEndsTheStart) {
  const ProxyRecord local{ProxyRecord::Type::LocalProxy, "local.corp", "8080", std::nullopt, std::nullopt};
  for (auto record : {std::optional<ProxyRecord>(),
                      std::optional<ProxyRecord>(ProxyRecord{ProxyRecord::Type::HostPort, "h", "", {}, {}}),
                      std::optional<ProxyRecord>(ProxyRecord{ProxyRecord::Type::HostPort, "", "3128", {}, {}}),
                      std::optional<ProxyRecord>(ProxyRecord{ProxyRecord::Type::HostPort, "h", 0, {}, {}}),
                      std::optional<ProxyRecord>(local)}) {
    test::TestContext t;
    QvRequests requests{t.io, t.analytics, t.cmd.commandConfigs, t.log};
    QvProxySetup proxySetup{t.ctx, requests};
    bool next = false;
    proxySetup.setup(record, [&] { next = true; });
    ASSERT_TRUE(test::runUntil(t.io, [&] { return t.exitCode.has_value(); }));
    EXPECT_FALSE(next);
    EXPECT_EQ(*t.exitCode, 2);
    EXPECT_NE(t.joined().find("Invalid value for proxy params."), std::string::npos);
    EXPECT_FALSE(requests.proxyMonkeyPatched.https);
  }
}

TEST_F(ProxyRoutingTest, ServerCertificatesAreVerifiedThroughTheTunnel) {
  SecureServer secure(t.io);
  TestProxy proxy(t.io);
  routeThrough(proxy.portText());
  auto out = get(secure.url());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(isCertificateFailure(*out.error)) << out.error->code();
  EXPECT_EQ(certificateFailureMessage(t.settings, true),
            "Looks like you have SSL inspection enabled. You can either bypass *.quorvane.com or disable SSL "
            "inspection entirely for Quorvane local to connect.\n Please contact your enterprise network administrator "
            "for more details. If the issue persists, please contact our support team.\n Alternatively, you can pass "
            "root CA certificates to binary using the flags --use-ca-certificate <.pem file> for win and "
            "--use-system-installed-ca for mac/linux");
  const net::StreamTarget target{"h", "443", net::Scheme::Https, "https://h/"};
  const std::pair<boost::system::error_code, const char*> others[] = {
      {make_error_code(boost::asio::error::connection_refused), "ECONNREFUSED"},
      {make_error_code(net::ProxyErrc::tunnelRefused), "ERR_PROXY_TUNNEL"},
      {boost::system::error_code(1, boost::asio::error::get_ssl_category()), "EPROTO"}};
  for (const auto& [ec, code] : others) {
    net::HttpFailure failure;
    failure.ec = ec;
    if (ec.category() == net::proxyCategory()) failure.detail = "refused by the proxy";
    const auto error = ConnectionError::from(failure, target);
    EXPECT_EQ(error.code(), code);
    EXPECT_FALSE(isCertificateFailure(error)) << code;
  }
  net::HttpFailure unverified;
  unverified.ec = make_error_code(boost::asio::error::connection_reset);
  unverified.certificateError = X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
  const auto error = ConnectionError::from(unverified, target);
  EXPECT_EQ(error.code(), "UNABLE_TO_VERIFY_LEAF_SIGNATURE");
  EXPECT_TRUE(isCertificateFailure(error));

  // The system bundles count only with "--use-system-installed-ca".
  const std::vector<std::string> bundles{"/nonexistent/bundle.pem", test::testCertificates().caPem};
  proxySetup.addSystemCA(bundles);
  EXPECT_TRUE(proxySetup.caAll().empty());
  EXPECT_FALSE(get(secure.url()).ok());

  t.cmd.commandConfigs.useSystemCA = true;
  proxySetup.addSystemCA(bundles);
  EXPECT_EQ(proxySetup.caAll().size(), 1u);
  EXPECT_NE(t.joined().find("Adding Root Certificates to Local Binary"), std::string::npos);
  out = get(secure.url());
  ASSERT_TRUE(out.ok()) << out.error->message();
}

TEST_F(ProxyRoutingTest, ExtraAuthorityFileIsTrustedThroughTheTunnel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The file is read once per process, so the check runs in a process of its own.
  EXPECT_EXIT(
      {
        ::setenv("NODE_EXTRA_CA_CERTS", test::testCertificates().caPem.c_str(), 1);
        SecureServer secure(t.io);
        TestProxy proxy(t.io);
        routeThrough(proxy.portText());
        auto out = get(secure.url());
        std::exit(out.ok() && proxy.heads().size() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv
