// What the dashboard serves from the asset table: types, paths, the pages'
// settings and their policy.

#include <gtest/gtest.h>

#include "dashboard/DashboardPages.hpp"

namespace qv::dashboard {
namespace {

// Path and type are all the type tests need; the contents and both compressed copies stay empty.
DashboardAsset asset(std::string_view path, std::string_view type) { return DashboardAsset{path, type, {}, {}, {}}; }

// A type the table knows is passed on unchanged. With application/octet-stream the path decides
// instead: font.ttf and photo.jpg2 lie in the same directory yet get different types, so the file
// name counts as well as the directory. If nothing in the path fits, as with data.bin, the generic
// type remains.
TEST(DashboardPages, AssetsAreTypedByExtensionAndOthersByWhatTheirPathHolds) {
  const std::tuple<std::string_view, std::string_view, std::string> cases[] = {
      // Typed by the table's extension rules.
      {"static/js/main.1a2b3c4d.js", "application/javascript; charset=utf-8", "application/javascript; charset=utf-8"},
      {"manifest.json", "application/json; charset=utf-8", "application/json; charset=utf-8"},
      {"static/media/font.1a2b3c4d.woff2", "font/woff2", "font/woff2"},
      {"static/media/icon.1a2b3c4d.svg", "image/svg+xml", "image/svg+xml"},
      {"favicon.ico", "image/x-icon", "image/x-icon"},
      // Extensions the table does not know.
      {"static/css/x.scss", "application/octet-stream", "text/css; charset=utf-8"},
      {"static/js/x.mjs", "application/octet-stream", "application/javascript; charset=utf-8"},
      {"static/media/font.ttf", "application/octet-stream", "image/svg+xml"},
      {"static/media/photo.jpg2", "application/octet-stream", "image/jpeg; charset=UTF-8"},
      {"data.bin", "application/octet-stream", "application/octet-stream"},
  };
  for (const auto& [path, tableType, served] : cases)
    EXPECT_EQ(assetContentType(asset(path, tableType)), served) << path;
}

// The query string is part of the asset path, so a file asked for with one
// is not found: the web UI's own requests carry none.
// The compressed copy a browser takes, by its Accept-Encoding: brotli first,
// then gzip, else the bytes themselves; a weight of 0 refuses a coding.
TEST(DashboardPages, AnAssetIsSentInTheCodingTheRequestTakes) {
  // The assets only view these arrays, so the arrays must outlive them. Each copy has its own
  // array, which lets the test tell by address which one was chosen.
  static const std::uint8_t raw[] = {1, 2, 3}, gz[] = {4}, br[] = {5};
  const DashboardAsset both{"static/js/main.1a2b3c4d.js", "application/javascript", raw, gz, br};
  const DashboardAsset gzipOnly{"static/js/main.1a2b3c4d.js", "application/javascript", raw, gz, {}};
  const DashboardAsset plain{"static/media/font.1a2b3c4d.woff2", "font/woff2", raw, {}, {}};
  // Names are matched without regard to case, and "x-gzip" means gzip. "*" takes the best copy
  // there is. In "*;q=0, gzip" the named coding beats the wildcard's refusal. A copy that does not
  // exist is passed over: gzipOnly answers "br, gzip" with gzip, and plain answers it with the
  // bytes themselves and no coding.
  const std::tuple<const DashboardAsset*, std::string_view, std::string_view> cases[] = {
      {&both, "gzip, deflate, br, zstd", "br"},
      {&both, "gzip", "gzip"},
      {&both, "GZIP;q=0.5, br;q=0", "gzip"},
      {&both, "x-gzip", "gzip"},
      {&both, "*", "br"},
      {&both, "*;q=0, gzip", "gzip"},
      {&both, "identity", ""},
      {&both, "", ""},
      {&both, "br;q=0, gzip;q=0.0", ""},
      {&gzipOnly, "br, gzip", "gzip"},
      {&plain, "br, gzip", ""},
  };
  for (const auto& [a, accept, coding] : cases) {
    const auto body = assetBodyFor(*a, accept);
    EXPECT_EQ(body.encoding, coding) << accept;
    const auto expected = coding == "br" ? a->brotli : coding == "gzip" ? a->gzip : a->bytes;
    EXPECT_EQ(body.bytes.data(), expected.data()) << accept;
  }
}

// Three things are required: the static/ directory, a hash of eight digits, and lower-case hex.
// "1a2b3c4" is one digit short, and logo.1a2b3c4d.png has a good hash but lies outside static/.
// For such a name new content means a new name, so a kept copy cannot go stale; index.html keeps
// its name whatever it holds and so does not qualify.
TEST(DashboardPages, OnlyFilesNamedByTheirContentAreKept) {
  const std::pair<std::string_view, bool> cases[] = {
      {"static/js/main.1a2b3c4d.js", true},
      {"static/css/main.0f9e8d7c.css", true},
      {"static/media/open-sans-latin-400-normal.64eb71fa.woff2", true},
      {"static/js/main.1A2B3C4D.js", false},
      {"static/js/main.1a2b3c4.js", false},
      {"static/js/main.js", false},
      {"index.html", false},
      {"manifest.json", false},
      {"logo.1a2b3c4d.png", false},
  };
  for (const auto& [path, hashed] : cases) EXPECT_EQ(isHashedAssetPath(path), hashed) << path;
}

// Only one leading slash is removed, and a text without one is returned as it is. "/" becomes an
// empty path, which findDashboardAsset does not know.
TEST(DashboardPages, TheAssetPathLeavesOutTheLeadingSlashAndKeepsTheQuery) {
  EXPECT_EQ(assetPathOf("/static/js/a.js?v=1"), "static/js/a.js?v=1");
  EXPECT_EQ(assetPathOf("/favicon.ico"), "favicon.ico");
  EXPECT_EQ(assetPathOf("/"), "");
  EXPECT_EQ(assetPathOf("?x"), "?x");
}

TEST(DashboardPages, PagesCarryTheProgramsSettingsEscaped) {
  // The old contents differ on purpose: a host, a placeholder and an empty text must all be
  // replaced, so the tag has to be found by its meta name and not by what it holds. The
  // description carries "qv-web-host" as content and must come through untouched.
  const std::string page =
      "<head>\n"
      "    <meta name=\"qv-web-host\" content=\"www.quorvane.com\" />\n"
      "    <meta name=\"qv-web-domain\" content=\"%QV_WEB_DOMAIN%\" />\n"
      "    <meta name=\"qv-staging-domain\" content=\"\" />\n"
      "    <meta name=\"qv-api-host\" content=\"local.quorvane.com\" />\n"
      "    <meta name=\"description\" content=\"qv-web-host stays\" />\n"
      "</head>";
  // The values are web host, web domain, staging domain and API host, in that order. The first
  // holds a quote and angle brackets, which would end the attribute early if they were written
  // unescaped.
  const auto out = withPageSettings(page, {"web.test\"><script>", "fake.test", "stage.test", "127.0.0.1:8080"});
  EXPECT_NE(out.find("name=\"qv-web-host\" content=\"web.test&quot;&gt;&lt;script&gt;\""), std::string::npos) << out;
  EXPECT_NE(out.find("name=\"qv-web-domain\" content=\"fake.test\""), std::string::npos) << out;
  EXPECT_NE(out.find("name=\"qv-staging-domain\" content=\"stage.test\""), std::string::npos) << out;
  EXPECT_NE(out.find("name=\"qv-api-host\" content=\"127.0.0.1:8080\""), std::string::npos) << out;
  EXPECT_NE(out.find("content=\"qv-web-host stays\""), std::string::npos) << out;
  // The ampersand of "&#39;" is not escaped again, so each character of the input is replaced
  // once.
  EXPECT_EQ(htmlAttributeEscaped("a&b'c"), "a&amp;b&#39;c");
}

TEST(DashboardPages, ThePolicyNamesTheLocalPortsAndTheServiceAndFramesOnlyTheConnectPage) {
  PageOrigins o;
  o.apiHost = "local.quorvane.com";
  o.webHost = "www.quorvane.com";
  o.webDomain = "quorvane.com";
  o.stagingDomain = "quorvane-staging.com";
  // The flag says whether the policy is for the connect page. No ports were set on o, so the 45454
  // and 45954 expected below are there without the caller naming them. The semicolon in the
  // expected text shows that the list of connection targets ends after the web host while no
  // session host is set.
  const auto index = contentSecurityPolicy(o, false);
  EXPECT_NE(index.find("default-src 'self'"), std::string::npos);
  EXPECT_NE(index.find("connect-src 'self' http://localhost:45454 http://127.0.0.1:45454 ws://*:45954 "
                       "https://local.quorvane.com https://www.quorvane.com;"),
            std::string::npos)
      << index;
  EXPECT_TRUE(index.ends_with("frame-ancestors 'none'")) << index;
  // A session API host adds one more target directly behind the normal API host.
  o.sessionApiHost = "127.0.0.1:8080";
  EXPECT_NE(contentSecurityPolicy(o, false).find("https://local.quorvane.com https://127.0.0.1:8080 "),
            std::string::npos);
  // Each domain is listed twice because in a policy "*.quorvane.com" covers subdomains but not
  // quorvane.com itself.
  const auto connect = contentSecurityPolicy(o, true);
  EXPECT_TRUE(
      connect.ends_with("frame-ancestors https://quorvane.com https://*.quorvane.com "
                        "https://quorvane-staging.com https://*.quorvane-staging.com"))
      << connect;
}

}  // namespace
}  // namespace qv::dashboard
