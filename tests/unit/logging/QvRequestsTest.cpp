// Service requests and event posts against scripted servers: what resolves,
// what fails with which error, which events are reported, and the direct
// retry of event posts.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "../support/TestHttpServer.hpp"
#include "logging/ProcessRecords.hpp"
#include "logging/QvRequests.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test::answer;
using test::Reply;
using test::TestHttpServer;

// A worker's records, enough for one QvRequests.
struct Records : ProcessRecords {
  // Collects the bytes of every log call in one string, without the stream number, so a test can
  // only search it for text and cannot tell which stream a line went to.
  std::string logged;

  // The sink captures this object's address, so a Records must stay where it was built. A copy
  // would carry a sink that still writes into the original.
  Records() {
    log.sink = [this](int, std::string_view bytes) { logged += bytes; };
  }
};

// Gives each test a QvRequests of its own on a private io_context. GoogleTest builds a new fixture
// per test, so events and the log text start empty and the counts checked below are exact. Nothing
// moves until a test drives r.io, which run() does.
class QvRequestsTest : public ::testing::Test {
 protected:
  QvRequestsTest() {
    requests.reportEvent = [this](ordered_json e) { events.push_back(std::move(e)); };
  }

  // Starts one request and drives r.io until its callback has delivered the outcome, which makes
  // the asynchronous call look synchronous. The default metadata is the object
  // {"requestUrl":"given"}, a marker that tests look for in values, errors and events to see that
  // the caller's metadata is carried along.
  RequestOutcome run(std::string method, const std::string& url, RequestOptions options = {},
                     std::optional<std::string> body = std::nullopt,
                     ordered_json metadata = ordered_json{{"requestUrl", "given"}}) {
    std::optional<RequestOutcome> out;
    // The callback writes through a reference to the local out, so it has to come while run() is
    // still waiting below.
    requests.request(std::move(method), url, std::move(options), std::move(body), std::move(metadata),
                     [&](RequestOutcome o) { out = std::move(o); });
    EXPECT_FALSE(out) << "the outcome never arrives before request() returns";
    EXPECT_TRUE(test::runUntil(r.io, [&] { return out.has_value(); }));
    // A wait that gave up has already marked the test as failed. The empty optional must not be
    // dereferenced then, so the caller gets a default outcome instead.
    return out.value_or(RequestOutcome{});
  }

  Records r;
  // Built from parts of r, so r has to be declared before it: members are initialised in
  // declaration order and destroyed in reverse.
  QvRequests requests{r.io, r.analytics, r.cmd.commandConfigs, r.log};
  std::vector<ordered_json> events;
};

