// The dashboard's event record and the masking of what requests carry.

#include <gtest/gtest.h>

#include "dashboard/DashboardEventSender.hpp"
#include "dashboard/DashboardSecrets.hpp"
#include "dashboard/NetworkLogMessage.hpp"
#include "logging/SecretText.hpp"

namespace qv::dashboard {
namespace {

using nlohmann::ordered_json;

// ordered_json keeps members in the order they were added, so this list lets a test check the
// order as well as the names.
std::vector<std::string> keysOf(const ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// The caller's members come first, here msg and url, and the common ones follow. The prefix
// KAVREL_ is put before the name given. groupId is not set in the facts and is still written, as
// 0.
TEST(DashboardEvent, TheRecordAddsTheCommonMembersBehindTheCallersInTheirOrder) {
  DashboardEventFacts f;
  f.userId = 4711;
  f.isApp = true;
  f.nativeAppVersion = "2.1";
  f.binaryVersion = "8.9.3";
  f.platform = "linux";
  f.ltiId = "lti-1";
  f.identifier = "machine";
  f.authenticationSource = "binary";
  const auto event = buildDashboardEvent("BAD_REQUEST", {{"msg", "m"}, {"url", "/x"}}, f);
  EXPECT_EQ(keysOf(event), (std::vector<std::string>{"data", "product", "event_type", "event_name"}));
  EXPECT_EQ(event["event_name"], "KAVREL_BAD_REQUEST");
  EXPECT_EQ(event["product"], "local");
  EXPECT_EQ(event["event_type"], "web_events");
  EXPECT_EQ(keysOf(event["data"]),
            (std::vector<std::string>{"msg", "url", "product", "team", "event_name", "userId", "groupId", "isApp",
                                      "nativeAppVersion", "binaryVersion", "platform", "ltiId", "identifier",
                                      "authenticationSource"}));
  EXPECT_EQ(event["data"]["userId"], 4711);
  EXPECT_EQ(event["data"]["groupId"], 0);
  EXPECT_EQ(event["data"]["authenticationSource"], "binary");
}

// The facts say "binary" but the caller's "reconnect" wins, and it keeps its first place instead
// of moving to the end, where the common member would stand.
TEST(DashboardEvent, TheCallersOwnAuthenticationSourceStaysWhereItStands) {
  DashboardEventFacts f;
  f.authenticationSource = "binary";
  const auto event = buildDashboardEvent("SUCCESS_DASHBOARD_CONNECT", {{"authenticationSource", "reconnect"}}, f);
  EXPECT_EQ(event["data"]["authenticationSource"], "reconnect");
  EXPECT_EQ(keysOf(event["data"]).front(), "authenticationSource");
  // Without optional facts their members are left out; a body that is no
  // record becomes an empty one.
  const auto bare = buildDashboardEvent("X", "text", f);
  EXPECT_FALSE(bare["data"].contains("nativeAppVersion"));
  EXPECT_FALSE(bare["data"].contains("identifier"));
  // Unlike the members left out above, ltiId is written as null when it is not set.
  EXPECT_EQ(bare["data"]["ltiId"], nullptr);
}

TEST(DashboardEvent, CredentialsInUrlsAndBodiesAreMasked) {
  const std::vector<std::string> secrets{"proxySecret1"};
  const std::pair<std::string, std::string> urls[] = {
      {"/configure?subset=proxy", "/configure?subset=proxy"},
      {"/x?key=abc&accessKey=def&a=1", std::string("/x?key=") + SECRET_MASK + "&accessKey=" + SECRET_MASK + "&a=1"},
      {"/x?proxy-pass=p&proxyPass=q", std::string("/x?proxy-pass=") + SECRET_MASK + "&proxyPass=" + SECRET_MASK},
      {"/x?u=http://a:proxySecret1@h", std::string("/x?u=http://a:") + SECRET_MASK + "@h"},
      {"/plain", "/plain"},
  };
  for (const auto& [url, masked] : urls) EXPECT_EQ(maskedRequestUrl(url, secrets), masked);

  // The body holds an object in an object and an object in an array, so the masking has to descend
  // through both. "note" has a harmless name and is changed only where the known secret stands in
  // it.
  ordered_json body = {{"key", "k1"},
                       {"name", "EVENT"},
                       {"nested", {{"proxyPass", "p"}, {"list", {{{"ntlmPassword", "n"}}}}}},
                       {"note", "has proxySecret1 inside"}};
  // Works on the body in place, whereas maskedRequestUrl returns a new text.
  maskRequestSecrets(body, secrets);
  EXPECT_EQ(body["key"], SECRET_MASK);
  EXPECT_EQ(body["name"], "EVENT");
  EXPECT_EQ(body["nested"]["proxyPass"], SECRET_MASK);
  EXPECT_EQ(body["nested"]["list"][0]["ntlmPassword"], SECRET_MASK);
  EXPECT_EQ(body["note"], std::string("has ") + SECRET_MASK + " inside");
}

// nlohmann::json sorts its members by name, so the order the sender wrote is gone once a message
// is parsed and has to be laid down again by name. The results are compared as dumped text because
// that is where the order shows.
TEST(DashboardEvent, AForksNetworkLogMessageIsWrittenInTheOrderOfTheMainWorkersOwn) {
  const nlohmann::json open = nlohmann::json::parse(
      R"({"code":"kavrel","msg":{"connectionStatus":"open","host":"h","port":80,"proxy":true,"ref":9},"ref":9,"state":2})");
  EXPECT_EQ(
      orderedNetworkLogMessage(open).dump(),
      R"({"state":2,"msg":{"host":"h","port":80,"proxy":true,"ref":9,"connectionStatus":"open"},"ref":9,"code":"kavrel"})");
  // A finished connection has another order than an open one: proxy leads instead of following
  // port, and the nested proxy and bandwidth objects are put in order too. "extra", a member the
  // order does not know, is kept and goes last in msg.
  const nlohmann::json end = nlohmann::json::parse(
      R"({"code":"kavrel","ref":9,"state":2,"msg":{"aliveTime":1,"bandwidth":{"downstream":2,"upstream":3},"connectTime":4,)"
      R"("connectionStatus":"success","createdAt":5,"error":null,"host":"h","isPublic":false,"port":80,)"
      R"("proxy":{"port":"","host":"NTLM"},"refId":9,"remoteAddress":"r","extra":1}})");
  EXPECT_EQ(
      orderedNetworkLogMessage(end).dump(),
      R"({"state":2,"msg":{"proxy":{"host":"NTLM","port":""},"error":null,"refId":9,"host":"h","port":80,)"
      R"("createdAt":5,"aliveTime":1,"connectTime":4,"remoteAddress":"r","bandwidth":{"upstream":3,"downstream":2},)"
      R"("isPublic":false,"connectionStatus":"success","extra":1},"ref":9,"code":"kavrel"})");
}

}  // namespace
}  // namespace qv::dashboard
