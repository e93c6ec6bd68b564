// The dashboard's debug requests against scripted servers and a proxy on
// loopback, with the probes, the repeaters and the event sender stood in
// for: the records they answer, the local fetch directly and through the
// proxy with its fallback, the repeater fetch matched by uuid, and that
// every request answers once, within its limit, leaving nothing behind.

#include <gtest/gtest.h>

#include <chrono>

#include "../support/TestHttpServer.hpp"
#include "../support/TestProxy.hpp"
#include "dashboard/DebugRoutes.hpp"
#include "logging/QvLogger.hpp"
#include "logging/SecretText.hpp"
#include "net/ProxyTunnel.hpp"
#include "net/TlsClient.hpp"
#include "tunnel/TunnelFrame.hpp"

namespace qv::dashboard {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using test::answer;
using test::Reply;
using test::TestHttpServer;
using test::TestProxy;
namespace asio = boost::asio;

constexpr const char* PASSWORD = "pr0xy-Pa55";

struct RecordingEvents : DashboardEvents {
  std::vector<std::pair<std::string, ordered_json>> sent;
  void sendDashboardEvent(std::string name, ordered_json data) override {
    sent.emplace_back(std::move(name), std::move(data));
  }
};

struct Frame {
  uint32_t ref;
  uint16_t code;
  std::string payload;
};

std::vector<std::string> answerKeys(const ordered_json& record) {
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  return keys;
}

const std::vector<std::string> FETCHED_KEYS{"error_code", "error_message",    "requested_resolver",   "resolver",
                                            "time_taken", "response_headers", "response_http_status", "response"};

class DebugRoutesTest : public ::testing::Test, DebugProbes, RepeaterFrames {
 protected:
  DebugRoutesTest() {
    log.utcLogging = true;
    log.verboseLogging = true;
    log.sink = [this](int, std::string_view s) { output += std::string(s); };
  }

  void init() override { ++inits; }
  void debugConnectivityToQVWithoutProxy(Deadline d, ProbesDone done) override {
    probeCalls.push_back("withoutProxy");
    deadlines.push_back(d);
    done({{{"info", "probe 1"}}, {{"info", "probe 2"}}});
  }
  void debugConnectivityToQVWithProxy(const ProxyRecord& p, Deadline d, ProbesDone done) override {
    probeCalls.push_back("withProxy " + p.host + ":" + p.port.get<std::string>() + " " + p.password.value_or("-"));
    deadlines.push_back(d);
    done({{{"info", "probe 3"}}});
  }
  void connectToUserURL(const std::string& url, Deadline d, ProbesDone done) override {
    probeCalls.push_back("url " + url);
    deadlines.push_back(d);
    done({{{"info", "probe 7"}}});
  }
  void connectToUserURLWithProxy(const std::string& url, const ProxyRecord& p, Deadline d, ProbesDone done) override {
    probeCalls.push_back("url " + url + " via " + p.host);
    deadlines.push_back(d);
    done({{{"info", "probe 8"}}});
  }
  bool writeToConnectedRepeater(uint32_t ref, uint16_t code, std::string_view payload) override {
    frames.push_back({ref, code, std::string(payload)});
    return repeatersConnected;
  }
  // The process's ways out: direct, and through the test's proxy.
  struct FetchRoutes final : DebugFetchRoutes {
    explicit FetchRoutes(DebugRoutesTest& t) : t(t) {}
    void openDirect(asio::any_io_executor ex, const net::StreamTarget& target, asio::cancellation_slot slot,
                    net::OpenHandler done) override {
      net::directStreamOpener()(ex, target, slot, std::move(done));
    }
    void openRouted(asio::any_io_executor ex, const net::StreamTarget& target, asio::cancellation_slot slot,
                    net::OpenHandler done) override {
      net::proxyStreamOpener({"127.0.0.1", t.proxy.portText(), t.clientCredentials})(ex, target, slot, std::move(done));
    }
    bool proxyInstalled(net::Scheme) const override { return t.proxyInstalled; }
    asio::ssl::context& tlsContext(net::Scheme) override { return *t.tls; }
    DebugRoutesTest& t;
  };

