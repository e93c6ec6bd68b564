// A whole diagnostics run and the grouped operations the dashboard calls:
// which probes run in which order, the records kept in `result`, the report's
// first and last lines, and a deadline across a group of probes.

#include <gtest/gtest.h>

#include <chrono>

#include "../support/TestHttpServer.hpp"
#include "../support/TestProxy.hpp"
#include "../support/TestTlsSettings.hpp"
#include "debugutil/QvDebugUtility.hpp"
#include "logging/QvLogger.hpp"
#include "net/TlsClient.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test::answer;
using test::TestHttpServer;
using test::TestProxy;
namespace asio = boost::asio;

class DebugUtilityTest : public ::testing::Test {
 protected:
  DebugUtilityTest() {
    settings.webHost = "www.quorvane.test";
    log.utcLogging = true;
    log.sink = [this](int, std::string_view s) {
      std::string line(s);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      auto at = line.find(" -- ");
      lines.push_back(at == std::string::npos ? line : line.substr(at + 4));
    };
    repeaterConfig.qvHost = "127.0.0.1:" + std::to_string(service.port());
  }

  ProxyRecord hostPort(const TestProxy& proxy, std::optional<std::string> user = {},
                       std::optional<std::string> password = {}) {
    ProxyRecord r;
    r.type = ProxyRecord::Type::HostPort;
    r.host = "127.0.0.1";
    r.port = proxy.portText();
    r.username = std::move(user);
    r.password = std::move(password);
    return r;
  }

  void runStart() {
    int calls = 0;
    lines.clear();
    utility.start([&] { ++calls; });
    ASSERT_TRUE(test::runUntil(io, [&] { return calls > 0; }));
    test::runUntil(
        io, [] { return false; }, 30ms);
    EXPECT_EQ(calls, 1);
  }

  std::vector<std::string> infos() const {
    std::vector<std::string> out;
    for (const auto& r : utility.resultValues()) out.push_back(r["info"]);
    return out;
  }

  asio::io_context io;
  Settings settings;
  RepeaterConfig repeaterConfig;
  CommandConfigs commandConfigs;
  QvLogger log;
  std::vector<std::string> lines;
  TestHttpServer service{io, [](const test::Request&) { return answer(200, "ok"); }};
  test::TestTlsSettings tls{net::makeTlsClientContext("")};
  QvDebugUtility utility{io, {settings, repeaterConfig, commandConfigs}, log, tls};
};

TEST_F(DebugUtilityTest, RunWithoutProxyProbesTheServiceAndTheUrlOnly) {
  const std::string at = "127.0.0.1:" + std::to_string(service.port());
  commandConfigs.debugURL = "http://user:pa55word@" + at + "/page?x=1";
  runStart();
  const auto& result = utility.result();
  ASSERT_EQ(result.size(), 3u) << result.dump(1);
  for (const char* key : {"0", "1", "2"}) EXPECT_TRUE(result.contains(key)) << key;
  EXPECT_EQ(infos(), (std::vector<std::string>{"Connecting to www.quorvane.test over HTTP - without proxy",
                                               "Connecting to www.quorvane.test over HTTPS - without proxy",
                                               "Connecting to debugURL - without proxy"}));
  // The service host's own port is kept: no ":80" after it.
  EXPECT_EQ(result["0"]["debugMessage"], "Accessing http://" + at + "/local-debug/http");
  EXPECT_EQ(result["0"]["status"]["statusCode"], 200);
  // TLS to a plain HTTP server fails as a record, and the run goes on.
  EXPECT_TRUE(result["1"]["status"].contains("error"));
  EXPECT_EQ(result["2"]["debugMessage"], "Accessing http://i!$?l-htzulmcv-nkc@" + at + "/page?x=1");
  EXPECT_EQ(result["2"]["status"]["statusCode"], 200);

  ASSERT_GE(service.requests().size(), 2u);
  EXPECT_EQ(service.requests().front().target(), "/local-debug/http");
  EXPECT_EQ(service.requests().back().target(), "/page?x=1");
  EXPECT_EQ(service.requests().back()[boost::beast::http::field::host], at);
  EXPECT_EQ(service.requests().back()[boost::beast::http::field::authorization], "");

  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Quorvane Local Debug Utility");
  EXPECT_EQ(lines[1], "Found debug url: http://i!$?l-htzulmcv-nkc@" + at + "/page?x=1");
  EXPECT_EQ(lines.back(), std::string(49, '*'));
  for (const auto& l : lines) EXPECT_EQ(l.find("pa55word"), std::string::npos) << l;

  utility.init();
  EXPECT_TRUE(utility.result().empty());
}

