// Request bodies as pages and apps send them: JSON and URL-encoded forms,
// compressed or not, within the size limit.

#include "net/RequestBody.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace qv::net {
namespace {

std::string gzipped(const std::string& text) {
  z_stream zs{};
  // 15 is the largest window, 32 KiB; adding 16 makes zlib write a gzip header and trailer instead
  // of its own format.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so that the single deflate call with Z_FINISH below can write the
  // whole stream; the string is cut to the real length afterwards.
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// An empty content type or encoding leaves that header out altogether, rather than sending it
// empty.
ServerRequest post(const std::string& contentType, std::string body, const std::string& encoding = "") {
  ServerRequest r;
  r.method(boost::beast::http::verb::post);
  r.target("/keyData");
  if (!contentType.empty()) r.set("Content-Type", contentType);
  if (!encoding.empty()) r.set("Content-Encoding", encoding);
  r.body() = std::move(body);
  // Must come after the body is set, since it derives the Content-Length from it.
  r.prepare_payload();
  return r;
}

TEST(RequestBody, JsonAndFormsAreReadWithinTheLimits) {
  // Well-formed JSON of 200 bytes: nothing but its 100 levels can be the reason for the 400.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  // Gives k0=v&k1=v and so on up to k1000=v. These are 1001 fields in a few kilobytes, so the 413
  // comes from their number and not from the size of the body.
  const std::string fields = [] {
    std::string s;
    for (int i = 0; i < 1001; ++i) s += (i ? "&k" : "k") + std::to_string(i) + "=v";
    return s;
  }();
  struct Case {
    const char* name;
    ServerRequest request;
    // What the caller found out while reading, handed in beside the request. The type is judged
    // before it: the same flag gives 413 for JSON, but 0 for text/plain, whose body is not read
    // anyway.
    bool tooLarge;
    // 0 means that there is nothing to object to; otherwise it is the HTTP status to answer with.
    unsigned status;
    // An empty object wherever the body is refused, left unread or empty, so a handler can look up
    // keys without a check. In the form row %20 and + both become a space, a[b] stays one flat
    // key, a name without "=" gets "", and the repeated x becomes a list.
    nlohmann::json value;
  };
  const std::vector<Case> cases{
      {"a JSON object",
       post("application/json", R"({"key":"k","forceLocal":true})"),
       false,
       0,
       {{"key", "k"}, {"forceLocal", true}}},
      {"a JSON array", post("application/json; charset=utf-8", "[1,2]"), false, 0, {1, 2}},
      {"an empty JSON body", post("application/json", ""), false, 0, nlohmann::json::object()},
      {"JSON that is no object or array", post("application/json", "\"text\""), false, 400, nlohmann::json::object()},
      {"JSON that does not parse", post("application/json", "{bad"), false, 400, nlohmann::json::object()},
      {"JSON nested too deep", post("application/json", deep), false, 400, nlohmann::json::object()},
      {"a form with flat keys",
       post("application/x-www-form-urlencoded", "key=a%20b+c&a[b]=1&empty&x=1&x=2"),
       false,
       0,
       {{"key", "a b c"}, {"a[b]", "1"}, {"empty", ""}, {"x", {"1", "2"}}}},
      {"a form with a broken escape", post("application/x-www-form-urlencoded", "k=%zz%4"), false, 0, {{"k", "%zz%4"}}},
      {"a form with too many fields", post("application/x-www-form-urlencoded", fields), false, 413,
       nlohmann::json::object()},
      {"a body over the limit", post("application/json", "{}"), true, 413, nlohmann::json::object()},
      {"a gzip body", post("application/json", gzipped(R"({"key":"z"})"), "gzip"), false, 0, {{"key", "z"}}},
      {"a damaged gzip body", post("application/json", "not gzip", "gzip"), false, 400, nlohmann::json::object()},
      {"a gzip body that grows over the limit",
       post("application/json", gzipped("[\"" + std::string(200 * 1024, 'a') + "\"]"), "gzip"), false, 413,
       nlohmann::json::object()},
      {"an unknown encoding", post("application/json", "{}", "br"), false, 415, nlohmann::json::object()},
      {"another character set", post("application/json; charset=latin1", "{}"), false, 415, nlohmann::json::object()},
      {"another type is not read", post("text/plain", "{\"key\":1}"), false, 0, nlohmann::json::object()},
      {"another type over the limit is not read either", post("text/plain", ""), true, 0, nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    const auto body = parseRequestBody(c.request, c.tooLarge);
    EXPECT_EQ(body.status, c.status) << c.name;
    EXPECT_EQ(body.value, c.value) << c.name;
  }

  // No Content-Type and no body, as a plain GET comes.
  ServerRequest get;
  get.method(boost::beast::http::verb::get);
  EXPECT_EQ(parseRequestBody(get, false).value, nlohmann::json::object()) << "no body at all";
}

TEST(RequestBody, TheLimitIsOneHundredKilobytes) {
  // The brackets and quotes take 4 bytes, so the text is exactly 102400 bytes long. The space
  // added below keeps it valid JSON, which leaves the one byte too many as the sole reason for the
  // 413.
  const std::string justFits = "[\"" + std::string(100 * 1024 - 4, 'a') + "\"]";
  EXPECT_EQ(parseRequestBody(post("application/json", justFits), false).status, 0u);
  EXPECT_EQ(parseRequestBody(post("application/json", justFits + " "), false).status, 413u);
}

}  // namespace
}  // namespace qv::net
