/*
 * Checks the decisions taken at start-up by handing in arguments, environment values and settings
 * text and comparing what comes back. The tests need no running worker, so a rule can be checked
 * by adding a row or a call. They start with the choice of the daemon path, go on to what the
 * supervisor derives from the command line, and end with the settings, the masked title and the
 * run identifier. They share no variables and can run in any order.
 */
#include <gtest/gtest.h>

#include "config/Masking.hpp"
#include "records/QvEnvironment.hpp"
#include "records/Settings.hpp"
#include "startup/QvRunner.hpp"
#include "startup/SupervisorPlan.hpp"

namespace qv {
namespace {

using Args = std::vector<std::string>;

// Either the flag or the value "true" in the environment leads to the daemon path; "false" does
// not. A fork's identifier overrules both, so a fork that inherits the variable does not become a
// daemon itself.
TEST(RoleDispatch, DaemonPathTable) {
  struct Case {
    Args args;
    std::optional<std::string> daemonEnv;
    bool daemonPath;
  } cases[] = {
      {{"--key", "k"}, std::nullopt, false},
      {{"--key", "k", "-d", "start"}, std::nullopt, true},
      {{"--daemon", "stop"}, std::nullopt, true},
      {{"--key", "k"}, "true", true},
      {{"--key", "k"}, "false", false},
      // Every fork carries the reserved stem in its identifier: never the daemon path.
      {{"-d", "start", "--local-identifier", "x-quorvane-fork-0"}, std::nullopt, false},
      {{"--key", "k"}, std::string("true"), true},
      {{"--local-identifier", "quorvane-fork-1"}, "true", false},
      // Only whole elements count as the daemon flag.
      {{"--daemon=start"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QvRunner::takesDaemonPath(c.args, c.daemonEnv), c.daemonPath)
        << ::testing::PrintToString(c.args) << " env=" << c.daemonEnv.value_or("<unset>");
  }
}

TEST(SupervisorPlan, ConfigFileIsMergedOnlyWhenAsked) {
  // The second argument switches merging off even when the file is named, and so do --help and
  // --version. The flag has to be an element of its own, as the last line shows.
  EXPECT_TRUE(shouldMergeConfigFile({"--config-file", "a.yml"}, false));
  EXPECT_FALSE(shouldMergeConfigFile({"--config-file", "a.yml"}, true));
  EXPECT_FALSE(shouldMergeConfigFile({"--help", "--config-file", "a.yml"}, false));
  EXPECT_FALSE(shouldMergeConfigFile({"--version", "--config-file", "a.yml"}, false));
  // "-h" is not "--help" here.
  EXPECT_TRUE(shouldMergeConfigFile({"-h", "--config-file", "a.yml"}, false));
  EXPECT_FALSE(shouldMergeConfigFile({"--config-file=a.yml"}, false));
}

TEST(SupervisorPlan, ContainerRule) {
  QvEnvironment env{Settings{}};
  auto inContainer = decideSandbox({"--key", "k"}, true, env.infos);
  EXPECT_EQ(inContainer.notice, "Container runtime environment detected");
  EXPECT_TRUE(inContainer.addPublicInterfaceFlag);

  // Notice and flag are decided separately: opting out drops the flag but the container is still
  // announced.
  auto optedOut = decideSandbox({"--no-container"}, true, env.infos);
  EXPECT_EQ(optedOut.notice, "Container runtime environment detected");
  EXPECT_FALSE(optedOut.addPublicInterfaceFlag);

  auto overridden = decideSandbox({"--public-interface-services"}, false, env.infos);
  EXPECT_EQ(overridden.notice,
            "Container runtime environment not detected, but user passed override (--public-interface-services)");
  // The user has already passed the flag, so it must not be added again.
  EXPECT_FALSE(overridden.addPublicInterfaceFlag);

  auto plain = decideSandbox({"--key", "k"}, false, env.infos);
  EXPECT_FALSE(plain.notice.has_value());
  EXPECT_FALSE(plain.addPublicInterfaceFlag);
}

TEST(SupervisorPlan, ExtraCaChoice) {
  const std::string sys = "/usr/local/etc/openssl/cert.pem";
  using K = ExtraCaChoice::Kind;
  EXPECT_EQ(chooseExtraCa({"--key", "k"}, sys).kind, K::Unchanged);
  // With both flags present the named file wins over the system store.
  auto file = chooseExtraCa({"--use-ca-certificate", "/tmp/ca.pem", "--use-system-installed-ca"}, sys);
  EXPECT_EQ(file.kind, K::CertificateFile);
  EXPECT_EQ(file.path, "/tmp/ca.pem");
  // A flag without value, or "undefined", is no choice; the system flag applies then.
  EXPECT_EQ(chooseExtraCa({"--use-ca-certificate"}, sys).kind, K::Unchanged);
  EXPECT_EQ(chooseExtraCa({"--use-ca-certificate", "undefined"}, sys).kind, K::Unchanged);
  // Here --use-ca-certificate is last and has no value, so it drops out and the system store is
  // left.
  auto system = chooseExtraCa({"--use-system-installed-ca", "--use-ca-certificate"}, sys);
  EXPECT_EQ(system.kind, K::SystemStore);
  EXPECT_EQ(system.path, sys);
}

TEST(SupervisorPlan, TlsRejectIsForcedBackOn) {
  EXPECT_EQ(forcedTlsRejectValue(std::string("0")), "1");
  EXPECT_EQ(forcedTlsRejectValue(std::string("false")), "1");
  // An empty value and a missing one are handed back as they are; neither is turned into "1".
  EXPECT_EQ(forcedTlsRejectValue(std::string("")), "");
  EXPECT_EQ(forcedTlsRejectValue(std::nullopt), std::nullopt);
}

TEST(Settings, FileNameFollowsConfAndStaysInTheExecutableFolder) {
  EXPECT_EQ(Settings::filePath("/opt/qv", {}), "/opt/qv/qv_local.json");
  EXPECT_EQ(Settings::filePath("/opt/qv", {"--conf", "other.json"}), "/opt/qv/other.json");
  // An absolute name is placed below the folder as well. Joining with std::filesystem's slash
  // operator would give /etc/x.json instead, since an absolute right side replaces the left.
  EXPECT_EQ(Settings::filePath("/opt/qv", {"--conf", "/etc/x.json"}), "/opt/qv/etc/x.json");
}

TEST(Settings, JsonOverridesOnlyWhatItNames) {
  Settings s;
  // An unknown name is ignored and an empty host keeps its default, and neither makes the call
  // fail.
  ASSERT_TRUE(s.applyJson(R"({"event_host":"127.0.0.1:9","unknown":1,"web_host":""})"));
  EXPECT_EQ(s.eventHost, "127.0.0.1:9");
  EXPECT_EQ(s.webHost, "www.quorvane.com");
  EXPECT_FALSE(s.applyJson("[1,2]"));
  EXPECT_FALSE(s.applyJson("{not json"));
  // Well-formed but nested 100,000 deep: this has to come back as false, where a recursive walk
  // could run out of stack.
  EXPECT_FALSE(s.applyJson(R"({"event_host":)" + std::string(100000, '[') + std::string(100000, ']') + "}"));
}

TEST(Settings, NumbersOutsideTheirBoundsKeepTheDefaults) {
  // Each value is tried in all three fields. 18446744073709551615 would turn into -1 in a signed
  // 64-bit number, 600001 is one above the longest timeout, and the quoted 5 is text. The call
  // still succeeds; only the fields keep their defaults.
  for (const char* value : {"0", "-1", "1e300", "18446744073709551615", "9223372036854775807", "600001", "\"5\""}) {
    Settings s;
    ASSERT_TRUE(s.applyJson(std::string(R"({"pac_evaluation_timeout_ms":)") + value + R"(,"pac_memory_limit_bytes":)" +
                            value + R"(,"max_fork_processes":)" + value + "}"));
    EXPECT_EQ(s.pacEvaluationTimeoutMs, Settings{}.pacEvaluationTimeoutMs) << value;
    EXPECT_EQ(s.pacMemoryLimitBytes, Settings{}.pacMemoryLimitBytes) << value;
    EXPECT_EQ(s.maxForkProcesses, 0) << value;
  }
  Settings s;
  ASSERT_TRUE(
      s.applyJson(R"({"pac_evaluation_timeout_ms":600000,"pac_memory_limit_bytes":2097152,"max_fork_processes":4})"));
  EXPECT_EQ(s.pacEvaluationTimeoutMs, 600000);
  EXPECT_EQ(s.pacMemoryLimitBytes, 2097152);
  EXPECT_EQ(s.maxForkProcesses, 4);
}

TEST(ProcessTitle, SecretsAreMasked) {
  // Both ways of writing a value are masked, after a space and after an equals sign, while the
  // folder passes through.
  EXPECT_EQ(redactInfoFromPS({"--key", "abc", "--proxy-pass=pw", "--folder", "/x"}),
            "--key *** --proxy-pass=*** --folder /x");
}

TEST(RunIdentifier, TwentyCharactersColonMilliseconds) {
  auto id = QvRunner::makeRunIdentifier();
  auto colon = id.find(':');
  ASSERT_EQ(colon, 20u);
  // The cast is needed because isalnum is undefined for negative character values.
  for (size_t i = 0; i < colon; ++i) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(id[i])));
  // The bound has thirteen digits, so a clock in seconds, with ten, would fail here.
  EXPECT_GT(std::stoll(id.substr(colon + 1)), 1700000000000LL);
}

}  // namespace
}  // namespace qv
