// Reading the bodies the web UI and the connect page send.

#include <gtest/gtest.h>

#include "dashboard/DashboardBody.hpp"

namespace qv::dashboard {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;

// An empty type leaves the Content-Type header out altogether, which is a case of its own in the
// tests. prepare_payload sets Content-Length from the body, so it must come after the body is
// filled in.
net::ServerRequest post(const std::string& type, const std::string& body) {
  net::ServerRequest r{http::verb::post, "/x", 11};
  if (!type.empty()) r.set(http::field::content_type, type);
  r.body() = body;
  r.prepare_payload();
  return r;
}

// Brackets are read as levels only when a name stands before them and each one is closed;
// otherwise the key is kept literally. Numbers in brackets are object keys, not array positions.
// With six brackets, "a[1][2][3][4][5][6]" nests a, 1, 2, 3 and 4, and the last key is "5[6]".
TEST(DashboardBody, FormKeysWithBracketsNest) {
  const std::pair<json, json> cases[] = {
      {{{"a", "1"}}, {{"a", "1"}}},
      {{{"a[b]", "1"}, {"a[c]", "2"}}, {{"a", {{"b", "1"}, {"c", "2"}}}}},
      {{{"a[]", json::array({"1", "2"})}}, {{"a", json::array({"1", "2"})}}},
      {{{"a[b][c]", "x"}}, {{"a", {{"b", {{"c", "x"}}}}}}},
      {{{"a[b", "1"}}, {{"a[b", "1"}}},
      {{{"[a]", "1"}}, {{"[a]", "1"}}},
      // A name taken by a text stays a text.
      {{{"a", "1"}, {"a[b]", "2"}}, {{"a", "1"}}},
      // Deeper than five levels: the rest stays part of the last key.
      {{{"a[1][2][3][4][5][6]", "x"}}, {{"a", {{"1", {{"2", {{"3", {{"4", {{"5[6]", "x"}}}}}}}}}}}}},
  };
  for (const auto& [flat, nested] : cases) EXPECT_EQ(nestFormFields(flat), nested) << flat.dump();
}

// Status 0 means the body was read. An unknown or missing type also gives 0, with a null value,
// and so does plain text for a route that did not ask for text. Text is handed over as one string
// even if it looks like JSON. An empty JSON body becomes an empty object, while a bare JSON string
// is a 400. A charset other than UTF-8 gives 415.
TEST(DashboardBody, EachKindIsReadOrRefusedWithItsStatus) {
  struct Case {
    std::string type;
    std::string body;
    bool text;
    unsigned status;
    json value;
  };
  const Case cases[] = {
      {"application/json", R"({"accessKey":"k"})", false, 0, {{"accessKey", "k"}}},
      {"application/json; charset=utf-8", "[1]", false, 0, json::array({1})},
      {"application/json", "", false, 0, json::object()},
      {"application/json", R"({"a":)", false, 400, nullptr},
      {"application/json", "\"text\"", false, 400, nullptr},
      {"application/json; charset=latin1", "{}", false, 415, nullptr},
      {"application/x-www-form-urlencoded",
       "proxy[host]=h&proxy[port]=8&x=a+b",
       false,
       0,
       {{"proxy", {{"host", "h"}, {"port", "8"}}}, {"x", "a b"}}},
      {"text/plain;charset=UTF-8", R"({"name":"X"})", true, 0, R"({"name":"X"})"},
      {"text/plain", R"({"name":"X"})", false, 0, nullptr},
      {"text/plain; charset=utf-16", "x", true, 415, nullptr},
      {"application/octet-stream", "xx", true, 0, nullptr},
      {"", "xx", true, 0, nullptr},
  };
  for (const auto& c : cases) {
    const auto body = parseDashboardBody(post(c.type, c.body), false, c.text);
    EXPECT_EQ(body.status, c.status) << c.type << " " << c.body;
    EXPECT_EQ(body.value, c.value) << c.type << " " << c.body;
    // A message is there exactly when there is an error status.
    EXPECT_EQ(body.message.empty(), c.status == 0);
  }
}

TEST(DashboardBody, SizeLimitsHoldForEveryKind) {
  net::RequestBodyLimits limits;
  limits.maxBytes = 10;
  for (const auto& [type, text] :
       {std::pair{"application/json", true}, {"text/plain", true}, {"application/x-www-form-urlencoded", false}}) {
    // Both bodies are well formed, 18 and 14 bytes against a limit of 10, so size is the only
    // ground for refusing them.
    const std::string big = std::string(type) == "application/json" ? R"({"a":"0123456789"})" : "a=0123456789xx";
    const auto body = parseDashboardBody(post(type, big), false, text, limits);
    EXPECT_EQ(body.status, 413u) << type;
    EXPECT_EQ(body.message, "request entity too large");
    // The server did not read it at all.
    EXPECT_EQ(parseDashboardBody(post(type, ""), true, text, limits).status, 413u) << type;
  }
  EXPECT_EQ(parseDashboardBody(post("application/json", "{}"), false, false, limits).status, 0u);
}

}  // namespace
}  // namespace qv::dashboard