  DebugRoutes& routes() {
    if (!routes_)
      routes_ = std::make_unique<DebugRoutes>(io, options, log, events, DebugRoutePeers{*this, *this, fetchRoutes});
    return *routes_;
  }

  // A request under way: its answer once it comes, and how often it came.
  struct Pending {
    std::shared_ptr<std::optional<RouteAnswer>> got = std::make_shared<std::optional<RouteAnswer>>();
    std::shared_ptr<int> calls = std::make_shared<int>(0);
  };
  Pending start(const std::string& method, const std::string& path, json body = nullptr,
                std::map<std::string, std::string> query = {}) {
    RouteRequest request{method, path, std::move(query), std::move(body)};
    Pending p;
    EXPECT_TRUE(routes().handle(request, [got = p.got, calls = p.calls](RouteAnswer a) {
      ++*calls;
      *got = std::move(a);
    }));
    started.push_back(p);
    return p;
  }
  std::optional<RouteAnswer> wait(const Pending& p) {
    EXPECT_TRUE(test::runUntil(io, [&] { return p.got->has_value(); }));
    return *p.got;
  }
  std::optional<RouteAnswer> call(const std::string& method, const std::string& path, json body = nullptr,
                                  std::map<std::string, std::string> query = {}) {
    return wait(start(method, path, std::move(body), std::move(query)));
  }
  // The uuid of the n-th URL-fetch frame sent.
  std::string sentUuid(size_t n = 0) { return ordered_json::parse(frames.at(n).payload)["uuid"]; }

  // Lets the loop run a while: nothing more may happen.
  void settle() {
    test::runUntil(
        io, [] { return false; }, 100ms);
    for (const auto& p : started) EXPECT_LE(*p.calls, 1);
  }

  ordered_json post(const std::string& path, json body) {
    auto a = call("POST", path, std::move(body));
    EXPECT_TRUE(a && a->status == 200 && !a->error);
    return a ? a->body : ordered_json();
  }

  std::string eventNames() const {
    std::string names;
    for (const auto& [name, data] : events.sent) names += name + " ";
    return names;
  }

  asio::io_context io;
  QvLogger log;
  std::string output;
  RecordingEvents events;
  DebugRouteOptions options;
  TestProxy proxy{io, [] {
                    TestProxy::Options o;
                    o.requireAuthorization = net::basicAuthorization(std::string("user:") + PASSWORD);
                    return o;
                  }()};
  std::shared_ptr<asio::ssl::context> tls = net::makeTlsClientContext("");
  bool proxyInstalled = false;
  bool repeatersConnected = true;
  int inits = 0;
  std::vector<std::string> probeCalls;
  std::vector<Deadline> deadlines;
  std::vector<Frame> frames;
  std::vector<Pending> started;
  std::string clientCredentials = std::string("user:") + PASSWORD;
  FetchRoutes fetchRoutes{*this};
  std::unique_ptr<DebugRoutes> routes_;
};

TEST_F(DebugRoutesTest, OnlyItsFourRoutesAreServed) {
  RouteReply ignore = [](RouteAnswer) {};
  EXPECT_FALSE(routes().handle({"POST", "/debug-connection", {}, nullptr}, ignore));
  EXPECT_FALSE(routes().handle({"GET", "/debug/vanilla-http-request", {}, nullptr}, ignore));
  EXPECT_FALSE(routes().handle({"GET", "/status", {}, nullptr}, ignore));
  EXPECT_FALSE(routes().handle({"GET", "/debug-url/", {}, nullptr}, ignore));
}

TEST_F(DebugRoutesTest, ProbeRoutesRunANewRunAndAnswerThatCallsRecordsByTheirDeadline) {
  const auto before = std::chrono::steady_clock::now();
  auto a = call("GET", "/debug-connection");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body.dump(), R"([{"info":"probe 1"},{"info":"probe 2"}])");

