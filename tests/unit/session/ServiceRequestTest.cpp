// How service requests are addressed and encoded, and which parameters they
// carry from the records.

#include <gtest/gtest.h>

#include "../logging/TestContext.hpp"
#include "SessionRecordsOf.hpp"
#include "session/ServiceParams.hpp"
#include "session/ServiceRequest.hpp"
#include "session/SessionKey.hpp"

namespace qv {
namespace {

using nlohmann::ordered_json;

// Checks how parameters are gathered from the records and how they become the target and body of a
// request. The first test gives encodeServiceRequest one set of parameters for both GET and POST.
// The others fill a TestContext and a SessionKey, join them with sessionRecordsOf and look at the
// JSON that apiParamsToQuorvane and getProxyPortParams return. Where a dumped string is compared,
// the order of the members counts too, because ordered_json keeps the order of insertion.
TEST(ServiceRequest, GetCarriesTextParametersInTheQueryAndTheKeyInTheBody) {
  ordered_json params;
  // A null parameter is written as the word undefined in a query, while the POST body leaves the
  // member out.
  params["username"] = nullptr;
  params["key"] = "k#1";
  params["version"] = 8.9;
  params["auth_token"] = "k#1";
  // A query joins the list with commas and writes the null entry as nothing, hence the trailing
  // %2C after "b%20c". The POST body keeps the list as an array, null included.
  params["include_hosts"] = ordered_json::array({"a.test", "b c", nullptr});
  params["host_only"] = false;
  params["binaryInstances"] = 0.5;
  params["numCPU"] = 4;
  // Holds the characters that would break a query if left bare. The ü is two bytes in UTF-8 and so
  // becomes %C3%BC; in the JSON body the whole text stays as it is.
  params["odd"] = "x&y=z/ü";
  auto get = encodeServiceRequest("GET", "/proxy/get_forks", params);
  EXPECT_EQ(get.target,
            "/proxy/get_forks?username=undefined&version=8.9&include_hosts=a.test%2Cb%20c%2C&host_only=false"
            "&binaryInstances=0.5&numCPU=4&odd=x%26y%3Dz%2F%C3%BC");
  EXPECT_EQ(get.body, R"({"key":"k#1","auth_token":"k#1"})");

  // The same parameters again: a POST keeps its target bare and puts the values, the keys among
  // them, into the body.
  auto post = encodeServiceRequest("POST", "/proxy/port", params);
  EXPECT_EQ(post.target, "/proxy/port");
  EXPECT_EQ(post.body, R"({"key":"k#1","version":8.9,"auth_token":"k#1","include_hosts":["a.test","b c",null],)"
                       R"("host_only":false,"binaryInstances":0.5,"numCPU":4,"odd":"x&y=z/ü"})");

  // Without parameters a GET has no query and an empty body record.
  auto bare = encodeServiceRequest("GET", "/user/disconnect_tunnel", ordered_json::object());
  EXPECT_EQ(bare.target, "/user/disconnect_tunnel");
  EXPECT_EQ(bare.body, "{}");
}

TEST(ServiceRequest, CommonParametersPreferTheAccountsSettings) {
  test::TestContext t;
  SessionKey keys;
  t.env.loadEnv(t.repeaterConfig, t.identity);
  // Set after loadEnv, which is handed the identity as well, so that the tunnel name in the
  // expected text is the one given here.
  t.identity.browserName = "node";
  // The two parts come out joined as "abc-id", under both key and auth_token.
  keys.setAccessKey(AccessKey("abc", "id"));
  t.cmd.commandConfigs.includeHosts = {"a.test", "10.0.0.0/8"};

  auto plain = apiParamsToQuorvane(test::sessionRecordsOf(t, keys));
  // force_local is the text "false" while forceProxy is a real boolean, and the unset username and
  // exclude_hosts are sent as null.
  EXPECT_EQ(plain.dump(),
            R"({"username":null,"key":"abc-id","version":8.9,"auth_token":"abc-id","tunnel":"node",)"
            R"("consistent_version":2,"localServer":0,"proxy_type":"privoxy","force_local":"false",)"
            R"("forceProxy":false,"host_only":false,"include_hosts":["a.test","10.0.0.0/8"],"exclude_hosts":null})");

  struct Case {
    const char* name;
    ordered_json settings;
    bool forwardAllHosts;
    bool forceProxy;
    const char* forceLocal;
    ordered_json expectForceProxy;
    ordered_json expectInclude;
  };
  // Either side can switch forcing on. An account's force_proxy of false does not undo the flag
  // from the command line, so true is expected there. The account's include_hosts replaces the
  // list of the command line and stays one string instead of an array.
  const std::vector<Case> cases{
      {"command line force-local", ordered_json::object(), true, false, "true", false, {"a.test", "10.0.0.0/8"}},
      {"account force-local", {{"force_local", true}}, false, false, "true", false, {"a.test", "10.0.0.0/8"}},
      {"account force-proxy", {{"force_proxy", true}}, false, false, "false", true, {"a.test", "10.0.0.0/8"}},
      {"account force-proxy off leaves the flag",
       {{"force_proxy", false}},
       false,
       true,
       "false",
       true,
       {"a.test", "10.0.0.0/8"}},
      {"account include hosts", {{"include_hosts", "x.test,y.test"}}, false, false, "false", false, "x.test,y.test"},
  };
  for (const auto& c : cases) {
    // The context is shared by all cases, so the three inputs are set anew each round; otherwise a
    // value from the case before would leak into the next.
    t.sessionFacts.globalSettingsApplied = c.settings;
    t.switches.forwardAllHosts = c.forwardAllHosts;
    t.switches.forceProxy = c.forceProxy;
    auto p = apiParamsToQuorvane(test::sessionRecordsOf(t, keys));
    EXPECT_EQ(p["force_local"], c.forceLocal) << c.name;
    EXPECT_EQ(p["forceProxy"], c.expectForceProxy) << c.name;
    EXPECT_EQ(p["include_hosts"], c.expectInclude) << c.name;
  }
}

TEST(ServiceRequest, AllocationParametersMaskEverySecretOfTheCommandLine) {
  test::TestContext t;
  SessionKey keys;
  t.env.loadEnv(t.repeaterConfig, t.identity);
  t.cmd.cmdLineArray = {"/opt/QuorvaneLocal", "s3cretkey", "--proxy-user", "bob", "--proxy-pass=pw", "-k", "again"};
  // Index 0 is the program's path, so 1 points at the bare key. No flag stands before it, so its
  // position is what marks it as a secret.
  t.cmd.positionalKeyIndex = 1;
  // The entries are flattened in order, three fields each, into one comma-separated hostports
  // text.
  t.repeaterConfig.localHosts = {{"*", "*", "0"}, {"localhost", "45692", "0"}};
  t.cmd.commandConfigs.forcedRepeater = "eu";
  t.identity.machineId = "m1:x";
  t.identity.skipVersionUpdate = true;
  auto p = getProxyPortParams(test::sessionRecordsOf(t, keys), t.log);
  // One fixed text replaces a secret of any length, so "pw" and "s3cretkey" look alike in the
  // result.
  const std::string mask = "i!$?l-htzulmcv-nkc";
  EXPECT_EQ(p["hostports"], "*,*,0,localhost,45692,0");
  EXPECT_EQ(p["repeater"], "eu");
  // The forced repeater travels as repeater; customRepeater is absent, not null.
  EXPECT_FALSE(p.contains("customRepeater"));
  // Covers three ways a secret is given: by position, as the word after a flag, and after an
  // equals sign. The flags themselves stay readable.
  EXPECT_EQ(p["infoJson"].dump(), R"({"cmdLineArgs":"/opt/QuorvaneLocal )" + mask + " --proxy-user " + mask +
                                      " --proxy-pass=" + mask + " -k " + mask +
                                      R"(","source":"binary","authenticationSource":"binary","action":"user",)"
                                      R"("identifier":"m1:x"})");
  EXPECT_EQ(p["semanticVersion"], "8.9.3");
  EXPECT_EQ(p["skipVersionUpdate"], true);
  EXPECT_FALSE(p.contains("cmdLineParams"));

  // cmdLineParams was absent above although the command line was filled; it appears once
  // logCmdParams is on.
  t.cmd.commandConfigs.logCmdParams = true;
  t.cmd.commandConfigs.cmdParams = "masked line";
  auto logged = getProxyPortParams(test::sessionRecordsOf(t, keys), t.log);
  EXPECT_EQ(logged["cmdLineParams"], "masked line");
  // localIPs and systemParams are strings that hold JSON, so they have to be parsed before their
  // members can be checked.
  EXPECT_TRUE(nlohmann::json::parse(logged["localIPs"].get<std::string>()).is_object());
  auto system = nlohmann::json::parse(logged["systemParams"].get<std::string>());
  EXPECT_EQ(system["platform"], "linux");
  // Values such as the host name depend on the machine running the test, so only their presence is
  // checked.
  for (const char* key : {"type", "arch", "release", "hostname"}) EXPECT_TRUE(system.contains(key)) << key;

  // Here the command line is one string, and the word after each of the four spellings of the key
  // flag is masked.
  EXPECT_EQ(hideKeyCmdlineArgs("x --key abc -key d -k e --keys f"),
            "x --key " + mask + " -key " + mask + " -k " + mask + " --keys f");
}

}  // namespace
}  // namespace qv