// A status never turns into an error here: 404 and 500 give a value just as 200 does, as long as
// the body parses. An answer without a body gives an empty array. The HEAD case announces 12 bytes
// that never follow, so the client must not wait for them.
TEST_F(QvRequestsTest, EveryStatusResolvesWithParsedBody) {
  struct Case {
    const char* name;
    std::string method;
    Reply reply;
    int status;
    ordered_json body;
  } cases[] = {
      {"200", "GET", answer(200, R"({"b":2,"a":[1]})"), 200, ordered_json::parse(R"({"b":2,"a":[1]})")},
      {"404", "get", answer(404, R"({"error":"missing"})"), 404, {{"error", "missing"}}},
      {"500", "POST", answer(500, "\"boom\""), 500, "boom"},
      {"204 without body", "POST", Reply{{{0ms, "HTTP/1.1 204 No Content\r\n\r\n"}}, true}, 204, ordered_json::array()},
      {"empty body", "GET", answer(200, ""), 200, ordered_json::array()},
      {"head", "head", Reply{{{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n"}}, true}, 200,
       ordered_json::array()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server(r.io, [&](const test::Request&) {
      // A copy, because the insertion below would otherwise change the case's own reply.
      Reply reply = c.reply;
      // Header names arrive in lower case whatever the server wrote.
      reply.pieces[0].bytes.insert(reply.pieces[0].bytes.find("\r\n") + 2, "X-Custom-Header: Abc\r\n");
      return reply;
    });
    auto out = run(c.method, server.url("/api"));
    ASSERT_TRUE(out.ok()) << out.error->message();
    EXPECT_EQ(out.value->statusCode, c.status);
    // ordered_json compares objects as sequences of pairs, so the first case, with "b" before "a",
    // also checks that parsing keeps the key order of the answer.
    EXPECT_EQ(out.value->body, c.body);
    EXPECT_EQ(out.value->headers.value("x-custom-header", ""), "Abc");
    EXPECT_FALSE(out.value->headers.contains("X-Custom-Header"));
    EXPECT_EQ(out.value->metadata, (ordered_json{{"requestUrl", "given"}}));
    EXPECT_TRUE(events.empty());
  }
}

// What reaches the server is what the caller gave, apart from the method, which is sent in upper
// case. The body goes out with GET too, and the query keeps even its literal "undefined".
TEST_F(QvRequestsTest, SendsMethodBodyAndCallerHeaders) {
  TestHttpServer server(r.io, [](const test::Request&) { return answer(200, "{}"); });
  const std::string body = R"({"key":"é"})";  // 12 bytes, 11 characters
  RequestOptions options;
  options.headers = net::HeaderList{{"Content-type", "application/json"}};
  options.timeout = 30s;
  for (const char* method : {"get", "POST"}) {
    auto out = run(method, server.url("/proxy/get_forks?a=1&b=undefined"), options, body);
    ASSERT_TRUE(out.ok()) << out.error->message();
    const auto& seen = server.requests().back();
    // The std::string makes this a comparison of characters. Two const char pointers would be
    // compared by address.
    EXPECT_EQ(seen.method_string(), method == std::string("get") ? "GET" : "POST");
    EXPECT_EQ(seen.target(), "/proxy/get_forks?a=1&b=undefined");
    EXPECT_EQ(seen.body(), body);
    // The length counts bytes: the é takes two of the 12, and a count of characters would give 11
    // and cut the closing brace off.
    EXPECT_EQ(seen[boost::beast::http::field::content_length], "12");
    EXPECT_EQ(seen["Content-type"], "application/json");
  }
}

// An answer that does not parse fails the request, and the same failure shows in three places: the
// outcome, the log and one event. The message names only the path, so "/proxy/port?x=1" appears as
// "/proxy/port" without its query.
TEST_F(QvRequestsTest, AnswerThatIsNotJsonFailsAndIsReportedOnce) {
  r.log.verboseLogging = true;
  TestHttpServer server(r.io, [](const test::Request&) { return answer(502, "<html>Bad gateway</html>"); });
  auto out = run("POST", server.url("/proxy/port?x=1"));
  ASSERT_FALSE(out.ok());
  const auto* error = out.errorAs<JSONParseError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->name(), "JSONParseError");
  EXPECT_EQ(error->code(), "QUORVANE_JSON_PARSE_ERROR");
  EXPECT_EQ(error->message(), "Failed to parse JSON response for error /proxy/port");
  // The error can also be asked for by its more general types, so code that handles RequestError
  // or QuorvaneError sees parse failures as well.
  EXPECT_NE(out.errorAs<RequestError>(), nullptr);
  EXPECT_NE(out.errorAs<QuorvaneError>(), nullptr);
  EXPECT_EQ(error->metadata, (ordered_json{{"requestUrl", "given"}}));
  // The status of the answer goes with the error: an error page is still an answer.
  EXPECT_EQ(error->answerStatus, 502);
  EXPECT_NE(r.logged.find("Failed to parse JSON response for error /proxy/port"), std::string::npos);

  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e["event_name"], "rails_request_http_error");
  EXPECT_EQ(e["sub_type"], "json_parse_error");
  EXPECT_EQ(e["message"], "Failed to parse JSON response for error /proxy/port");
  EXPECT_EQ(e["bodyString"], "<html>Bad gateway</html>");
  // The parser's own wording belongs to the JSON library, so the test asks only that there is
  // some.
  EXPECT_FALSE(e["error"]["message"].get<std::string>().empty());
  EXPECT_EQ(e["metadata"], (ordered_json{{"requestUrl", "given"}}));
  // Bytes that are no UTF-8 still give an event that serialises.
  TestHttpServer binary(r.io, [](const test::Request&) { return answer(200, "\xff\xfe{"); });
  // The outcome is ignored, since only the event matters here. It carries the body as text, and
  // dump() throws by default on a string that is not UTF-8, so the bytes 0xFF and 0xFE have to be
  // replaced before they are stored.
  run("GET", binary.url("/bin"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NO_THROW(events[1].dump());

  // An allocation whose name is nested far too deep to copy or write later
  // fails here, as any answer that is no JSON does.
  const std::string deep = R"({"port":1,"name":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  TestHttpServer nested(r.io, [&](const test::Request&) { return answer(200, deep); });
  // This answer is well-formed JSON, so its depth of 100000 arrays, not its syntax, has to make it
  // fail.
  auto deepOut = run("POST", nested.url("/proxy/port"));
  ASSERT_FALSE(deepOut.ok());
  EXPECT_NE(deepOut.errorAs<JSONParseError>(), nullptr);
}

// The method, the address and the protocol are checked before a connection is opened. The refusal
// still comes through the callback after request() has returned, as run() expects. The method is
// quoted in upper case, so "put" gives "Invalid method: PUT".
TEST_F(QvRequestsTest, RefusedRequestsSendNothing) {
  TestHttpServer server(r.io, [](const test::Request&) { return answer(200, "{}"); });
  struct Case {
    std::string method, url, message;
  } cases[] = {
      {"put", server.url("/x"), "Invalid method: PUT"},
      {"DELETE", server.url("/x"), "Invalid method: DELETE"},
      {"GET", "not a url", "Invalid Url not a url"},
      {"GET", "/relative/path", "Invalid Url /relative/path"},
      {"GET", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/x",
       "Protocol \"ftp:\" not supported. Expected \"http:\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    auto out = run(c.method, c.url);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error->message(), c.message);
  }
  // The cases with a full address name the port of this live server, so an attempt to connect
  // would have been counted. A refusal is the caller's mistake and gives no event either.
  EXPECT_EQ(server.accepted(), 0);
  EXPECT_TRUE(events.empty());
}

TEST_F(QvRequestsTest, SilentServerTimesOutOnce) {
  // No bytes are written and the connection stays open, so only the timeout of 200 ms can end this
  // request.
  TestHttpServer server(r.io, [](const test::Request&) { return Reply{{}, true}; });
  RequestOptions options;
  options.timeout = 200ms;
  auto out = run("GET", server.url("/proxy/get_forks"), options);
  ASSERT_FALSE(out.ok());
  const auto* error = out.errorAs<HTTPTimeoutError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), "QUORVANE_HTTP_TIMEOUT");
  EXPECT_EQ(error->message(), "Request Timed out");
  // The failure adds xhrErrorType to the caller's metadata and leaves requestUrl in place.
  EXPECT_EQ(error->metadata["xhrErrorType"], "timeout");
  EXPECT_EQ(error->metadata["requestUrl"], "given");
  // The connection is abandoned, and nothing more is reported for it.
  EXPECT_TRUE(test::runUntil(r.io, [&] { return server.closedByClient() == 1; }));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["sub_type"], "http_timeout");
  EXPECT_EQ(events[0]["error"]["message"], "Request Timed out");
  EXPECT_EQ(events[0]["metadata"]["xhrErrorType"], "timeout");
}

TEST_F(QvRequestsTest, RefusedConnectionIsTheNetworkError) {
  auto out = run("GET", "http://127.0.0.1:" + std::to_string(test::refusedPort(r.io)) + "/x");
  ASSERT_FALSE(out.ok());
  // A failure to connect is a ConnectionError and no RequestError, so code that handles only
  // RequestError does not see it.
  EXPECT_EQ(out.errorAs<RequestError>(), nullptr);
  const auto* error = out.errorAs<ConnectionError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), "ECONNREFUSED");
  // rfind with position 0 tests for a prefix; the port that follows differs from run to run.
  EXPECT_EQ(error->message().rfind("connect ECONNREFUSED 127.0.0.1:", 0), 0u) << error->message();
  EXPECT_EQ(error->metadata["xhrErrorType"], "error");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["sub_type"], "http_request");
  EXPECT_EQ(events[0]["error"]["message"], error->message());
  EXPECT_EQ(events[0]["error"]["exception"]["code"], "ECONNREFUSED");
  EXPECT_EQ(events[0]["metadata"]["xhrErrorType"], "error");
}

