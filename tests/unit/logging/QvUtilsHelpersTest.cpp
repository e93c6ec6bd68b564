// The small shared helpers: byte and text conversions, addresses, the
// loopback alias names and the non-overlapping interval.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "../support/TestHttpServer.hpp"
#include "logging/Interval.hpp"
#include "logging/RequestErrors.hpp"
#include "logging/TextBytes.hpp"
#include "logging/UrlObject.hpp"

namespace qv::QvUtils {
namespace {

using namespace std::chrono_literals;

// Each byte stands for the character with the same code, held as UTF-8. Codes 0 to 127 take one
// byte and 128 to 255 take two, so the 256 bytes become 384 bytes of text.
TEST(QvUtilsBytes, EveryByteSurvivesTextAndBack) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  std::string text = arrayBufferToString(all);
  EXPECT_EQ(text.size(), 128u + 2 * 128u) << "codes above 127 are two-byte characters";
  EXPECT_EQ(stringToUint8Array(text), all);
  EXPECT_EQ(uint8ArrayToString(all), text);
  EXPECT_EQ(bufferToArrayBuffer(all), all);

  // The way back gives one byte per character, the low 8 bits of its code. It is lossless only up
  // to code 255: U+0100 and U+1F600 both end as 0x00.
  struct Case {
    std::string text;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"ab", {'a', 'b'}},
      {"\xC4\x80"
       "b",
       {0x00, 'b'}},                 // U+0100 keeps its low 8 bits
      {"\xE2\x82\xAC", {0xAC}},      // U+20AC
      {"\xF0\x9F\x98\x80", {0x00}},  // U+1F600
      {"\xFF"
       "a",
       {0xFF, 'a'}},     // a stray byte stands for itself
      {"\xC4", {0xC4}},  // so does a cut-off character
  };
  for (const auto& c : cases) EXPECT_EQ(stringToUint8Array(c.text), c.bytes) << c.text;
}

TEST(QvUtilsText, SubstringKeepsFiveHundredCharacters) {
  EXPECT_EQ(substring(std::string(600, 'a')), std::string(500, 'a'));
  EXPECT_EQ(substring(std::string("short")), "short");
  std::string euros;
  for (int i = 0; i < 501; ++i) euros += "\xE2\x82\xAC";
  // 501 euro signs of three bytes each are cut to 500, which is 1500 bytes. A cut by bytes could
  // split a character.
  EXPECT_EQ(substring(euros).size(), 1500u) << "characters, not bytes";
  EXPECT_EQ(substring(nlohmann::ordered_json(42)), 42);
  // Only a string at the top is cut; one inside an object keeps its full length. The 600
  // characters plus the 8 of {"a":""} make 608.
  EXPECT_EQ(substring(nlohmann::ordered_json{{"a", std::string(600, 'x')}}).dump().size(), 608u);
  EXPECT_EQ(substring(nlohmann::ordered_json(std::string(501, 'b'))), std::string(500, 'b'));
  EXPECT_EQ(utf8Text("ok\xFF\xC4"), "ok\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(QvUtilsUrl, AddressesAndLoopbackAliases) {
  auto url = getURLObject("HTTPS://Local.Quorvane.COM:8443/proxy/port?a=1");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.host(), "local.quorvane.com");
  EXPECT_EQ(url.port(), "8443");
  EXPECT_EQ(url.encoded_path(), "/proxy/port");
  EXPECT_EQ(getURLObject(boost::urls::url_view("http://a/b")).buffer(), "http://a/b");
  // Parsing alone is not enough: "mailto:x@y" has a scheme but no host, and it is refused like the
  // others.
  for (const char* bad : {"", "no scheme", "http://", "mailto:x@y"}) {
    try {
      getURLObject(bad);
      ADD_FAILURE() << bad;
    } catch (const BasicError& e) {
      EXPECT_EQ(e.message(), std::string("Invalid Url ") + bad);
    }
  }

  Settings settings;
  settings.loopbackAliasHost = "qv-local.example.com";
  settings.loopbackAliasHostAlt = "qvlocal.example.com";
  EXPECT_TRUE(isLoopBackDomain(settings, "qv-local.example.com"));
  EXPECT_TRUE(isLoopBackDomain(settings, "qvlocal.example.com"));
  // The names must match as a whole, so a subdomain or a trailing dot is enough to fail.
  for (const char* other : {"localhost", "x.qv-local.example.com", "qv-local.example.com.", ""}) {
    EXPECT_FALSE(isLoopBackDomain(settings, other)) << other;
  }
}

TEST(QvUtilsInterval, SlowTaskNeverOverlapsItself) {
  boost::asio::io_context io;
  int running = 0, most = 0, runs = 0;
  // Destroying a timer cancels its wait, so the timers are kept here until the test ends.
  std::vector<std::unique_ptr<boost::asio::steady_timer>> work;
  // Each run takes three periods before it reports done.
  auto handle = setInterval(
      io.get_executor(),
      [&](std::function<void()> done) {
        ++runs;
        // The run counts itself before the maximum is taken, so two overlapping runs would leave
        // most at 2.
        most = std::max(most, ++running);
        work.push_back(std::make_unique<boost::asio::steady_timer>(io, 30ms));
        work.back()->async_wait([&, done](const boost::system::error_code&) {
          --running;
          done();
          done();  // a second call changes nothing
        });
      },
      10ms);
  EXPECT_EQ(runs, 0) << "the first run comes one period later";
  ASSERT_TRUE(test::runUntil(io, [&] { return runs >= 4; }));
  EXPECT_EQ(most, 1);

  // Cleared during a run: that run ends, nothing follows.
  ASSERT_TRUE(test::runUntil(io, [&] { return running == 1; }));
  // The run in progress is already counted, so the number must not rise from here on.
  int at = runs;
  clearInterval(handle);
  // Clearing a null handle is allowed and does nothing.
  clearInterval(nullptr);
  ASSERT_TRUE(test::runUntil(io, [&] { return running == 0; }));
  // Six periods of 10 ms, long enough for a run that was still scheduled to show up.
  boost::asio::steady_timer later(io, 60ms);
  bool waited = false;
  later.async_wait([&](const boost::system::error_code&) { waited = true; });
  ASSERT_TRUE(test::runUntil(io, [&] { return waited; }));
  EXPECT_EQ(runs, at);
  EXPECT_TRUE(handle->cleared());
}

}  // namespace
}  // namespace qv::QvUtils
