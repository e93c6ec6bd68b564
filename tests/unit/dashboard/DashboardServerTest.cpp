// The dashboard server's error handler and time-out as a route group sees
// them: an error it answers, an exception it throws, an answer that never
// comes, and the events each one sends.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "../logging/TestContext.hpp"
#include "dashboard/KavrelApp.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Keeps the events in the order they were sent. It is filled on the loop's thread without a lock,
// so a test reads it only after that thread has been joined.
struct RecordedEvents final : dashboard::DashboardEvents {
  std::vector<std::pair<std::string, ordered_json>> sent;
  void sendDashboardEvent(std::string name, ordered_json data) override { sent.emplace_back(name, data); }
};

// Routes that misbehave on purpose.
struct TroubleRoutes final : dashboard::RouteGroup {
  explicit TroubleRoutes(asio::io_context& io) : io(io) {}
  asio::io_context& io;
  // Holds the reply of /silent beyond the request, so that a test can use it after the time-out
  // has already answered.
  dashboard::RouteReply kept;
  // Returning true means the group has taken the request, even if the reply comes later or never;
  // false leaves it unclaimed, which ends in a 404 when nobody else takes it. The two throwing
  // routes do neither and leave the answer to the server's error handler.
  bool handle(const dashboard::RouteRequest& request, dashboard::RouteReply reply) override {
    if (request.path == "/later") {
      // An error answered from a later turn of the loop, outside the request's own handling.
      asio::post(io, [reply] {
        dashboard::RouteAnswer a;
        a.status = 400;
        a.error = "Later";
        reply(a);
      });
      return true;
    }
    if (request.path == "/refuse") {
      dashboard::RouteAnswer a;
      a.status = 409;
      a.error = "Refused here";
      reply(a);
      return true;
    }
    // The text contains the secret that Peers reports, so a test can see it masked in the log
    // record.
    if (request.path == "/throw") throw std::runtime_error("route failed with proxySecret9");
    if (request.path == "/wrong-type") throw dashboard::BadBodyMember("proxyHost");
    if (request.path == "/silent") {
      kept = reply;
      return true;
    }
    if (request.path == "/echo") {
      dashboard::RouteAnswer a;
      // A missing q is echoed as an empty string. The body goes through its text form because the
      // request holds it in another JSON type than the answer.
      const auto q = request.query.find("q");
      a.body = {{"query", q == request.query.end() ? std::string() : q->second},
                {"body", ordered_json::parse(request.body.dump())}};
      reply(a);
      return true;
    }
    return false;
  }
};

// Binding to port 0 makes the system pick an unused port. The acceptor is closed on return, which
// leaves the port for the server to bind.
uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(tcp::v4(), 0));
  return a.local_endpoint().port();
}

// The rest of the worker as the dashboard server sees it: log records
// recorded, the others doing nothing.
struct Peers final : dashboard::ControlPorts,
                     dashboard::DashboardLogs,
                     dashboard::MainWorkerChannel,
                     dashboard::ListenAddress,
                     dashboard::BrowserOpener,
                     EventSecrets {
  std::vector<std::pair<ordered_json, std::string>> logs;
  void releaseControlPorts() override {}
  void postLog(ordered_json record, std::string kind) override { logs.emplace_back(record, kind); }
  void sendToMainWorker(const ordered_json&) override {}
  std::string serverHost() const override { return "127.0.0.1"; }
  void runBrowserOpener(const std::string&, const std::string&, Done) override {}
  std::optional<std::string> environmentValue(const std::string&) const override { return std::nullopt; }
  // The same word that /throw puts in its exception; without it here the masking would have
  // nothing to look for.
  std::vector<std::string> secrets() const override { return {"proxySecret9"}; }
  std::string reportedCommandLine(const std::vector<std::string>&, const ordered_json&) const override { return {}; }
};

// A running server with its surroundings. The order of the members matters: routes needs t.io,
// logs refers into peers, and the app, declared after everything it is given, is destroyed before
// any of it. The loop thread uses them all, so the destructor joins it in its body, before the
// first member goes.
struct Server {
  test::TestContext t;
  Peers peers;
  RecordedEvents events;
  TroubleRoutes routes{t.io};
  std::vector<std::pair<ordered_json, std::string>>& logs = peers.logs;
  uint16_t port = freePort();
  std::unique_ptr<KavrelApp> app;
  std::thread loop;