TEST_F(DebugUtilityTest, ProbesThroughTheProxyRunInOrder) {
  TestProxy proxy(io);
  const std::string at = "127.0.0.1:" + std::to_string(service.port());
  const std::string proxyAt = "127.0.0.1:" + proxy.portText();
  commandConfigs.proxy = hostPort(proxy, "user", "pa55word");
  struct Case {
    std::string url;
    std::vector<std::string> infos;
    std::vector<std::string> proxied;  // request lines the proxy saw, in order
  };
  const std::string viaQv = "Connecting to www.quorvane.test over ";
  const Case cases[] = {
      {"http://" + at + "/page",
       {viaQv + "HTTP - without proxy", viaQv + "HTTPS - without proxy", viaQv + "HTTP - via proxyHost, proxyPort",
        viaQv + "HTTPS - via proxyHost, proxyPort", viaQv + "HTTP - via proxyHost, proxyPort - mode: TCP connect",
        viaQv + "HTTP - via proxyHost, proxyPort - mode: direct socket write", "Connecting to debugURL - without proxy",
        "Connecting to debugURL - via proxyHost, proxyPort",
        "Accessing debugURL via proxyHost, proxyPort - mode: TCP connect",
        "Accessing debugURL via proxyHost, proxyPort - mode: direct socket write"},
       {"GET http://" + at + "/local-debug/http", "CONNECT " + at, "CONNECT " + at,
        "GET http://" + at + "/local-debug/http", "GET http://" + at + "/page", "CONNECT " + at,
        "GET http://" + at + "/page"}},
      // An https: URL goes through the proxy as CONNECT and TLS only, on 443
      // when it names no port.
      {"https://localhost/x",
       {viaQv + "HTTP - without proxy", viaQv + "HTTPS - without proxy", viaQv + "HTTP - via proxyHost, proxyPort",
        viaQv + "HTTPS - via proxyHost, proxyPort", viaQv + "HTTP - via proxyHost, proxyPort - mode: TCP connect",
        viaQv + "HTTP - via proxyHost, proxyPort - mode: direct socket write", "Connecting to debugURL - without proxy",
        "Connecting to debugURL - via proxyHost, proxyPort"},
       {"GET http://" + at + "/local-debug/http", "CONNECT " + at, "CONNECT " + at,
        "GET http://" + at + "/local-debug/http", "CONNECT localhost:443"}},
  };
  for (const auto& c : cases) {
    const size_t before = proxy.heads().size();
    commandConfigs.debugURL = c.url;
    runStart();
    EXPECT_EQ(infos(), c.infos) << c.url;
    std::vector<std::string> proxied;
    for (size_t i = before; i < proxy.heads().size(); ++i) {
      const auto& head = proxy.heads()[i];
      proxied.push_back(head.substr(0, head.find(" HTTP/1.1")));
    }
    EXPECT_EQ(proxied, c.proxied) << c.url;
    const auto result = utility.resultValues();
    EXPECT_EQ(result[2]["debugMessage"], "Accessing http://" + at + "/local-debug/http via " + proxyAt);
    for (const auto& l : lines) EXPECT_EQ(l.find("pa55word"), std::string::npos) << l;
    EXPECT_EQ(result.dump().find("pa55word"), std::string::npos);
  }

  // A PAC file is no proxy to probe through.
  commandConfigs.proxy = ProxyRecord{ProxyRecord::Type::PacFile, "", nullptr, std::nullopt, std::nullopt};
  commandConfigs.debugURL = "http://" + at + "/page";
  runStart();
  EXPECT_EQ(utility.result().size(), 3u);

  // A local proxy carries the URL's probes, and names itself so.
  commandConfigs.localProxy = hostPort(proxy);
  commandConfigs.localProxy->type = ProxyRecord::Type::LocalProxy;
  runStart();
  const auto all = infos();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 2, all.end()),
            (std::vector<std::string>{
                "Connecting to debugURL - without proxy", "Connecting to debugURL - via localProxyHost, localProxyPort",
                "Accessing debugURL via localProxyHost, localProxyPort - mode: TCP connect",
                "Accessing debugURL via localProxyHost, localProxyPort - mode: direct socket write"}));
}

TEST_F(DebugUtilityTest, ADeadlineBoundsAGroupOfProbes) {
  // A "proxy" that accepts and never answers; the probes' idle limit is 30 s.
  TestHttpServer silent(io, [](const test::Request&) { return test::Reply{{}, true}; });
  ProxyRecord r;
  r.host = "127.0.0.1";
  r.port = std::to_string(silent.port());
  utility.init();
  std::optional<DebugRecords> got;
  const auto began = std::chrono::steady_clock::now();
  utility.debugConnectivityToQVWithProxy(r, began + 300ms, [&](DebugRecords records) { got = std::move(records); });
  ASSERT_TRUE(test::runUntil(
      io, [&] { return got.has_value(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  // Each of the four probes ended in a time-out, the first with its abort.
  ASSERT_EQ(got->size(), 5u);
  for (size_t i : {0u, 2u, 3u, 4u}) EXPECT_NE((*got)[i]["status"].dump().find("Request Timed Out"), std::string::npos);
  EXPECT_EQ(utility.resultValues(), ordered_json(*got));
  EXPECT_EQ((*got)[4]["info"],
            "Connecting to www.quorvane.test over HTTP - via proxyHost, proxyPort - mode: direct socket write");
}

}  // namespace
}  // namespace qv
