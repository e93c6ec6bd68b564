// Events and log records as the event service and the log endpoint receive
// them: the trace's fields, the event record, the scheme rule, log shipping
// and the polling check.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <boost/url/parse.hpp>
#include <cmath>
#include <limits>
#include <map>

#include "../support/TestHttpServer.hpp"
#include "TestContext.hpp"
#include "config/CommandLineSecrets.hpp"
#include "config/Masking.hpp"
#include "logging/LogTrace.hpp"
#include "logging/QvEvents.hpp"
#include "logging/QvRequests.hpp"
#include "logging/ServiceAddress.hpp"
#include "platform/System.hpp"
#include "session/SessionKey.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test::answer;
using test::Reply;
using test::TestHttpServer;

// Lists the keys in insertion order, so comparing the result also pins the order in which fields
// are sent.
std::vector<std::string> keysOf(const ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// The fields that open every trace checked here, in the order they are sent. Adding or moving a
// trace field means changing this list, which several tests extend with their own payload keys.
const std::vector<std::string> TRACE_FIELDS{"time",
                                            "timeZoneOffSetGMT",
                                            "browserName",
                                            "browserVersion",
                                            "appVersion",
                                            "semanticBinaryVersion",
                                            "runningBinaryParentId",
                                            "lastPingSentTime",
                                            "lastReceivedPong",
                                            "localTunnelInfoId",
                                            "cmdLineArgs"};

// Restores an environment variable when the test ends.
struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  // The old value must be read before the new one is set. Members are initialised in declaration
  // order, so getEnv(name) sees the name already moved into the member, not the emptied parameter.
  // tzset is called because the variable may be TZ, which the C library otherwise may go on using
  // in its old form.
  EnvGuard(std::string n, const std::string& value) : name(std::move(n)), old(platform::getEnv(name)) {
    platform::setEnv(name, value);
    ::tzset();
  }
  // A variable that did not exist before is unset again rather than left empty, since code can
  // tell the two apart.
  ~EnvGuard() {
    if (old) {
      platform::setEnv(name, *old);
    } else {
      platform::unsetEnv(name);
    }
    ::tzset();
  }
};

// Wires a real QvEvents to a TestContext, with loopback servers in place of the event service and
// the log endpoint. Tests change the facts in t after construction, and the next trace or request
// picks the changes up.
class QvEventsTest : public ::testing::Test {
 protected:
  QvEventsTest() {
    t.identity.browserName = "node";
    t.identity.browserVersion = "v10.22.1";
    t.env.loadEnv(t.repeaterConfig, t.identity);
    t.repeaterConfig.qvHost = "127.0.0.1:1";  // plain http to the test servers
    t.process.executablePath = "/opt/QuorvaneLocal";
    // A fixed wall clock makes time fields exact: this moment is 2023-11-14T22:13:20.123Z.
    events.clock = [] { return std::chrono::system_clock::time_point(1700000000123ms); };
  }

  // An event service on loopback that answers as `respond` says.
  std::unique_ptr<TestHttpServer> eventService(TestHttpServer::Responder respond) {
    // The server picks its port, so eventHost can be set only once it exists. The caller owns the
    // server and must keep the pointer for as long as requests are expected; a second call points
    // eventHost at the newer server.
    auto server = std::make_unique<TestHttpServer>(t.io, std::move(respond));
    t.settings.eventHost = "127.0.0.1:" + std::to_string(server->port());
    return server;
  }

  // Callbacks arrive only while the io context runs, so a test has to wait through this and not
  // just read a flag.
  bool runUntil(const std::function<bool()>& done) { return test::runUntil(t.io, done); }

  // Kept first because the members after it are built from it. The same goes for keys before
  // secrets, and for requests and secrets before events.
  test::TestContext t;
  QvRequests requests{t.io, t.analytics, t.cmd.commandConfigs, t.log};
  SessionKey keys;
  // Built while no key is set yet. Tests set the key later through keys, and it is masked all the
  // same.
  CommandLineSecrets secrets{t.cmd.commandConfigs, keys.accessKey()};
  QvEvents events{t.io,
                  {t.identity, t.sessionFacts, t.tunnelFacts, t.env, t.cmd, t.process, t.repeaterConfig, t.settings},
                  t.log,
                  requests,
                  secrets};
};

