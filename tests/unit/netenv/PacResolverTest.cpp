// Reading PAC answers, and the PAC file's checks at start-up.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TestContext.hpp"
#include "netenv/PacEvaluator.hpp"
#include "netenv/PacResolver.hpp"

namespace qv {
namespace {

using nlohmann::ordered_json;

TEST(PacAnswers, ProxyDetailsOfTheFirstEntry) {
  struct {
    const char* answer;
    ordered_json details;
  } cases[] = {
      {"DIRECT", "DIRECT"},
      {"PROXY p1:8080; DIRECT", {{"host", "p1"}, {"port", "8080"}}},
      {"  ;PROXY p1:8080", {{"host", "p1"}, {"port", "8080"}}},
      {"PROXY p1", {{"host", "p1"}, {"port", 80}}},
      {"SOCKS s:1080; PROXY p1:8080", "DIRECT"},
      {"HTTPS p1:443", "DIRECT"},
      {"PROXY :8080", "DIRECT"},
      {"PROXY", "DIRECT"},
      {"", "DIRECT"},
      {"PROXY p1:99999", "DIRECT"},
      {"PROXY p1:80a", "DIRECT"},
      {"PROXY p1:65535", {{"host", "p1"}, {"port", "65535"}}},
      // Entries without blanks after their semicolons.
      {"PROXY p1:8080;DIRECT", {{"host", "p1"}, {"port", "8080"}}},
      {";;PROXY p2:3128;PROXY p1:8080;DIRECT", {{"host", "p2"}, {"port", "3128"}}},
      {"DIRECT;PROXY p1:8080", "DIRECT"},
      {"SOCKS s:1080;PROXY p1:8080", "DIRECT"},
  };
  for (const auto& c : cases) {
    test::TestContext t;
    EXPECT_EQ(getProxyDetails(c.answer, t.log).toJson(), c.details) << c.answer;
  }

  test::TestContext t;
  t.log.verboseLogging = true;
  t.log.extraVerboseLogging = true;
  getProxyDetails("PROXY p1:99999", t.log);
  getProxyDetails("PROXY p1:8080", t.log);
  EXPECT_EQ(t.joined(),
            "1:[Pac Resolver] Invalid port number 99999 for PROXY p1:99999. Using DIRECT proxy.\n"
            "1:[Pac Resolver] {\"host\":\"p1\",\"port\":\"8080\"}\n");
}

TEST(PacAnswers, AnAnswerThatIsNoUtf8IsReadAndShownWithoutFailing) {
  // What a script's "PROXY \uD800bad:8080" gives: a lone surrogate, which is
  // no UTF-8. Nothing is formatted while extra-verbose lines are off; when
  // they are on, the line shows a replacement character.
  const std::string answer =
      "PROXY \xED\xA0\x80"
      "bad:8080";
  for (bool extraVerbose : {false, true}) {
    test::TestContext t;
    t.log.extraVerboseLogging = extraVerbose;
    PacProxyDetails d;
    ASSERT_NO_THROW(d = getProxyDetails(answer, t.log));
    EXPECT_FALSE(d.direct);
    EXPECT_EQ(d.host,
              "\xED\xA0\x80"
              "bad");
    EXPECT_EQ(t.joined().find("\xEF\xBF\xBD"
                              "bad") != std::string::npos,
              extraVerbose)
        << t.joined();
  }
}

class PacStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qv-pac-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    auto path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  // Runs the loop until the process would have ended or `next` ran.
  static void settle(test::TestContext& t, const bool& nextRan) {
    while (!t.exitCode && !nextRan && t.io.run_one_for(std::chrono::seconds(10))) {
    }
    t.io.poll();
  }
  std::filesystem::path dir_;
};

TEST_F(PacStartup, AFileThatCannotBeReadOrCompiledEndsWith3012) {
  const std::string cases[] = {write("broken.pac", "function FindProxyForURL(u, h) {"), (dir_ / "missing.pac").string(),
                               dir_.string()};
  for (const auto& path : cases) {
    test::TestContext t;
    t.progress.versionShown = true;
    PacEvaluator evaluator(t.io);
    bool nextRan = false;
    loadAndValidatePacFile(t.ctx, evaluator, path, [&](std::string) { nextRan = true; });
    settle(t, nextRan);
    EXPECT_FALSE(nextRan) << path;
    EXPECT_EQ(t.exitCode, 127) << path;
    const std::string out = t.joined();
    EXPECT_NE(out.find("2:[ERROR] Unable to parse the supplied PAC file at: " + path + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("2:[ERROR] Please check the syntax and try again\n"), std::string::npos) << out;
    EXPECT_NE(out.find("2:[ERROR] DATA_INCORRECT:3012 "), std::string::npos) << out;
  }
}

TEST_F(PacStartup, AFileThatCannotResolveTheServiceHostEndsWith4004) {
  test::TestContext t;
  t.progress.versionShown = true;
  t.repeaterConfig.qvHost = "api.service.example";
  PacEvaluator evaluator(t.io);
  bool nextRan = false;
  loadAndValidatePacFile(t.ctx, evaluator, write("throws.pac", "function FindProxyForURL(u, h) { throw 'no route'; }"),
                         [&](std::string) { nextRan = true; });
  settle(t, nextRan);
  EXPECT_FALSE(nextRan);
  EXPECT_EQ(t.exitCode, QvFatalExit::exitCodeFor(4004));
  EXPECT_NE(t.joined().find("[Pac Resolver] Error in resolving proxy via PAC for api.service.example: no route"),
            std::string::npos)
      << t.joined();
}

TEST_F(PacStartup, AWorkingFileTellsTheRouteAndGoesOn) {
  test::TestContext t;
  t.log.verboseLogging = true;
  t.repeaterConfig.qvHost = "api.service.example";
  PacEvaluator evaluator(t.io);
  const std::string script = "function FindProxyForURL(u, h) { return 'PROXY corp:3128; DIRECT'; }";
  std::optional<std::string> loaded;
  bool nextRan = false;
  loadAndValidatePacFile(t.ctx, evaluator, write("ok.pac", script), [&](std::string s) {
    loaded = s;
    nextRan = true;
  });
  settle(t, nextRan);
  EXPECT_FALSE(t.exitCode);
  EXPECT_EQ(loaded, script);
  EXPECT_EQ(t.joined(),
            "1:[Pac Resolver] Request to api.service.example will be routed through PROXY corp:3128; DIRECT\n");

  // The connected notice's question: a failing script counts as DIRECT.
  std::vector<std::string> routes;
  pacRouteFor(t.ctx, evaluator, script, "alias.local", [&](std::string r) { routes.push_back(r); });
  pacRouteFor(t.ctx, evaluator, "syntax error here(", "alias.local", [&](std::string r) { routes.push_back(r); });
  t.io.restart();
  while (routes.size() < 2 && t.io.run_one_for(std::chrono::seconds(10))) {
  }
  std::sort(routes.begin(), routes.end());
  EXPECT_EQ(routes, (std::vector<std::string>{"DIRECT", "corp:3128"}));
}

}  // namespace
}  // namespace qv