  Server() {
    DashboardOptions o;
    o.port = port;
    o.wsPort = freePort();
    // Short enough that the time-out test ends quickly; the routes that do answer have to do so
    // within it.
    o.requestTimeout = 300ms;
    o.page.webDomain = "quorvane.com";
    // One Peers object fills six roles at once, hence its repetition.
    app = std::make_unique<KavrelApp>(
        t.io, o, DashboardRecords{t.identity, t.analytics, t.sessionFacts, t.cmd, t.repeaterConfig}, t.log, events,
        dashboard::KavrelPeers{peers, peers, peers, peers, peers, peers, t.fatal});
    app->addRoutes(routes);
    app->initialise();
    // The check for another dashboard on the port runs on the loop.
    for (int i = 0; i < 500 && app->state() != KavrelApp::State::Listening; ++i) t.io.run_for(10ms);
    // The loop above gives up after 500 turns of at most 10 ms, about five seconds, so a server
    // that does not come up fails here instead of hanging.
    EXPECT_EQ(app->state(), KavrelApp::State::Listening);
    // Until now the constructor itself ran the loop in short turns. From here on the handlers run
    // on this thread alone, while the test thread acts as the client.
    loop = std::thread([this] {
      // Without the guard run() would return as soon as nothing is pending, and later requests
      // would go unanswered.
      auto guard = asio::make_work_guard(t.io);
      t.io.run();
    });
  }
  ~Server() {
    t.io.stop();
    // join needs a joinable thread and throws otherwise, which in a destructor ends the process. A
    // test that joins early must therefore put another thread in its place.
    loop.join();
  }

  // One request over its own connection; the whole answer as text.
  std::string exchange(const std::string& head, const std::string& body = "",
                       const std::string& type = "application/json") {
    // The client has its own context and blocks in the test thread, independent of the server's
    // loop.
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // The Host must name this machine and the port actually in use. "Connection: close" makes the
    // server end the connection after its answer, and that end is what the read below waits for.
    std::string request = head + "Host: localhost:" + std::to_string(port) + "\r\nConnection: close\r\n";
    if (!body.empty())
      request += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    asio::write(s, asio::buffer(request));
    std::string out;
    boost::system::error_code ec;
    // Reading goes on until the connection closes, which is reported as an error. Taking it in ec
    // keeps the normal end from being thrown as an exception.
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
  }
  std::string get(const std::string& path) { return exchange("GET " + path + " HTTP/1.1\r\n"); }
  std::string post(const std::string& path, const std::string& body, const std::string& type = "application/json") {
    // A POST carries the Origin of the dashboard's own page on this port, as writes are accepted
    // only from a trusted page; get sends no Origin.
    return exchange("POST " + path + " HTTP/1.1\r\nOrigin: http://localhost:" + std::to_string(port) + "\r\n", body,
                    type);
  }
};

std::string bodyOf(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

TEST(DashboardServer, ARouteErrorIsAnsweredWithItsStatusAndReportedWithTheRequestsSource) {
  Server s;
  // The query has a credential and the body names its source, so the event can be checked for
  // both: the key masked in the URL, and authenticationSource copied from the body.
  const auto answer = s.post("/refuse?key=abc", R"({"authenticationSource":"update"})");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 409")) << answer;
  EXPECT_EQ(bodyOf(answer), R"({"status":false,"msg":"Refused here"})");
  EXPECT_NE(answer.find("X-Frame-Options: DENY"), std::string::npos);
  // Events and log records are written by the loop thread without a lock. Stopping and joining it
  // first makes them complete and readable from here.
  s.t.io.stop();
  s.loop.join();
  // An empty thread takes the joined one's place so that the destructor has something to join.
  s.loop = std::thread([] {});
  ASSERT_EQ(s.events.sent.size(), 1u);
  EXPECT_EQ(s.events.sent[0].first, "BAD_REQUEST");
  EXPECT_EQ(s.events.sent[0].second.dump(), std::string(R"({"msg":"Refused here","url":"/refuse?key=)") + SECRET_MASK +
                                                R"(","authenticationSource":"update"})");
  ASSERT_EQ(s.logs.size(), 1u);
  EXPECT_EQ(s.logs[0].second, "binary-kavrel-bad-request");
  EXPECT_EQ(s.logs[0].first.dump(), R"({"error":409,"type":"Node CommandLine","stack":"Refused here"})");
}