TEST_F(QvEventsTest, TraceFieldsInOrderWithTheirTypes) {
  // In this notation the sign is reversed: IST-5:30 is a zone 5 hours 30 minutes ahead of UTC. The
  // field is UTC minus local time in minutes, so -(5 * 60 + 30) = -330.
  EnvGuard tz("TZ", "IST-5:30");
  t.identity.runningBinaryParentId = "abcdefghij0123456789:1700000000000";
  t.sessionFacts.ltiId = 4711;
  // Ping times are kept on the steady clock, which has no calendar meaning, so the trace has to
  // convert them by their age.
  t.tunnelFacts.lastPingSentTime = std::chrono::steady_clock::now() - 2s;
  t.process.args = {"--key", "S3cr3t", "--verbose"};

  auto trace = events.getLoggingTrace(ordered_json::object());
  EXPECT_EQ(keysOf(trace), TRACE_FIELDS);
  EXPECT_EQ(trace["time"], 1700000000123LL);
  EXPECT_EQ(trace["timeZoneOffSetGMT"], -330);
  EXPECT_EQ(trace["browserName"], "node");
  // The leading v of v10.22.1 is dropped. On the next line the application version is a string,
  // whereas the health report sends it as a number.
  EXPECT_EQ(trace["browserVersion"], "10.22.1");
  EXPECT_EQ(trace["appVersion"], "8.9");
  EXPECT_EQ(trace["semanticBinaryVersion"], "8.9.3");
  EXPECT_EQ(trace["runningBinaryParentId"], "abcdefghij0123456789:1700000000000");
  ASSERT_TRUE(trace["lastPingSentTime"].is_number_integer());
  // The ping was 2 seconds ago, so the field is the fixed clock minus about 2000 ms. The tolerance
  // of 500 ms covers the real time that passes between setting the value and building the trace.
  EXPECT_NEAR(trace["lastPingSentTime"].get<double>(), 1700000000123.0 - 2000, 500);
  // No pong was recorded, which is reported as null; the key itself stays.
  EXPECT_TRUE(trace["lastReceivedPong"].is_null());
  EXPECT_EQ(trace["localTunnelInfoId"], 4711);
  // Before the arguments are processed the process's own list is reported.
  EXPECT_EQ(trace["cmdLineArgs"], std::string("/opt/QuorvaneLocal --key ") + SECRET_MASK + " --verbose");

  // Once processed, the argument list of record is reported instead.
  t.cmd.cmdLineArray = {"/opt/QuorvaneLocal", "-k", "S3cr3t", "--log-file", "/tmp/l.log"};
  // The key is masked after the short option -k just as after --key, while the ordinary --log-file
  // value stays readable.
  EXPECT_EQ(events.getLoggingTrace({})["cmdLineArgs"],
            std::string("/opt/QuorvaneLocal -k ") + SECRET_MASK + " --log-file /tmp/l.log");
}

// A payload key that the trace already has replaces the value but keeps its place, so time stays
// first with the value "mine". New keys go to the end in payload order, zeta before alpha, without
// sorting.
TEST_F(QvEventsTest, PayloadFieldsFollowAndReplaceTraceFieldsInPlace) {
  ordered_json payload;
  payload["zeta"] = 1;
  payload["time"] = "mine";
  payload["alpha"] = {{"nested", true}};
  auto trace = events.getLoggingTrace(payload);
  auto expected = TRACE_FIELDS;
  expected.push_back("zeta");
  expected.push_back("alpha");
  EXPECT_EQ(keysOf(trace), expected);
  EXPECT_EQ(trace["time"], "mine");
  EXPECT_EQ(trace["alpha"]["nested"], true);
}

// Binary values have no JSON form: in an object the key disappears, in a list null takes the place
// so that later elements keep their index. Thus [1, binary, "x"] becomes [1,null,"x"], and deep
// keeps only a.
TEST(LogTrace, PlainJsonReduction) {
  ordered_json in;
  in["keep"] = "text";
  in["blob"] = ordered_json::binary({1, 2, 3});
  in["nan"] = std::nan("");
  in["inf"] = std::numeric_limits<double>::infinity();
  // Split into two literals because b is a hex digit: written together, the escape would run on
  // and take the b into its value. The byte 0xff is never valid in UTF-8.
  in["broken"] = std::string(
      "a\xff"
      "b");
  in["list"] = ordered_json::array({1, ordered_json::binary({9}), "x"});
  in["deep"] = {{"b", ordered_json::binary({})}, {"a", 2.5}};
  auto out = toPlainJson(in);
  EXPECT_EQ(out.dump(-1, ' ', true),
            R"({"keep":"text","nan":null,"inf":null,"broken":"a\ufffdb","list":[1,null,"x"],"deep":{"a":2.5}})")
      << out.dump();
  // Key order is kept, also where a later key sorts first.
  EXPECT_EQ(keysOf(toPlainJson(ordered_json{{"z", 1}, {"a", 2}})), (std::vector<std::string>{"z", "a"}));
}