  a = call("GET", "/debug-connection", nullptr,
           {{"proxyHost", "p.test"}, {"proxyPort", "3128"}, {"proxyUser", "u"}, {"proxyPass", PASSWORD}});
  EXPECT_EQ(a->body.dump(), R"([{"info":"probe 3"}])");

  a = call("GET", "/debug-url", nullptr, {{"url", "a.test/x?q=1"}});
  EXPECT_EQ(a->body.dump(), R"([{"info":"probe 7"}])");
  a = call("GET", "/debug-url", nullptr, {{"url", "https://a.test"}, {"proxyHost", "p.test"}, {"proxyPort", "1"}});
  EXPECT_EQ(a->body.dump(), R"([{"info":"probe 8"}])");

  EXPECT_EQ(probeCalls, (std::vector<std::string>{"withoutProxy", std::string("withProxy p.test:3128 ") + PASSWORD,
                                                  "url http://a.test/x?q=1", "url https://a.test via p.test"}));
  EXPECT_EQ(inits, 4);
  // Each run ends by the request's own limit, below the dashboard's.
  for (auto d : deadlines) {
    EXPECT_GE(d, before + options.requestLimit);
    EXPECT_LE(d, std::chrono::steady_clock::now() + options.requestLimit);
  }

  // Without a URL nothing runs.
  for (auto query : std::vector<std::map<std::string, std::string>>{{}, {{"url", ""}}}) {
    a = call("GET", "/debug-url", nullptr, query);
    EXPECT_EQ(a->body.dump(), R"({"message":"Please provide a valid url"})");
  }
  EXPECT_EQ(inits, 4);
}

TEST_F(DebugRoutesTest, LocalFetchAnswersTheRecordWithItsMembersInOrder) {
  TestHttpServer server(io, [](const test::Request&) {
    return answer(201, "caf\xc3\xa9 \xff", "Content-Type: text/plain\r\nX-Dup: 1\r\nX-Dup: 2\r\n");
  });
  const auto record = post(
      "/debug/vanilla-http-request",
      {{"url", "127.0.0.1:" + std::to_string(server.port()) + "/page?q=1"}, {"debugConfig", {{"forceProxy", false}}}});
  EXPECT_EQ(answerKeys(record), FETCHED_KEYS) << record.dump();
  EXPECT_TRUE(record["error_code"].is_null());
  EXPECT_EQ(record["requested_resolver"], "binary");
  EXPECT_EQ(record["resolver"], "binary");
  EXPECT_TRUE(record["time_taken"].is_number_integer());
  EXPECT_EQ(record["response_http_status"], 201);
  EXPECT_EQ(record["response_headers"]["content-type"], "text/plain");
  EXPECT_EQ(record["response_headers"]["x-dup"], "1, 2");
  EXPECT_EQ(record["response"], "caf\xc3\xa9 \xef\xbf\xbd");  // a byte that is no UTF-8 becomes U+FFFD
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target(), "/page");  // fetched without its query string
  EXPECT_TRUE(events.sent.empty()) << eventNames();
  settle();
  EXPECT_EQ(routes().pending(), 0u);
}

