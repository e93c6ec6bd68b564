// System proxy discovery: each form of the proxy environment variables and of
// scutil's output to its record, state and worker arguments.

#include <gtest/gtest.h>

#include <map>

#include "TestContext.hpp"
#include "netenv/ProxyDiscovery.hpp"
#include "platform/System.hpp"

namespace qv {
namespace {

using nlohmann::json;

DiscoverySources linuxWith(std::map<std::string, std::string> env) {
  return {"linux",
          [env](const std::string& name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
          },
          []() -> std::string { throw std::runtime_error("not on this platform"); }};
}

DiscoverySources macWith(std::string scutil) {
  return {"darwin", [](const std::string&) { return std::optional<std::string>(); }, [scutil] { return scutil; }};
}

const std::vector<std::string> BASE_ARGS{"--key", "k"};
std::vector<std::string> withFlags(const std::string& host, const std::string& port) {
  auto a = BASE_ARGS;
  a.insert(a.end(), {"--proxy-host", host, "--proxy-port", port});
  return a;
}

struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  json record;
  std::vector<std::string> args;
};

TEST(ProxyDiscovery, LinuxEnvironmentTable) {
  const Case cases[] = {
      {"no variable", {}, {{"enabled", false}, {"state", 0}}, BASE_ARGS},
      {"HTTP_PROXY",
       {{"HTTP_PROXY", "http://proxy.corp:3128"}},
       {{"enabled", true},
        {"type", "http"},
        {"hostName", "proxy.corp"},
        {"port", "3128"},
        {"platform", "linux"},
        {"state", 1}},
       withFlags("proxy.corp", "3128")},
      {"lower-case http_proxy, empty upper-case",
       {{"HTTP_PROXY", ""}, {"http_proxy", "10.1.2.3:8080"}},
       {{"enabled", true},
        {"type", "http"},
        {"hostName", "10.1.2.3"},
        {"port", "8080"},
        {"platform", "linux"},
        {"state", 1}},
       withFlags("10.1.2.3", "8080")},
      {"HTTPS_PROXY replaces HTTP_PROXY",
       {{"HTTP_PROXY", "http://a.corp:1"}, {"https_proxy", "http://b.corp:2/"}},
       {{"enabled", true},
        {"type", "https"},
        {"hostName", "b.corp"},
        {"port", "2"},
        {"platform", "linux"},
        {"state", 1}},
       withFlags("b.corp", "2")},
      {"user and password",
       {{"HTTPS_PROXY", "https://alice:s3cret@proxy.corp:8443"}},
       {{"enabled", true},
        {"type", "https"},
        {"hostName", "proxy.corp"},
        {"port", "8443"},
        {"auth", true},
        {"user", "alice"},
        {"password", "s3cret"},
        {"platform", "linux"},
        {"state", 2}},
       withFlags("proxy.corp", "8443")},
      {"password holding ':' and '@'",
       {{"HTTPS_PROXY", "http://alice:p:a@ss@proxy.corp:3128"}},
       {{"enabled", true},
        {"type", "https"},
        {"hostName", "proxy.corp"},
        {"port", "3128"},
        {"auth", true},
        {"user", "alice"},
        {"password", "p:a@ss"},
        {"platform", "linux"},
        {"state", 2}},
       withFlags("proxy.corp", "3128")},
      {"percent-encoded credentials",
       {{"HTTP_PROXY", "http://dom%5Calice:p%3A%40%25ss@proxy.corp:3128"}},
       {{"enabled", true},
        {"type", "http"},
        {"hostName", "proxy.corp"},
        {"port", "3128"},
        {"auth", true},
        {"user", "dom\\alice"},
        {"password", "p:@%ss"},
        {"platform", "linux"},
        {"state", 2}},
       withFlags("proxy.corp", "3128")},
      {"user without password",
       {{"HTTP_PROXY", "http://bob@proxy.corp:8080"}},
       {{"enabled", true},
        {"type", "http"},
        {"hostName", "proxy.corp"},
        {"port", "8080"},
        {"auth", true},
        {"user", "bob"},
        {"platform", "linux"},
        {"state", 3}},
       BASE_ARGS},
      {"credentials of the HTTP value do not carry over",
       {{"HTTP_PROXY", "http://u:p@a.corp:1"}, {"HTTPS_PROXY", "http://b.corp:2"}},
       {{"enabled", true},
        {"type", "https"},
        {"hostName", "b.corp"},
        {"port", "2"},
        {"platform", "linux"},
        {"state", 1}},
       withFlags("b.corp", "2")},
      {"host with an underscore",
       {{"HTTP_PROXY", "http://proxy_1.corp:3128"}},
       {{"enabled", true},
        {"type", "http"},
        {"hostName", "proxy_1.corp"},
        {"port", "3128"},
        {"platform", "linux"},
        {"state", 0}},
       BASE_ARGS},
      {"port out of range",
       {{"HTTP_PROXY", "proxy.corp:65536"}},
       {{"enabled", true},
        {"type", "http"},
        {"hostName", "proxy.corp"},
        {"port", "65536"},
        {"platform", "linux"},
        {"state", 0}},
       BASE_ARGS},
      {"no port",
       {{"HTTP_PROXY", "http://proxy.corp"}},
       {{"enabled", true}, {"type", "http"}, {"hostName", "proxy.corp"}, {"platform", "linux"}, {"state", 0}},
       BASE_ARGS},
  };
  for (const auto& c : cases) {
    auto args = BASE_ARGS;
    json record = discoverProxy(args, linuxWith(c.env));
    EXPECT_EQ(record, c.record) << c.name << ": " << record.dump();
    EXPECT_EQ(args, c.args) << c.name;
  }
}

TEST(ProxyDiscovery, UserFlagsWinAndTheDisableFlag) {
  const auto sources = linuxWith({{"HTTP_PROXY", "http://proxy.corp:3128"}});
  for (const char* flag : {"--proxy-host", "--proxy-port", "--local-proxy-host", "--local-proxy-port", "--pac-file"}) {
    std::vector<std::string> args{flag, "x"};
    json record = discoverProxy(args, sources);
    EXPECT_FALSE(record.contains("state")) << flag;
    EXPECT_EQ(args, (std::vector<std::string>{flag, "x"})) << flag;
  }
  // Only the exact spelling counts.
  std::vector<std::string> args{"--proxy-host=x"};
  EXPECT_EQ(discoverProxy(args, sources)["state"], 1);

  std::vector<std::string> disabled{"--disable-proxy-discovery"};
  json record = discoverProxy(disabled, sources);
  EXPECT_EQ(record["state"], AUTO_PROXY_STATES::USER_DISABLED);
  EXPECT_EQ(disabled.size(), 1u);
}

const char* SCUTIL_BOTH = R"(<dictionary> {
  ExceptionsList : <array> {
    0 : *.local
    1 : 169.254/16
  }
  FTPPassive : 1
  HTTPEnable : 1
  HTTPPort : 8080
  HTTPProxy : http://plain.corp
  HTTPSEnable : 1
  HTTPSPort : 8443
  HTTPSProxy : https://secure.corp
  ProxyAutoConfigEnable : 0
}
)";