TEST(DashboardServer, AnExceptionIsAnswered500AndLoggedWithTheUrlOnly) {
  Server s;
  // The exception's text goes to one place only, the stack of the log record, and masked at that.
  // The caller gets a general message, and the event carries nothing but the URL.
  const auto answer = s.get("/throw");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500")) << answer;
  EXPECT_EQ(bodyOf(answer), R"({"status":false,"msg":"Internal Server Error"})");
  s.t.io.stop();
  s.loop.join();
  s.loop = std::thread([] {});
  ASSERT_EQ(s.events.sent.size(), 1u);
  EXPECT_EQ(s.events.sent[0].first, "REQUEST_EXCEPTION");
  EXPECT_EQ(s.events.sent[0].second.dump(), R"({"url":"/throw"})");
  ASSERT_EQ(s.logs.size(), 1u);
  EXPECT_EQ(s.logs[0].second, "binary-kavrel-exception");
  EXPECT_EQ(s.logs[0].first["error"], "/throw");
  EXPECT_EQ(s.logs[0].first["stack"], std::string("route failed with ") + SECRET_MASK);
  // Searches all lines the context's log collected, since other lines may stand before or after
  // the one looked for.
  bool logged = false;
  for (const auto& line : s.t.texts())
    logged = logged || line.find("Error in Dashboard API /throw") != std::string::npos;
  EXPECT_TRUE(logged);
}

// A body member of a type the route cannot take is the caller's error: 400
// naming the member, reported as a bad request, and no error line.
TEST(DashboardServer, ABodyMemberOfTheWrongTypeIsAnswered400NamingIt) {
  Server s;
  // The route throws whatever the body holds, so the name in the answer comes from the exception;
  // the array given for proxyHost only shows a request that would lead to it.
  const auto answer = s.post("/wrong-type", R"({"proxyHost":["a"],"authenticationSource":"update"})");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_EQ(bodyOf(answer), R"({"status":false,"msg":"Invalid value for proxyHost: a text is expected"})");
  s.t.io.stop();
  s.loop.join();
  s.loop = std::thread([] {});
  ASSERT_EQ(s.events.sent.size(), 1u);
  EXPECT_EQ(s.events.sent[0].first, "BAD_REQUEST");
  ASSERT_EQ(s.logs.size(), 1u);
  EXPECT_EQ(s.logs[0].second, "binary-kavrel-bad-request");
  for (const auto& line : s.t.texts()) EXPECT_EQ(line.find("Error in Dashboard API"), std::string::npos) << line;
}

TEST(DashboardServer, AnAnswerThatNeverComesIsA408AndALateOneGoesNowhere) {
  Server s;
  // The route keeps the reply and returns, so this call blocks until the 300 ms time-out answers
  // in the route's place.
  const auto answer = s.get("/silent");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408")) << answer;
  EXPECT_EQ(bodyOf(answer), R"({"status":false,"msg":"Request has timed out."})");
  // The route answers after all: nothing more is sent or reported.
  asio::post(s.t.io, [&s] { s.routes.kept(dashboard::RouteAnswer{}); });
  EXPECT_EQ(bodyOf(s.get("/echo?q=1")), R"({"query":"1","body":null})");
  s.t.io.stop();
  s.loop.join();
  s.loop = std::thread([] {});
  // One event, the time-out's own: neither the late reply nor the successful /echo adds another.
  ASSERT_EQ(s.events.sent.size(), 1u);
  EXPECT_EQ(s.events.sent[0].first, "BAD_REQUEST");
}

TEST(DashboardServer, GroupsSeeTheDecodedQueryAndTheParsedBody) {
  Server s;
  // The route compares with "/echo", so the path must reach it in lower case and without the
  // trailing slash. "%20" arrives as a space.
  EXPECT_EQ(bodyOf(s.post("/ECHO/?q=a%20b", R"({"x":[1,2]})")), R"({"query":"a b","body":{"x":[1,2]}})");
  const auto missing = s.get("/nothing");
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404")) << missing;
  EXPECT_EQ(bodyOf(missing), R"({"status":false,"msg":"Page not found"})");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A form field with raw bytes that are no UTF-8 reaches the error's event as
// U+FFFD; the error answered later must not end the process.
TEST(DashboardServer, AFormFieldThatIsNoUtf8ReachesTheEventReplaced) {
  Server s;
  // /later answers from a separate turn of the loop, where an exception would leave run() and end
  // the process. nlohmann's dump throws by default on text that is not UTF-8, so the bytes must be
  // replaced before the event is written out.
  const auto answer = s.post("/later", "authenticationSource=%FF%FEx", "application/x-www-form-urlencoded");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_EQ(bodyOf(answer), R"({"status":false,"msg":"Later"})");
  s.t.io.stop();
  s.loop.join();
  s.loop = std::thread([] {});
  ASSERT_EQ(s.events.sent.size(), 1u);
  // Each of the two bad bytes, FF and FE, becomes its own U+FFFD (EF BF BD in UTF-8), and the
  // valid x behind them is kept.
  EXPECT_EQ(s.events.sent[0].second["authenticationSource"], "\xEF\xBF\xBD\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace qv