TEST_F(DebugRoutesTest, LocalFetchFailuresAreReportedInTheRecordAndAsEvents) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::refusedPort(io)) + "/";
  struct Case {
    json body;
    std::string code;
    std::string message;  // a prefix
    bool event;
    bool timed;  // time_taken set
  };
  const std::vector<Case> cases{
      {{{"debugConfig", json::object()}}, "InvalidUrl", "Please give a valid HTTP(s) URL in `url`", false, false},
      {{{"url", "a.test"}}, "InvalidInput", "Please give a valid debug config in `debugConfig`", false, false},
      {json::array(), "InvalidInput", "Please give a valid debug config in `debugConfig`", false, false},
      {{{"url", "a.test"}, {"debugConfig", {{"forceProxy", true}}}},
       "ProxyNotAvailable",
       "Proxy not available",
       true,
       false},
      {{{"url", "http://exa mple.test/"}, {"debugConfig", json::object()}},
       "InvalidUrl",
       "Please give a valid HTTP(s) URL in `url`",
       true,
       false},
      {{{"url", "http://a.test%0d%0aX-Injected:%201/"}, {"debugConfig", json::object()}},
       "InvalidUrl",
       "Please give a valid HTTP(s) URL in `url`",
       true,
       false},
      {{{"url", refused}, {"debugConfig", json::object()}},
       "ECONNREFUSED",
       "connect ECONNREFUSED 127.0.0.1:",
       true,
       true},
  };
  for (const auto& c : cases) {
    events.sent.clear();
    const auto record = post("/debug/vanilla-http-request", c.body);
    EXPECT_EQ(record["error_code"], c.code) << c.body.dump();
    EXPECT_TRUE(record["error_message"].get<std::string>().starts_with(c.message)) << record.dump();
    EXPECT_EQ(record.contains("time_taken"), c.timed) << record.dump();
    EXPECT_FALSE(record.contains("response")) << record.dump();
    ASSERT_EQ(events.sent.size(), c.event ? 1u : 0u) << c.body.dump();
    if (c.event) {
      EXPECT_EQ(events.sent[0].first, "DEBUG_UTILITY");
      EXPECT_EQ(events.sent[0].second, record);
    }
  }
  // Nothing asked for the proxy went anywhere.
  EXPECT_TRUE(proxy.heads().empty());
}

TEST_F(DebugRoutesTest, ThroughTheProxyWhenAskedOrWhenTheDirectWayFailsOrIsSilent) {
  proxyInstalled = true;
  options.fetch.directIdleLimit = 200ms;
  // Answers nothing until the client gives up.
  TestHttpServer silent(io, [](const test::Request&) { return Reply{{}, true}; });
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::refusedPort(io)) + "/x?q=1";
  struct Case {
    std::string url;
    bool forceProxy;
    std::string requested;
  };
  const std::vector<Case> cases{
      {"http://a.test/x?q=1", true, "binary via proxy"},
      {refused, false, "binary"},
      {"http://127.0.0.1:" + std::to_string(silent.port()) + "/x", false, "binary"},
  };
  for (const auto& c : cases) {
    const size_t heads = proxy.heads().size();
    const auto record =
        post("/debug/vanilla-http-request", {{"url", c.url}, {"debugConfig", {{"forceProxy", c.forceProxy}}}});
    EXPECT_EQ(answerKeys(record), FETCHED_KEYS) << record.dump();
    EXPECT_EQ(record["requested_resolver"], c.requested);
    EXPECT_EQ(record["resolver"], "binary via proxy");
    EXPECT_EQ(record["response_http_status"], 200);
    EXPECT_EQ(record["response"], "forwarded");
    ASSERT_EQ(proxy.heads().size(), heads + 1) << c.url;
    // The proxy gets the whole address, still without the query string.
    EXPECT_TRUE(proxy.heads().back().starts_with("GET " + c.url.substr(0, c.url.find('?')) + " HTTP/1.1"))
        << proxy.heads().back();
  }
  EXPECT_EQ(silent.accepted(), 1);
  EXPECT_TRUE(events.sent.empty()) << eventNames();
  EXPECT_EQ(output.find(PASSWORD), std::string::npos);
}

TEST_F(DebugRoutesTest, ThroughTheProxyFailuresKeepItsCredentialsOut) {
  proxyInstalled = true;
  clientCredentials = std::string("user:") + PASSWORD + "-wrong";
  const auto record =
      post("/debug/vanilla-http-request", {{"url", "https://a.test/"}, {"debugConfig", {{"forceProxy", true}}}});
  EXPECT_FALSE(record["error_code"].is_null()) << record.dump();
  ASSERT_EQ(events.sent.size(), 1u);
  for (const std::string& text : {record.dump(), events.sent[0].second.dump(), output})
    EXPECT_EQ(text.find(PASSWORD), std::string::npos) << text;
}

