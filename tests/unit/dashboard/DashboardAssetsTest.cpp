/*
 * Checks the table of web files built into the program: its order, its paths, the content type of
 * each kind of file, and the compressed copies of the main script. Lookup goes through
 * findDashboardAsset, which takes an exact relative path and gives a pointer into the same table
 * that dashboardAssets lists, or null. The script's gzip copy is unpacked with zlib and compared
 * byte by byte with the plain one. The tests share no state and can run in any order.
 */
#include "dashboard/DashboardAssets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <zlib.h>

namespace qv {
namespace {

TEST(DashboardAssets, HoldsBothPagesAndFindsByRelativePath) {
  for (const char* page : {"index.html", "dashboard_connect.html"}) {
    const DashboardAsset* a = findDashboardAsset(page);
    // ASSERT rather than EXPECT, because the lines below dereference the pointer.
    ASSERT_NE(a, nullptr) << page;
    EXPECT_EQ(a->type, "text/html; charset=utf-8");
    // The expected opening is 15 characters long. The min keeps the read inside a file that is
    // shorter than that, which then fails the comparison.
    const std::string head(reinterpret_cast<const char*>(a->bytes.data()), std::min<size_t>(a->bytes.size(), 15));
    EXPECT_EQ(head, "<!doctype html>") << page;
  }
  // The path is matched as it stands: a leading slash or a query string makes it unknown, so a
  // caller has to strip the slash first.
  EXPECT_EQ(findDashboardAsset("/index.html"), nullptr);
  EXPECT_EQ(findDashboardAsset("index.html?x=1"), nullptr);
  EXPECT_EQ(findDashboardAsset(""), nullptr);
  EXPECT_EQ(findDashboardAsset("zzz"), nullptr);
}

TEST(DashboardAssets, EveryAssetIsSortedRelativeAndFoundAgain) {
  const auto all = dashboardAssets();
  ASSERT_GT(all.size(), 2u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& a, auto& b) { return a.path < b.path; }));
  for (const auto& a : all) {
    EXPECT_FALSE(a.path.empty());
    EXPECT_NE(a.path.front(), '/') << a.path;
    EXPECT_EQ(a.path.find('\\'), std::string_view::npos) << a.path;
    EXPECT_FALSE(a.bytes.empty()) << a.path;
    // Comparing addresses proves that lookup and listing share one table. It also catches a path
    // listed twice, which the sort check lets pass: lookup gives one pointer, so the other entry
    // fails.
    EXPECT_EQ(findDashboardAsset(a.path), &a);
  }
}

// Hashed names carry hex digits only, and every kind of file the build makes
// is typed by its extension. (Vector images are part of the script.)
TEST(DashboardAssets, TypesByExtension) {
  const std::pair<std::string_view, std::string_view> expected[] = {
      {".js", "application/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg; charset=UTF-8"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : expected) {
    auto it = std::find_if(dashboardAssets().begin(), dashboardAssets().end(),
                           [&](const DashboardAsset& a) { return a.path.ends_with(ext); });
    ASSERT_NE(it, dashboardAssets().end()) << "no " << ext << " asset";
    EXPECT_EQ(it->type, type) << it->path;
  }
  for (const auto& a : dashboardAssets()) {
    if (!a.path.starts_with("static/")) continue;
    // name.<8 hex digits>.ext
    const auto dot = a.path.rfind('.');
    // The search restarts just before the last dot. In "static/js/main.1a2b3c4d.js" dot is 23 and
    // hashDot is 14, so the hash starts at 15 and has 23 - 14 - 1 = 8 characters.
    const auto hashDot = a.path.rfind('.', dot - 1);
    ASSERT_NE(hashDot, std::string_view::npos) << a.path;
    const auto hash = a.path.substr(hashDot + 1, dot - hashDot - 1);
    EXPECT_EQ(hash.size(), 8u) << a.path;
    EXPECT_TRUE(std::all_of(hash.begin(), hash.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }))
        << a.path;
  }
}

// The build's compressed copies of the script: smaller than it, and the gzip
// one unpacks to it again.
TEST(DashboardAssets, TheScriptComesWithItsCompressedCopies) {
  const auto all = dashboardAssets();
  auto main = std::find_if(all.begin(), all.end(), [](const DashboardAsset& a) {
    return a.path.starts_with("static/js/main.") && a.path.ends_with(".js");
  });
  ASSERT_NE(main, all.end());
  ASSERT_FALSE(main->gzip.empty());
  ASSERT_FALSE(main->brotli.empty());
  EXPECT_LT(main->brotli.size(), main->gzip.size());
  EXPECT_LT(main->gzip.size(), main->bytes.size());
  // One byte more than the script needs, so a copy that unpacks to more shows up as a larger
  // total_out or as a stream that does not end.
  std::vector<unsigned char> out(main->bytes.size() + 1);
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  ASSERT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  z.next_in = const_cast<Bytef*>(main->gzip.data());
  z.avail_in = static_cast<uInt>(main->gzip.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // With Z_FINISH the whole stream has to unpack in this one call; Z_STREAM_END also means that
  // the checksum in the gzip trailer matched.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), main->bytes.begin(), main->bytes.end()));
  // The pages carry the program's settings when served: never compressed ahead.
  EXPECT_TRUE(findDashboardAsset("index.html")->gzip.empty());
}

}  // namespace
}  // namespace qv
