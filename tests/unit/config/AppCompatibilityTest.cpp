/*
 * Checks what happens when the control port is already taken, and the rules for the app's
 * identifier and listen address. For the port, a small HTTP server runs on the worker's own io
 * context, so client and server share one thread and one loop. The clash handler calls one of two
 * callbacks, which notes the outcome and stops the loop; the expectations follow once run() has
 * returned. The last test needs no network and reads the rules directly.
 */
#include "config/AppCompatibility.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "TestWorker.hpp"

namespace qv {
namespace {

using boost::asio::ip::tcp;

// Answers every connection with the given HTTP response; a response of
// nullopt accepts and never answers.
class FakeControlPort {
 public:
  // Port 0 lets the system pick a free port, which port() then reports, so tests do not collide on
  // a fixed number. One accept is started, so an instance serves a single connection.
  FakeControlPort(boost::asio::io_context& io, std::optional<std::string> response)
      : acceptor_(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)), response_(std::move(response)) {
    accept();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto s = std::make_shared<tcp::socket>(std::move(socket));
      // Without this the last reference would go with the handler, closing the socket, and the
      // client would see an end of stream instead of the silence a nullopt response stands for.
      held_.push_back(s);
      // The dynamic buffer only refers to the string, so the handler shares its ownership until
      // the read is done.
      auto buf = std::make_shared<std::string>();
      boost::asio::async_read_until(
          *s, boost::asio::dynamic_buffer(*buf), "\r\n\r\n", [this, s, buf](boost::system::error_code ec2, size_t) {
            if (ec2 || !response_) return;
            boost::asio::async_write(*s, boost::asio::buffer(*response_), [s](boost::system::error_code, size_t) {
              boost::system::error_code ignored;
              s->shutdown(tcp::socket::shutdown_both, ignored);
            });
          });
    });
  }

  tcp::acceptor acceptor_;
  std::optional<std::string> response_;
  std::vector<std::shared_ptr<tcp::socket>> held_;
};

std::string httpAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(PortClash, AnAppInstanceOnThePortIsAvoided) {
  test::TestWorker w({});
  FakeControlPort fake(w.io, httpAnswer(R"({"localIdentifier":"nativeapp:m1"})"));
  auto& app = w.args.appCompat();
  app.controlHttpPort = fake.port();
  const auto& events = w.steps.dashboardEvents;
  std::string outcome;
  app.handleAuthServerPortClash(
      [&] {
        outcome = "avoided";
        EXPECT_TRUE(w.identity.onlyGantrel);  // switched on before the callback runs
        w.io.stop();
      },
      [&] {
        outcome = "clash";
        w.io.stop();
      });
  w.io.run();
  EXPECT_EQ(outcome, "avoided");
  EXPECT_NE(w.out.find("[WARNING] Detected instance of QuorvaneLocal Application, running in onlyGantrel mode to "
                       "avoid port clash"),
            std::string::npos);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "PORT_CLASH_AVOIDED");
  // Compared as text, so the order of the keys and the form of the numbers count too.
  EXPECT_EQ(events[0].second.dump(), R"({"binaryVersion":8.9,"semanticVersion":"8.9.3"})");
}

TEST(PortClash, AnythingElseOnThePortIsAClash) {
  struct Case {
    const char* name;
    std::optional<std::string> response;
    bool listening;
  };
  const std::vector<Case> cases{
      {"another identifier", httpAnswer(R"({"localIdentifier":"build-7"})"), true},
      {"no JSON", httpAnswer("<html></html>"), true},
      {"no answer in time", std::nullopt, true},
      {"nothing listens", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestWorker w({});
    auto& app = w.args.appCompat();
    // Keeps the case without an answer short; the other cases must still get their loopback answer
    // within this time.
    app.remoteIdentifierTimeout = std::chrono::milliseconds(200);
    // Declared outside the branch so that it lives through run(), and after the worker so that it
    // is destroyed before the io context it uses.
    std::optional<FakeControlPort> fake;
    if (c.listening) {
      fake.emplace(w.io, c.response);
      app.controlHttpPort = fake->port();
    } else {
      // Finds a port that was free a moment ago. The acceptor closes at the end of this branch,
      // before the check runs, so nothing listens there.
      tcp::acceptor probe(w.io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
      app.controlHttpPort = probe.local_endpoint().port();
    }
    std::string outcome;
    app.handleAuthServerPortClash(
        [&] {
          outcome = "avoided";
          w.io.stop();
        },
        [&] {
          outcome = "clash";
          w.io.stop();
        });
    w.io.run();
    EXPECT_EQ(outcome, "clash");
    // A clash must leave the mode as it was and print nothing; the caller learns of it only
    // through the callback.
    EXPECT_FALSE(w.identity.onlyGantrel);
    EXPECT_EQ(w.out, "");
  }
}

TEST(AppRules, IdentifierAndListenAddress) {
  test::TestWorker w({"--app"});
  auto& app = w.args.appCompat();
  EXPECT_TRUE(app.checkForAppParameter());
  EXPECT_FALSE(app.isAppIdentifier());
  // App mode without a machine identifier has no identifier to apply.
  EXPECT_FALSE(app.setAppIdentifier());
  EXPECT_EQ(app.getServerHost(), "127.0.0.1");
  w.cmd.commandConfigs.publicInterfaceServices = true;
  EXPECT_EQ(app.getServerHost(), "0.0.0.0");
  EXPECT_EQ(app.getConfigKeyForBinary("K").credential(), "K");
  // Both are set to the same text, and the answer that was false above turns true.
  w.identity.appIdentifier = "nativeapp:m";
  w.cmd.commandConfigs.tunnelIdentifier = "nativeapp:m";
  EXPECT_TRUE(app.isAppIdentifier());
}

}  // namespace
}  // namespace qv