TEST_F(DebugRoutesTest, LocalFetchAnswersByItsOwnLimit) {
  options.requestLimit = 300ms;
  TestHttpServer silent(io, [](const test::Request&) { return Reply{{}, true}; });
  const auto record = post("/debug/vanilla-http-request",
                           {{"url", "http://127.0.0.1:" + std::to_string(silent.port())}, {"debugConfig", true}});
  EXPECT_EQ(record["error_code"], "ETIMEDOUT");
  EXPECT_EQ(record["error_message"], "Request Timed Out");
  EXPECT_GE(record["time_taken"].get<long long>(), 250);
  settle();
  EXPECT_EQ(routes().pending(), 0u);
}

TEST_F(DebugRoutesTest, RepeaterFetchSendsTheUrlAndTakesOnlyTheAnswerWithItsUuid) {
  const std::string url = "http://user:url-secret@a.test/x?q=1";
  auto first = start("POST", "/debug/repeater-http-request", {{"url", url}, {"debugConfig", json::object()}});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].ref, 0u);
  EXPECT_EQ(frames[0].code, CODE_URL_FETCH);
  const auto sent = ordered_json::parse(frames[0].payload);
  EXPECT_EQ(answerKeys(sent), (std::vector<std::string>{"url", "uuid"}));
  EXPECT_EQ(sent["url"], url);  // the repeater gets the URL as given, query included
  const std::string uuid = sent["uuid"];
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_NE(output.find("Sending debug url proxy request for (http://" + std::string(SECRET_MASK) +
                        "@a.test/x?q=1) with uuid: " + uuid + "."),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("url-secret"), std::string::npos);

  auto second = start("POST", "/debug/repeater-http-request", {{"url", "a.test"}, {"debugConfig", json::object()}});
  EXPECT_EQ(ordered_json::parse(frames.at(1).payload)["url"], "http://a.test");
  EXPECT_NE(sentUuid(1), uuid);

  // Answers of other requests, and texts that are no such answer, are left alone.
  for (const auto& other : {ordered_json{{"uuid", "another"}}, ordered_json{{"uuid", 7}}, ordered_json::array({uuid}),
                            ordered_json("x"), ordered_json::object()})
    routes().onUrlFetchAnswer(other);
  settle();
  EXPECT_FALSE(first.got->has_value());
  EXPECT_FALSE(second.got->has_value());
  EXPECT_EQ(routes().pending(), 2u);

  routes().onUrlFetchAnswer(ordered_json::parse(R"({"response_http_status":200,"uuid":")" + sentUuid(1) +
                                                R"(","response":"ok","error_code":null})"));
  auto got = wait(second);
  EXPECT_EQ(got->body.dump(), R"({"success":true,"response_http_status":200,"response":"ok","error_code":null})");
  // A second repeater's answer with the same uuid finds nobody waiting.
  routes().onUrlFetchAnswer(ordered_json{{"uuid", sentUuid(1)}});
  settle();
  EXPECT_EQ(*second.calls, 1);
  EXPECT_FALSE(first.got->has_value());
  EXPECT_EQ(routes().pending(), 1u);

  // A repeater's record that says it failed goes out as the event too.
  routes().onUrlFetchAnswer(ordered_json::parse(R"({"uuid":")" + uuid + R"(","error_code":"ENOTFOUND"})"));
  got = wait(first);
  EXPECT_EQ(got->body.dump(), R"({"success":true,"error_code":"ENOTFOUND"})");
  ASSERT_EQ(events.sent.size(), 1u) << eventNames();
  EXPECT_EQ(events.sent[0].first, "DEBUG_UTILITY");
  EXPECT_EQ(events.sent[0].second, got->body);
  EXPECT_EQ(routes().pending(), 0u);
}

TEST_F(DebugRoutesTest, RepeaterFetchTimesOutAndLeavesNothingBehind) {
  options.repeaterWait = 100ms;
  const auto record = post("/debug/repeater-http-request", {{"url", "a.test"}, {"debugConfig", json::object()}});
  EXPECT_EQ(record.dump(),
            R"({"error_code":"TimedOutOnWsResp","error_message":"Timed out on waiting for response from Quorvane",)"
            R"("requested_resolver":"repeater"})");
  ASSERT_EQ(events.sent.size(), 1u);
  EXPECT_EQ(events.sent[0].first, "DEBUG_UTILITY");
  EXPECT_EQ(events.sent[0].second, record);
  EXPECT_EQ(routes().pending(), 0u);
  // Its answer arriving late is dropped.
  routes().onUrlFetchAnswer(ordered_json{{"uuid", sentUuid()}});
  settle();
  EXPECT_EQ(events.sent.size(), 1u);
}