// Adds a TLS server whose certificate comes from the test authority. A client does not know that
// authority unless a test adds it, so each test decides whether the handshake can succeed.
class HttpsRequestTest : public QvRequestsTest {
 protected:
  std::unique_ptr<boost::asio::ssl::context> serverTls = test::testServerTls();
  // Takes a plain pointer to the TLS context, so serverTls must be declared first and outlive the
  // server.
  TestHttpServer server{r.io, [](const test::Request&) { return answer(200, R"({"secure":true})"); }, serverTls.get()};
};

// The address uses "localhost", the name in the certificate, so the unknown authority is the only
// reason left to refuse.
TEST_F(HttpsRequestTest, UnknownAuthorityIsRefused) {
  auto out = run("GET", server.url("/x", "localhost"));
  ASSERT_FALSE(out.ok());
  const auto* error = out.errorAs<ConnectionError>();
  ASSERT_NE(error, nullptr);
  // What the service session tells apart as a certificate problem.
  EXPECT_TRUE(error->code().find("CERT") != std::string::npos ||
              error->code().find("LEAF_SIGNATURE") != std::string::npos)
      << error->code();
  // The handshake fails before the request is written, so the server never sees its path or
  // headers.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpsRequestTest, NameMustMatchTheCertificate) {
  requests.tlsContext().add_certificate_authority(boost::asio::buffer(test::readText(test::testCertificates().caPem)));
  auto ok = run("GET", server.url("/x", "localhost"));
  ASSERT_TRUE(ok.ok()) << ok.error->message();
  EXPECT_EQ(ok.value->body["secure"], true);
  // The certificate names "localhost" only.
  auto out = run("GET", server.url("/x", "127.0.0.1"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->code(), "ERR_TLS_CERT_ALTNAME_INVALID");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpsRequestTest, ExtraAuthorityComesFromTheEnvironment) {
  // The threadsafe style starts the test program afresh for the child, so a value that an earlier
  // test made this process read is not inherited, as it would be after a plain fork. The child
  // builds the fixture before it sets the variable, so the variable must not be read before the
  // request.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Read once per process, so the check runs in a process of its own.
  EXPECT_EXIT(
      {
        ::setenv("NODE_EXTRA_CA_CERTS", test::testCertificates().caPem.c_str(), 1);
        auto out = run("GET", server.url("/x", "localhost"));
        std::exit(out.ok() && out.value->statusCode == 200 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(QvRequestsTest, MetadataNamesTheProxyButNotItsCredentials) {
  auto& configs = r.cmd.commandConfigs;
  // The port is text here and a number in the second record; each appears in the metadata in the
  // type it was given.
  configs.proxy = ProxyRecord{ProxyRecord::Type::HostPort, "proxy.corp", "3128", "proxyUser", "proxyPass"};
  configs.cmdLineProxy = "--proxy-host";
  configs.useSystemCA = true;
  auto m = requests.generateMetadataForErrorEvent("https://local.quorvane.com/proxy/port");
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(m.dump(),
            R"({"source":"binary","requestFlags":{"proxy":{"type":"host-port","host":"proxy.corp","port":"3128"},)"
            R"("localProxy":false,"certificate":true},"connectionError":true,)"
            R"("requestUrl":"https://local.quorvane.com/proxy/port"})");

  // One record feeds two flags: a host-port record fills proxy and leaves localProxy false, and a
  // local proxy record does the reverse.
  configs.proxy = ProxyRecord{ProxyRecord::Type::LocalProxy, "local.corp", 8080, "localUser", "localPass"};
  configs.pacFile = "/home/u/proxy.pac";
  // An unset option leaves its key out altogether, which is why certificate is missing below
  // rather than false.
  configs.useSystemCA.reset();
  m = requests.generateMetadataForErrorEvent("https://x/");
  EXPECT_EQ(m["requestFlags"].dump(),
            R"({"proxy":false,"localProxy":{"host":"local.corp","port":8080},"pacFile":"/home/u/proxy.pac"})");
  // The credentials are spelled with "User" and "Pass", which occur nowhere else in the record, so
  // a search of the whole text finds them under any key.
  EXPECT_EQ(m.dump().find("User"), std::string::npos);
  EXPECT_EQ(m.dump().find("Pass"), std::string::npos);

  // The two sources are joined only when the authentication source is "binary" and the other one
  // differs: "binary" with "app" gives "binary-app", while "web" stays as it is.
  struct Case {
    const char *authentication, *source, *want;
  } sources[] = {
      {"binary", "binary", "binary"},
      {"binary", "app", "binary-app"},
      {"web", "app", "web"},
  };
  for (const auto& c : sources) {
    r.analytics.AUTHENTICATION_SOURCE = c.authentication;
    r.analytics.SOURCE = c.source;
    EXPECT_EQ(requests.generateMetadataForErrorEvent("http://x/")["source"], c.want);
  }
}

// An opener that stands for an unreachable proxy.
net::StreamOpener failingRoute(int& calls) {
  // The counter is captured by reference, so it must outlive the opener that is stored in
  // requests.
  return [&calls](boost::asio::any_io_executor ex, const net::StreamTarget&, boost::asio::cancellation_slot,
                  net::OpenHandler done) {
    ++calls;
    // Posted rather than called at once, so the failure arrives from a later handler, as that of a
    // real connection attempt does.
    boost::asio::post(ex, [ex, done] {
      done(boost::asio::error::connection_refused, net::OpenedStream{boost::asio::ip::tcp::socket(ex), false, {}});
    });
  };
}

// Counts the call and passes everything on to the direct opener, so a real connection to the test
// server is made.
net::StreamOpener countingDirect(int& calls) {
  return [&calls](boost::asio::any_io_executor ex, const net::StreamTarget& t, boost::asio::cancellation_slot slot,
                  net::OpenHandler done) {
    ++calls;
    net::directStreamOpener()(ex, t, slot, std::move(done));
  };
}

// Three posts with different routing flags. Their counters add up over the whole test, so each
// expected number includes the posts before it.
TEST_F(QvRequestsTest, EventPostRetriesDirectlyOnlyWhenRouted) {
  // This server hides the fixture's list of the same name; events below means the server.
  TestHttpServer events(r.io, [](const test::Request&) { return answer(404, "not json"); });
  net::HeaderList headers{{"Content-Type", "text/json"}};
  PlainRequestOptions options{"post",  "127.0.0.1", std::to_string(events.port()), "/send_event_internal",
                              headers, 3000ms};
  auto post = [&] {
    std::optional<AnswerOutcome> out;
    requests.sendRequestWithVanillaFallback(false, options, ordered_json{{"data", {{"a", 1}}}},
                                            [&](AnswerOutcome o) { out = std::move(o); });
    EXPECT_TRUE(test::runUntil(r.io, [&] { return out.has_value(); }));
    return *out;
  };
  int routed = 0, direct = 0;
  requests.openStream = failingRoute(routed);
  requests.vanillaOpenStream = countingDirect(direct);

  // Routing installed for plain HTTP: the second, direct attempt arrives.
  requests.proxyMonkeyPatched.http = true;
  auto out = post();
  ASSERT_TRUE(out.ok()) << out.error->message();
  // An answer of any kind ends the attempts: neither the 404 nor a body that is no JSON makes the
  // post fail.
  EXPECT_EQ(out.value->statusCode, 404);
  EXPECT_EQ(routed, 1);
  EXPECT_EQ(direct, 1);
  ASSERT_EQ(events.requests().size(), 1u);
  const auto& seen = events.requests()[0];
  EXPECT_EQ(seen.method_string(), "POST");
  EXPECT_EQ(seen.target(), "/send_event_internal");
  EXPECT_EQ(seen.body(), R"({"data":{"a":1}})");
  // The body is sent in chunks, so no length is announced.
  EXPECT_TRUE(seen.chunked());
  EXPECT_FALSE(seen.has_content_length());
  EXPECT_EQ(seen["Content-Type"], "text/json");

  // Routing for HTTPS only: a plain post that fails is not retried.
  requests.proxyMonkeyPatched = {false, true};
  out = post();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->code(), "ECONNREFUSED");
  // The post still went through openStream. The flag for plain HTTP decides only whether a second
  // attempt follows, so direct stays at 1.
  EXPECT_EQ(routed, 2);
  EXPECT_EQ(direct, 1);

  // Routed without a direct way out.
  requests.proxyMonkeyPatched = {true, true};
  requests.vanillaOpenStream = nullptr;
  out = post();
  ASSERT_FALSE(out.ok());
  // The caller gets this message instead of the refused connection, because a retry was due and no
  // opener was there to make it.
  EXPECT_EQ(out.error->message(), "Proxy flags not set correctly. Please contact support.");
  EXPECT_EQ(events.requests().size(), 1u);
}

// The body comes back as plain text and a 404 is still a success. A connection that ends after 4
// of the 40 announced bytes fails differently from one that ends before any answer.
TEST_F(QvRequestsTest, HttpRequestGivesTheBodyText) {
  struct Case {
    const char* name;
    Reply reply;
    std::string body;  // expected; empty for a failure
    std::string failure;
  } cases[] = {
      {"answer", answer(404, "my-identifier"), "my-identifier", ""},
      {"broken answer", Reply{{{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\nhalf"}}}, "",
       "Error in response data"},
      {"no answer", Reply{}, "", "socket hang up"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server(r.io, [&](const test::Request&) { return c.reply; });
    std::optional<TextOutcome> out;
    // The braces fill the options in order: method, host, port, path, headers and timeout.
    requests.httpRequest({"GET", "127.0.0.1", std::to_string(server.port()), "/local_identifier", {}, 3000ms},
                         [&](TextOutcome o) { out = std::move(o); });
    ASSERT_TRUE(test::runUntil(r.io, [&] { return out.has_value(); }));
    if (c.failure.empty()) {
      ASSERT_TRUE(out->ok());
      EXPECT_EQ(*out->value, c.body);
    } else {
      ASSERT_FALSE(out->ok());
      EXPECT_EQ(out->error->message(), c.failure);
    }
    EXPECT_EQ(server.requests().at(0).target(), "/local_identifier");
  }
}

}  // namespace
}  // namespace qv