TEST(ProxyDiscovery, ScutilOutputTable) {
  struct MacCase {
    const char* name;
    std::string scutil;
    json record;
    std::vector<std::string> args;
  } cases[] = {
      {"HTTP and HTTPS: the HTTPS proxy, scheme removed",
       SCUTIL_BOTH,
       {{"enabled", true},
        {"type", "https"},
        {"hostName", "secure.corp"},
        {"port", "8443"},
        {"platform", "darwin"},
        {"state", 1}},
       withFlags("secure.corp", "8443")},
      {"HTTP with a scheme",
       "<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : 3128\n  HTTPProxy : http://plain.corp\n}\n",
       {{"enabled", true},
        {"type", "http"},
        {"hostName", "plain.corp"},
        {"port", "3128"},
        {"platform", "darwin"},
        {"state", 1}},
       withFlags("plain.corp", "3128")},
      {"a user name without password",
       "<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : 3128\n  HTTPProxy : plain.corp\n  HTTPUser : alice\n}\n",
       {{"enabled", true},
        {"type", "http"},
        {"hostName", "plain.corp"},
        {"port", "3128"},
        {"auth", true},
        {"user", "alice"},
        {"platform", "darwin"},
        {"state", 3}},
       BASE_ARGS},
      {"only a PAC file",
       "<dictionary> {\n  HTTPEnable : 0\n  ProxyAutoConfigEnable : 1\n  ProxyAutoConfigURLString : "
       "http://wpad/wpad.dat\n}\n",
       {{"enabled", true}, {"type", "pac"}, {"pacURL", "http://wpad/wpad.dat"}, {"platform", "darwin"}, {"state", 4}},
       BASE_ARGS},
      {"nothing enabled",
       "<dictionary> {\n  HTTPEnable : 0\n}\n",
       {{"enabled", false}, {"platform", "darwin"}, {"state", 0}},
       BASE_ARGS},
  };
  for (const auto& c : cases) {
    auto args = BASE_ARGS;
    json record = discoverProxy(args, macWith(c.scutil));
    EXPECT_EQ(record, c.record) << c.name << ": " << record.dump();
    EXPECT_EQ(args, c.args) << c.name;
  }

  auto d = parseDictionary(SCUTIL_BOTH);
  EXPECT_EQ(d["HTTPSProxy"], "https://secure.corp");
  EXPECT_EQ(d["0"], "*.local");
  EXPECT_EQ(d.count("ExceptionsList"), 0u);

  // A failing command fails discovery.
  DiscoverySources failing = macWith("");
  failing.scutilProxy = []() -> std::string { throw std::runtime_error("scutil --proxy failed"); };
  auto args = BASE_ARGS;
  EXPECT_THROW(discoverProxy(args, failing), std::runtime_error);
}