// Zones behind UTC come out positive and zones ahead negative: EST5 is 5 hours behind, giving 300,
// and NPT-5:45 is ahead by 345 minutes, giving -345.
TEST(LogTrace, TimeZoneOffsetIsUtcMinusLocal) {
  const auto when = std::chrono::system_clock::time_point(1700000000000ms);
  struct Case {
    const char* tz;
    long minutes;
  } cases[] = {{"UTC0", 0}, {"IST-5:30", -330}, {"EST5", 300}, {"NPT-5:45", -345}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    EnvGuard tz("TZ", c.tz);
    EXPECT_EQ(timeZoneOffsetMinutes(when), c.minutes);
  }
}

TEST(ServiceAddress, PlainHttpOnlyForTheLoopbackServiceHost) {
  struct Case {
    const char* host;
    const char* scheme;
  } cases[] = {
      {"localhost", "http://"},
      {"localhost:3000", "http://"},
      {"LocalHost:3000", "http://"},
      {"127.0.0.1", "http://"},
      {"127.0.0.1:8080", "http://"},
      {"[::1]", "http://"},
      {"[::1]:3000", "http://"},
      // Hosts that merely contain a loopback name are somebody else's.
      {"local.quorvane.com", "https://"},
      {"localhost.example.net", "https://"},
      {"mylocalhost", "https://"},
      {"my-localhost", "https://"},
      {"127.0.0.1.example.net", "https://"},
      {"127.0.0.10", "https://"},
      {"evil.com/127.0.0.1", "https://"},
      {"localhost:3000@evil.com", "https://"},
      {"localhost:", "https://"},
      {"[::1]x", "https://"},
      {"::1", "https://"},
      {"", "https://"},
  };
  for (const auto& c : cases) EXPECT_EQ(xhrProtocol(c.host), c.scheme) << c.host;
}

// Brackets are removed from the host. An address without them, such as ::1, has several colons and
// is taken whole as the host, with no port split off its end.
TEST(ServiceAddress, HostAndPortSplit) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
  } cases[] = {
      {"events.quorvane.com", "events.quorvane.com", ""},
      {"127.0.0.1:8080", "127.0.0.1", "8080"},
      {"[::1]:9000", "::1", "9000"},
      {"[::1]", "::1", ""},
      {"::1", "::1", ""},
  };
  for (const auto& c : cases) {
    auto hp = splitHostPort(c.text);
    EXPECT_EQ(hp.host, c.host) << c.text;
    EXPECT_EQ(hp.port, c.port) << c.text;
  }
}