TEST_F(DebugRoutesTest, RepeaterFetchWithoutConnectedRepeatersAnswersAtOnce) {
  repeatersConnected = false;
  options.repeaterWait = 100ms;
  const auto record = post("/debug/repeater-http-request", {{"url", "a.test"}, {"debugConfig", json::object()}});
  EXPECT_EQ(record["error_code"], "NoConnectedRepeaters");
  EXPECT_EQ(record["error_message"], "Connection to Quorvane is broken.");
  EXPECT_EQ(routes().pending(), 0u);
  settle();
  ASSERT_EQ(events.sent.size(), 1u);
  EXPECT_EQ(events.sent[0].first, "DEBUG_UTILITY");

  // And a body without what it needs is refused before anything is sent.
  frames.clear();
  const auto invalid = post("/debug/repeater-http-request", {{"url", "a.test"}});
  EXPECT_EQ(invalid["error_code"], "InvalidInput");
  EXPECT_EQ(invalid["requested_resolver"], "repeater");
  EXPECT_TRUE(frames.empty());
}

TEST_F(DebugRoutesTest, RepeaterFetchOfThisMachineIsFetchedLocally) {
  TestHttpServer server(io, [](const test::Request&) { return answer(200, "local"); });
  const auto record =
      post("/debug/repeater-http-request",
           {{"url", "localhost:" + std::to_string(server.port()) + "/p"}, {"debugConfig", json::object()}});
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(answerKeys(record), FETCHED_KEYS) << record.dump();
  EXPECT_EQ(record["requested_resolver"], "repeater");
  EXPECT_EQ(record["resolver"], "binary");
  EXPECT_EQ(record["response"], "local");
}

TEST_F(DebugRoutesTest, RepeaterAskingForPrivateDnsGetsTheLocalFetchInItsRecord) {
  proxyInstalled = true;
  auto p = start("POST", "/debug/repeater-http-request",
                 {{"url", "a.test/in?q=1"}, {"debugConfig", {{"forceProxy", true}}}});
  routes().onUrlFetchAnswer(ordered_json::parse(R"({"uuid":")" + sentUuid() + R"(","private_dns":true,"note":"n"})"));
  auto got = wait(p);
  EXPECT_EQ(answerKeys(got->body), (std::vector<std::string>{"success", "private_dns", "note", "resolver", "time_taken",
                                                             "response_headers", "response_http_status", "response"}))
      << got->body.dump();
  EXPECT_EQ(got->body["resolver"], "binary via proxy");
  EXPECT_EQ(got->body["response"], "forwarded");
  ASSERT_EQ(proxy.heads().size(), 1u);
  EXPECT_TRUE(proxy.heads()[0].starts_with("GET http://a.test/in HTTP/1.1")) << proxy.heads()[0];
  EXPECT_TRUE(events.sent.empty()) << eventNames();
}

TEST_F(DebugRoutesTest, StoppingEndsEveryWaitAndFetch) {
  TestHttpServer silent(io, [](const test::Request&) { return Reply{{}, true}; });
  start("POST", "/debug/repeater-http-request", {{"url", "a.test"}, {"debugConfig", json::object()}});
  start("POST", "/debug/vanilla-http-request",
        {{"url", "http://127.0.0.1:" + std::to_string(silent.port())}, {"debugConfig", json::object()}});
  test::runUntil(io, [&] { return silent.accepted() == 1; });
  EXPECT_EQ(routes().pending(), 2u);
  routes().stop();
  EXPECT_EQ(routes().pending(), 0u);
  settle();
  for (const auto& p : started) EXPECT_EQ(*p.calls, 0);
}

}  // namespace
}  // namespace qv::dashboard