TEST(ProxyDiscovery, HostAndPortSyntax) {
  struct {
    const char* text;
    bool host;
    bool port;
  } cases[] = {
      {"proxy", true, false},     {"proxy.corp.example", true, false},
      {"a-b.c1", true, false},    {"-a.corp", false, false},
      {"a-.corp", false, false},  {"a..corp", false, false},
      {"a_b.corp", false, false}, {"proxy.", false, false},
      {"", false, false},         {"10.0.0.1", true, false},
      {"0", true, true},          {"8080", true, true},
      {"0080", true, true},       {"65535", true, true},
      {"65536", true, false},     {"99999", true, false},
      {"123456", true, false},    {"80a", true, false},
      {"256.1.1.1", true, false}, {"01.2.3.4", true, false},
      {"[::1]", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validHostName(c.text), c.host) << c.text;
    EXPECT_EQ(validPort(c.text), c.port) << c.text;
  }
}

class DiscoveryEnv : public ::testing::Test {
 protected:
  void TearDown() override { platform::unsetEnv("DETECTED_PROXY_SETTINGS"); }
};

TEST_F(DiscoveryEnv, WorkerReadsTheRecord) {
  platform::unsetEnv("DETECTED_PROXY_SETTINGS");
  EXPECT_EQ(getProxySettingsFromEnv(true), json::object());

  platform::setEnv("DETECTED_PROXY_SETTINGS", "{not json");
  EXPECT_EQ(getProxySettingsFromEnv(false), (json{{"error", "JSON parse error in code"}, {"platform", "linux"}}));
  EXPECT_FALSE(discoveredProxyCredentials());

  json record = {{"enabled", true}, {"hostName", "p"},  {"port", "1"}, {"auth", true},
                 {"user", "alice"}, {"password", "pw"}, {"state", 2}};
  platform::setEnv("DETECTED_PROXY_SETTINGS", record.dump());
  EXPECT_EQ(getProxySettingsFromEnv(true), record);
  json withoutCredentials = record;
  withoutCredentials.erase("user");
  withoutCredentials.erase("password");
  EXPECT_EQ(getProxySettingsFromEnv(false), withoutCredentials);
  auto creds = discoveredProxyCredentials();
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->user, "alice");
  EXPECT_EQ(creds->password, "pw");

  // Credentials of a proxy that discovery did not enable are not taken.
  record["state"] = 3;
  platform::setEnv("DETECTED_PROXY_SETTINGS", record.dump());
  EXPECT_FALSE(discoveredProxyCredentials());
}

TEST_F(DiscoveryEnv, NoticesByState) {
  const std::string docs = "https://www.quorvane.com/local-testing/binary-params";
  const std::string hint =
      "1:[WARNING] You can disable this warning by using the --disable-proxy-discovery argument while using the Local "
      "binary.\n\n";
  struct {
    std::string record;
    std::string printed;
  } cases[] = {
      {R"({"state":1})",
       "1:Discovered proxy settings in your environment and using the same for establishing a Quorvane Local "
       "connection. Use --disable-proxy-discovery to disable using the discovered proxy settings.\n\n"},
      {R"({"state":2,"user":"alice","password":"pw"})",
       "1:Discovered authenticated proxy settings in your environment and using the same for establishing a Quorvane "
       "Local connection. Use --disable-proxy-discovery to disable using the discovered proxy settings.\n\n"},
      {R"({"state":3})",
       "1:[WARNING] Use the relevant proxy arguments for Quorvane Local binary if you are behind a proxy and the Local "
       "connection isn't established. Refer to the Local Testing documentation for the list of args (" +
           docs + ").\n\n" + hint},
      {R"({"state":4})",
       "1:[WARNING] Discovered proxy settings in your environment. Use the --pac-file argument to specify the absolute "
       "path to your PAC file. For more proxy options, refer to the Local Testing documentation  (" +
           docs + ").\n\n" + hint},
      {R"({"state":0})", ""},
      {R"({"state":5})", ""},
      {R"({"enabled":true})", ""},
      {R"({"error":{},"platform":"linux"})", ""},
      {"{}", ""},
  };
  for (const auto& c : cases) {
    test::TestContext t;
    platform::setEnv("DETECTED_PROXY_SETTINGS", c.record);
    printDiscoveryNotices(t.ctx);
    EXPECT_EQ(t.joined(), c.printed) << c.record;
  }

  test::TestContext fork;
  fork.identity.isMainProcess = false;
  platform::setEnv("DETECTED_PROXY_SETTINGS", R"({"state":1})");
  printDiscoveryNotices(fork.ctx);
  EXPECT_TRUE(fork.lines.empty());
}

}  // namespace
}  // namespace qv