TEST_F(QvEventsTest, EventRecordAsTheServiceReceivesIt) {
  // Stands for a proxy found on the machine, with credentials. The record may report the host
  // name, but user and password must appear neither as keys nor anywhere in the body.
  EnvGuard discovered("DETECTED_PROXY_SETTINGS",
                      R"({"enabled":true,"type":"http","hostName":"proxy.lan","port":"3128","auth":true,)"
                      R"("user":"pxuser","password":"pxpass","platform":"linux","state":2})");
  keys.setAccessKey(AccessKey("S3cr3tKey"));
  auto server = eventService([](const test::Request&) { return answer(200, "{}"); });

  struct Case {
    const char* name;
    ordered_json payload;
    std::string eventName;
  } cases[] = {
      {"empty payload", ordered_json::object(), "binary_startup"},
      {"named", {{"event_name", "binary_startup_fail"}, {"message", "key S3cr3tKey refused"}}, "binary_startup_fail"},
      {"empty name", {{"event_name", ""}}, "binary_startup"},
  };
  // An empty event_name counts as missing and gets the default binary_startup, but the key keeps
  // the place it had in the payload.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one server, so requests are counted from here.
    const size_t before = server->requests().size();
    int done = 0;
    events.pushToTavix(c.payload, [&] { ++done; });
    // Callers may rely on the callback coming from the loop, so state they set up right after the
    // call is in place when it runs.
    EXPECT_EQ(done, 0) << "done never runs before pushToTavix returns";
    ASSERT_TRUE(runUntil([&] { return done > 0; }));
    ASSERT_EQ(server->requests().size(), before + 1);
    const auto& req = server->requests().back();
    EXPECT_EQ(req.method_string(), "POST");
    EXPECT_EQ(req.target(), "/send_event_internal");
    EXPECT_EQ(req[boost::beast::http::field::content_type], "text/json");
    EXPECT_EQ(req.body().find("S3cr3tKey"), std::string::npos);
    EXPECT_EQ(req.body().find("pxuser"), std::string::npos);
    EXPECT_EQ(req.body().find("pxpass"), std::string::npos);

    auto body = ordered_json::parse(req.body());
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"data", "event_type"}));
    EXPECT_EQ(body["event_type"], "web_events");
    const auto& data = body["data"];
    auto expected = TRACE_FIELDS;
    for (const auto& [k, v] : c.payload.items()) expected.push_back(k);
    for (auto k : {"localIPs", "systemParams", "autoProxyDetails", "product", "team"}) expected.push_back(k);
    // Only a payload without the key gets event_name appended at the very end; otherwise it
    // already stands among the payload keys added above.
    if (!c.payload.contains("event_name")) expected.push_back("event_name");
    EXPECT_EQ(keysOf(data), expected);
    EXPECT_EQ(data["event_name"], c.eventName);
    EXPECT_EQ(data["product"], "local");
    EXPECT_EQ(data["team"], "local");
    EXPECT_EQ(data["localIPs"]["lo"][0], "127.0.0.1");
    // Unlike the health report, the event record also carries the host name.
    EXPECT_EQ(keysOf(data["systemParams"]),
              (std::vector<std::string>{"type", "platform", "arch", "release", "hostname"}));
    EXPECT_EQ(data["systemParams"]["platform"], "linux");
    EXPECT_EQ(data["autoProxyDetails"]["hostName"], "proxy.lan");
    EXPECT_FALSE(data["autoProxyDetails"].contains("user"));
    EXPECT_FALSE(data["autoProxyDetails"].contains("password"));
    if (c.payload.contains("message")) {
      EXPECT_EQ(data["message"], std::string("key ") + SECRET_MASK + " refused");
    }
    EXPECT_EQ(done, 1);
  }
}

