// Posts over kept-alive connections: one connection for posts that follow
// each other, a post that meets a connection the server closed while idle
// sent again on a fresh one, any status as success, and failures with their
// codes, and which of them count as system errors.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <string>
#include <vector>

#include "../support/TestHttpServer.hpp"
#include "net/ConnectErrors.hpp"
#include "net/HttpPostClient.hpp"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::TestHttpServer;

class HttpPostClientTest : public ::testing::Test {
 protected:
  struct Result {
    bool done = false;
    std::optional<ChannelError> failure;
    std::vector<uint8_t> body;
  };

  std::shared_ptr<HttpPostClient> client(unsigned short port, std::chrono::milliseconds timeout = 5s) {
    HttpPostOptions o;
    o.target = {"127.0.0.1", std::to_string(port), Scheme::Http,
                "http://127.0.0.1:" + std::to_string(port) + "/p/k/8.9"};
    o.path = "/p/k/8.9";
    o.inactivityTimeout = timeout;
    return makeHttpPostClient(io.get_executor(), std::move(o));
  }

  Result post(HttpPostClient& c, const std::string& text) {
    Result r;
    c.post(std::vector<uint8_t>(text.begin(), text.end()), [&r](std::optional<ChannelError> f, std::vector<uint8_t> b) {
      r.done = true;
      r.failure = std::move(f);
      r.body = std::move(b);
    });
    EXPECT_FALSE(r.done) << "never before post returns";
    EXPECT_TRUE(test::runUntil(io, [&] { return r.done; }));
    return r;
  }

  boost::asio::io_context io;
};

TEST_F(HttpPostClientTest, PostsThatFollowEachOtherShareOneConnectionWhateverTheStatus) {
  int n = 0;
  TestHttpServer server(io, [&n](const test::Request&) { return test::keptAnswer(++n == 2 ? 500 : 200); });
  auto c = client(server.port());
  for (const char* text : {"one", "two", "three"}) {
    auto r = post(*c, text);
    EXPECT_FALSE(r.failure) << text;
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), text) << "the body comes back";
  }
  EXPECT_EQ(server.accepted(), 1);
  ASSERT_EQ(server.requests().size(), 3u);
  const auto& req = server.requests()[2];
  EXPECT_EQ(req.method(), boost::beast::http::verb::post);
  EXPECT_EQ(req.target(), "/p/k/8.9");
  EXPECT_EQ(req.body(), "three");
  EXPECT_EQ(req[boost::beast::http::field::content_type], "application/octet-stream");
  EXPECT_EQ(c->openConnections(), 1u);
}

TEST_F(HttpPostClientTest, APostOnAConnectionTheServerClosedIsSentAgainOnAFreshOne) {
  // Each connection answers one post without saying it closes, then goes.
  TestHttpServer server(io, [](const test::Request&) {
    Reply r = test::keptAnswer(200);
    r.keepAlive = false;
    return r;
  });
  auto c = client(server.port());
  EXPECT_FALSE(post(*c, "first").failure);
  io.restart();
  io.run_for(50ms);
  EXPECT_FALSE(post(*c, "second").failure);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].body(), "second");
  EXPECT_EQ(server.accepted(), 2);
}

TEST_F(HttpPostClientTest, FailuresCarryTheirCodes) {
  {
    auto c = client(test::refusedPort(io));
    auto r = post(*c, "x");
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(errorCodeName(r.failure->code), "ECONNREFUSED");
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "x");
  }
  {
    TestHttpServer silent(io, [](const test::Request&) { return Reply{{}, true}; });
    auto c = client(silent.port(), 200ms);
    auto r = post(*c, "x");
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(errorCodeName(r.failure->code), "ETIMEDOUT");
  }
  {
    // Hung up on without an answer: not sent again, since the server had it.
    TestHttpServer rude(io, [](const test::Request&) { return Reply{}; });
    auto c = client(rude.port());
    auto r = post(*c, "x");
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(errorCodeName(r.failure->code), "ECONNRESET");
    EXPECT_EQ(rude.requests().size(), 1u);
  }
}

// Where a failure is passed on as a system error (a lost frame of the HTTP
// fallback ends its local connection with it), only operating-system errors
// count as one; the others, like a failed name look-up, are none.
TEST(ConnectErrors, OnlyOperatingSystemErrorsAreSystemErrors) {
  struct Case {
    const char* name;
    boost::system::error_code ec;
    boost::system::error_code system;  // empty: none
    const char* shown;                 // the name logs show; null: not asked
  } cases[] = {
      {"reset", boost::asio::error::connection_reset, boost::asio::error::connection_reset, "ECONNRESET"},
      {"generic", make_error_code(boost::system::errc::broken_pipe),
       boost::system::error_code(EPIPE, boost::system::system_category()), "EPIPE"},
      {"time-out", boost::asio::error::timed_out, boost::asio::error::timed_out, "ETIMEDOUT"},
      {"name look-up", boost::asio::error::host_not_found, {}, "ENOTFOUND"},
      {"end of stream", boost::beast::http::error::end_of_stream, {}, ""},
      {"TLS", boost::asio::ssl::error::stream_truncated, {}, ""},
      {"no error", {}, {}, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(systemError(c.ec), c.system) << c.name;
    if (c.shown) {
      EXPECT_EQ(errorCodeName(c.ec), c.shown) << c.name;
    }
  }
}

}  // namespace
}  // namespace qv::net
