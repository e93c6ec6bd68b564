// The readings the dashboard's debug requests share: the proxy of a query,
// the checks of a body, which URLs the client fetches itself, and how a
// repeater's answer becomes the route's record.

#include <gtest/gtest.h>

#include "dashboard/DebugRequestRecord.hpp"

namespace qv::dashboard {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::vector<std::string> recordKeys(const ordered_json& record) {
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(DebugRecordTest, ProxyQueryNamesAProxyOnlyWithHostAndPort) {
  using Query = std::map<std::string, std::string>;
  EXPECT_FALSE(getProxyParams({}));
  EXPECT_FALSE(getProxyParams(Query{{"proxyHost", "p.test"}}));
  EXPECT_FALSE(getProxyParams(Query{{"proxyPort", "3128"}}));
  EXPECT_FALSE(getProxyParams(Query{{"proxyHost", ""}, {"proxyPort", "3128"}}));
  EXPECT_FALSE(getProxyParams(Query{{"proxyHost", "p.test"}, {"proxyPort", ""}, {"proxyUser", "u"}}));

  auto plain = getProxyParams(Query{{"proxyHost", "p.test"}, {"proxyPort", "3128"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->type, ProxyRecord::Type::HostPort);
  EXPECT_EQ(plain->host, "p.test");
  EXPECT_EQ(plain->port, "3128");  // the text as given
  EXPECT_FALSE(plain->username);
  EXPECT_FALSE(plain->password);

  auto full = getProxyParams(
      Query{{"proxyHost", "10.0.0.1"}, {"proxyPort", "8080"}, {"proxyUser", "u"}, {"proxyPass", "p w"}, {"x", "y"}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->username, "u");
  EXPECT_EQ(full->password, "p w");
}

TEST(DebugRecordTest, BodyChecksSetTheirCodesAndAMissingConfigWins) {
  struct Case {
    json url;
    json debugConfig;
    json code;  // null: no error
  };
  const json config = {{"forceProxy", false}};
  const std::vector<Case> cases{
      {"http://a.test", config, nullptr},
      {"a.test", json::object(), nullptr},
      {"a.test", true, nullptr},
      {nullptr, config, "InvalidUrl"},
      {"", config, "InvalidUrl"},
      {42, config, "InvalidUrl"},
      {json::array({"http://a.test"}), config, "InvalidUrl"},
      {"http://a.test", nullptr, "InvalidInput"},
      {"http://a.test", false, "InvalidInput"},
      {"http://a.test", "", "InvalidInput"},
      {nullptr, nullptr, "InvalidInput"},
      {"", 0, "InvalidInput"},
  };
  for (const auto& c : cases) {
    const auto record = validateUrlDebugConfig(c.url, c.debugConfig);
    const std::string label = c.url.dump() + " " + c.debugConfig.dump();
    EXPECT_EQ(recordKeys(record), (std::vector<std::string>{"error_code", "error_message"})) << label;
    EXPECT_EQ(record["error_code"], c.code) << label;
    const json message = c.code == "InvalidUrl"     ? json("Please give a valid HTTP(s) URL in `url`")
                         : c.code == "InvalidInput" ? json("Please give a valid debug config in `debugConfig`")
                                                    : json(nullptr);
    EXPECT_EQ(record["error_message"], message) << label;
  }

  // A given record keeps its members and their order.
  ordered_json given = newDebugRecord();
  given["requested_resolver"] = "repeater";
  const auto checked = validateUrlDebugConfig(nullptr, config, given);
  EXPECT_EQ(recordKeys(checked), (std::vector<std::string>{"error_code", "error_message", "requested_resolver"}));
  EXPECT_EQ(checked["error_code"], "InvalidUrl");
}

TEST(DebugRecordTest, ForceProxyIsReadAsAScriptWould) {
  EXPECT_TRUE(forceProxyAsked({{"forceProxy", true}}));
  EXPECT_TRUE(forceProxyAsked({{"forceProxy", "yes"}}));
  EXPECT_FALSE(forceProxyAsked({{"forceProxy", false}}));
  EXPECT_FALSE(forceProxyAsked({{"forceProxy", 0}}));
  EXPECT_FALSE(forceProxyAsked(json::object()));
  EXPECT_FALSE(forceProxyAsked(true));
}

TEST(DebugRecordTest, SchemesAndThisMachinesNames) {
  struct Case {
    std::string url;
    std::string withScheme;
    bool local;
  };
  const std::vector<Case> cases{
      {"a.test/x?q=1", "http://a.test/x?q=1", false},
      {"http://a.test", "http://a.test", false},
      {"https://a.test", "https://a.test", false},
      {"HTTPS://a.test", "http://HTTPS://a.test", false},  // only the lower-case schemes count
      {"localhost:3000", "http://localhost:3000", true},
      {"http://a.test/?next=localhost", "http://a.test/?next=localhost", true},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/", true},
      {"0.0.0.0", "http://0.0.0.0", true},
      {"http://127.0.0.2/", "http://127.0.0.2/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withHttpScheme(c.url), c.withScheme) << c.url;
    EXPECT_EQ(namesThisMachine(c.url), c.local) << c.url;
  }
}

TEST(DebugRecordTest, RepeatersAnswerPutsSuccessFirstAndDropsItsUuid) {
  const auto answer = ordered_json::parse(R"({"uuid":"u-1","response_http_status":200,"zeta":1,"alpha":[1]})");
  const auto record = repeaterAnswerRecord(answer);
  EXPECT_EQ(recordKeys(record), (std::vector<std::string>{"success", "response_http_status", "zeta", "alpha"}));
  EXPECT_EQ(record["success"], true);

  // The repeater's own success wins, and stays first.
  const auto failed = repeaterAnswerRecord(ordered_json::parse(R"({"error_code":"X","success":false,"uuid":"u"})"));
  EXPECT_EQ(recordKeys(failed), (std::vector<std::string>{"success", "error_code"}));
  EXPECT_EQ(failed["success"], false);
}

TEST(DebugRecordTest, AnswerHeadersByLowerCaseName) {
  const auto headers =
      responseHeaderRecord({{"Content-Type", "text/plain"}, {"X-Dup", "1"}, {"x-dup", "2"}, {"Set-Cookie", "a=1"}});
  EXPECT_EQ(headers.dump(), R"({"content-type":"text/plain","x-dup":"1, 2","set-cookie":["a=1"]})");
}

}  // namespace
}  // namespace qv::dashboard