TEST_F(QvEventsTest, DoneOnceWhateverBecomesOfThePost) {
  // Shortened so that the case with no answer ends within the time the test waits.
  events.postTimeout = 200ms;
  struct Case {
    const char* name;
    bool refuse;
    Reply reply;
  } cases[] = {
      {"404", false, answer(404, "{}")},
      {"500", false, answer(500, "")},
      {"never answers", false, Reply{{}, true}},
      {"refused", true, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The responder reads c by reference, which holds because the server lives only for this pass
    // of the loop.
    auto server = eventService([&](const test::Request&) { return c.reply; });
    // Overrides the address that eventService has just set, so it must come after that call.
    if (c.refuse) t.settings.eventHost = "127.0.0.1:" + std::to_string(test::refusedPort(t.io));
    int done = 0;
    events.pushToTavix({{"event_name", "x"}}, [&] { ++done; });
    ASSERT_TRUE(runUntil([&] { return done > 0; }));
    // Nothing calls it a second time, not even a late answer.
    t.io.restart();
    // The io context has to be restarted first, as run_for returns at once on a stopped one. The
    // 300 ms exceed the 200 ms post time-out, so a time-out firing after the answer would show up
    // as a second call.
    t.io.run_for(300ms);
    EXPECT_EQ(done, 1);
  }
  // A host that is no address at all still calls back.
  t.settings.eventHost = "[";
  int done = 0;
  events.pushToTavix({}, [&] { ++done; });
  ASSERT_TRUE(runUntil([&] { return done > 0; }));
  // A report that cannot be delivered must not ask the process to exit.
  EXPECT_FALSE(t.exitCode);
}

// A process about to end waits for what it reported before: every post and
// shipment still in flight, however each ends.
TEST_F(QvEventsTest, SettledOnceNothingIsInFlight) {
  // Holds back the answer for 300 ms, so that both requests are still open when the waiters
  // register.
  auto slow = [](const test::Request&) {
    auto r = answer(200, "{}");
    r.pieces[0].delay = 300ms;
    return r;
  };
  auto server = eventService(slow);
  TestHttpServer logs(t.io, slow);
  t.sessionFacts.weximLogUrl = "127.0.0.1:" + std::to_string(logs.port()) + "/log";

  // Nothing in flight: on the next turn of the loop, not at once.
  bool idle = false;
  // Even with nothing to wait for, the callback is deferred, so a caller sees the same order of
  // events in both cases.
  events.whenSettled([&] { idle = true; });
  EXPECT_FALSE(idle);
  ASSERT_TRUE(runUntil([&] { return idle; }));

  int answered = 0;
  events.pushToTavix({{"event_name", "slow"}}, [&] { ++answered; });
  events.postLogsToMurlox({{"message", "m"}}, "analytics_log", "k", true, [&] { ++answered; });
  // Event posts and log shipments share one count, since an ending process has to wait for both.
  EXPECT_EQ(events.inFlight(), 2u);
  // Starts at -1 so that a waiter called too early, with 0 or 1 answers, is told apart from one
  // not called yet.
  int settledAfter = -1;
  events.whenSettled([&] { settledAfter = answered; });
  // A second waiter must not displace the first, whose callback is the one checked below.
  events.whenSettled([&] {});
  ASSERT_TRUE(runUntil([&] { return settledAfter >= 0; }));
  // The value 2 shows that both completion callbacks had run before the waiter did.
  EXPECT_EQ(settledAfter, 2);
  EXPECT_EQ(events.inFlight(), 0u);
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(logs.requests().size(), 1u);
}

// With no log URL known, the record goes to the event service instead. It brings no event_name and
// so gets the default, and the arguments for type, kind and ual are left out.
TEST_F(QvEventsTest, LogRecordBeforeTheEndpointIsKnownIsAnEvent) {
  auto server = eventService([](const test::Request&) { return answer(200, "{}"); });
  bool done = false;
  events.postLogsToMurlox({{"message", "Proxy-Port Request Sent"}}, "binary_log", "request_sent", true,
                          [&] { done = true; });
  ASSERT_TRUE(runUntil([&] { return done; }));
  ASSERT_EQ(server->requests().size(), 1u);
  auto data = ordered_json::parse(server->requests()[0].body())["data"];
  EXPECT_EQ(data["event_name"], "binary_startup");
  EXPECT_EQ(data["message"], "Proxy-Port Request Sent");
  EXPECT_FALSE(data.contains("type"));
  EXPECT_FALSE(data.contains("kind"));
  EXPECT_FALSE(data.contains("ual"));
}

TEST_F(QvEventsTest, LogRecordShippedToTheEndpoint) {
  // The endpoint answers 404 throughout, yet the callback is expected: the status does not decide
  // whether a shipment counts as finished.
  TestHttpServer logs(t.io, [](const test::Request&) { return answer(404, "{}"); });
  t.sessionFacts.weximLogUrl = "127.0.0.1:" + std::to_string(logs.port()) + "/log/api";
  t.sessionFacts.userId = 77;
  t.identity.osName = "linux-x64";
  keys.setAccessKey(AccessKey("S3cr3tKey"));
  // The message is full of characters with a meaning in a query string; sent unescaped, the &
  // would start a new parameter and the # would cut the rest off.
  ordered_json record{{"message", "a & b # c ?=% S3cr3tKey"}, {"device", "rep1.example"}, {"error", "ref=5"}};
  bool done = false;
  events.postLogsToMurlox(record, "analytics_log", "zazavaRezivu-connectTimeout", true, [&] { done = true; });
  ASSERT_TRUE(runUntil([&] { return done; }));
  ASSERT_EQ(logs.requests().size(), 1u);
  const auto& req = logs.requests()[0];
  EXPECT_EQ(req.method_string(), "GET");
  std::string target(req.target());
  ASSERT_TRUE(target.starts_with("/log/api?")) << target;
  // Searching the raw target covers all the parameters at once, including the JSON text.
  EXPECT_EQ(target.find("S3cr3tKey"), std::string::npos);

  // The target is only a path and query, hence the origin form. Reading the parameters undoes the
  // percent-encoding, so the values compare as plain text.
  auto url = boost::urls::parse_origin_form(target).value();
  std::vector<std::string> names;
  std::map<std::string, std::string> values;
  for (auto p : url.params()) {
    names.push_back(p.key);
    values[p.key] = p.value;
  }
  // error and device are lifted out of the record into parameters of their own, and the full trace
  // follows last as JSON text in json_data.
  EXPECT_EQ(names, (std::vector<std::string>{"user", "error", "device", "user_browser", "user_browser_version",
                                             "user_os", "type", "app", "app_timestamp", "kind", "ual", "json_data"}));
  EXPECT_EQ(values["user"], "77");
  EXPECT_EQ(values["error"], "ref=5");
  EXPECT_EQ(values["device"], "rep1.example");
  EXPECT_EQ(values["user_browser"], "node");
  EXPECT_EQ(values["user_browser_version"], "10.22.1");
  EXPECT_EQ(values["user_os"], "linux-x64");
  EXPECT_EQ(values["type"], "analytics_log");
  EXPECT_EQ(values["app"], "local_extension");
  EXPECT_EQ(values["app_timestamp"], "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(values["kind"], "zazavaRezivu-connectTimeout");
  EXPECT_EQ(values["ual"], "true");
  auto trace = ordered_json::parse(values["json_data"]);
  EXPECT_EQ(trace["message"], std::string("a & b # c ?=% ") + SECRET_MASK);
  EXPECT_EQ(trace["time"], 1700000000123LL);

  // Without kind and ual, and without the optional record fields.
  done = false;
  // A missing kind and a false ual leave their parameters out altogether; ual=false is not sent.
  events.postLogsToMurlox({{"message", "m"}}, "chrome_log", std::nullopt, false, [&] { done = true; });
  ASSERT_TRUE(runUntil([&] { return done; }));
  ASSERT_EQ(logs.requests().size(), 2u);
  std::string second(logs.requests()[1].target());
  for (auto absent : {"error=", "device=", "kind=", "ual="})
    EXPECT_EQ(second.find(absent), std::string::npos) << absent;
  EXPECT_NE(second.find("type=chrome_log"), std::string::npos);
}

// Covers a connection that is refused and a host text that cannot be used at all. The counter runs
// on across both, so 2 means one callback each.
TEST_F(QvEventsTest, LogShipmentThatFailsStillCallsBack) {
  t.sessionFacts.weximLogUrl = "127.0.0.1:" + std::to_string(test::refusedPort(t.io)) + "/log";
  int done = 0;
  events.postLogsToMurlox({{"message", "m"}}, "chrome_log", std::nullopt, false, [&] { ++done; });
  ASSERT_TRUE(runUntil([&] { return done > 0; }));
  t.sessionFacts.weximLogUrl = "not a host at all";
  events.postLogsToMurlox({{"message", "m"}}, "chrome_log", std::nullopt, false, [&] { ++done; });
  ASSERT_TRUE(runUntil([&] { return done > 1; }));
  EXPECT_EQ(done, 2);
}

TEST_F(QvEventsTest, PollingCheckReportsAnythingButOk) {
  auto service = eventService([](const test::Request&) { return answer(200, "{}"); });
  // Must stay below the 500 ms that the silent cases run further down, or the time-out would not
  // have happened by the time they are judged.
  events.pollingTimeout = 200ms;
  struct Case {
    const char* name;
    bool refuse;
    Reply reply;
    // Holds the expected report, or nothing where the check has to stay silent. A refused
    // connection has no HTTP status and is reported as 0, while a time-out is not reported.
    std::optional<std::string> message;
  } cases[] = {
      {"200", false, answer(200, "ok"), std::nullopt},
      {"404", false, answer(404, "{}"), "Ping to polling server failed with status 404"},
      {"refused", true, {}, "Ping to polling server failed with status 0"},
      {"time-out", false, Reply{{}, true}, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer control(t.io, [&](const test::Request&) { return c.reply; });
    const size_t before = service->requests().size();
    events.pingPollingServer(c.refuse ? test::refusedPort(t.io) : control.port());
    if (c.message) {
      ASSERT_TRUE(runUntil([&] { return service->requests().size() > before; }));
      auto data = ordered_json::parse(service->requests().back().body())["data"];
      EXPECT_EQ(data["event_name"], "binary_polling_inaccessible");
      EXPECT_EQ(data["message"], *c.message);
    } else {
      if (!c.refuse) {
        ASSERT_TRUE(runUntil([&] { return control.requests().size() == 1; }));
        EXPECT_EQ(control.requests()[0].target(), "/check");
      }
      t.io.restart();
      // Silence can be shown only by waiting: the loop runs past the polling time-out, and then
      // the event service must have received nothing new.
      t.io.run_for(500ms);
      EXPECT_EQ(service->requests().size(), before);
    }
  }
}

}  // namespace
}  // namespace qv
