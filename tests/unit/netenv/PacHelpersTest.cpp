// The standard PAC helper functions against known answers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "netenv/PacHelpers.hpp"

namespace qv::pac {
namespace {

using Args = std::vector<std::string>;

// 2026-12-31 23:30:15 UTC, a Thursday; in the test's zone (UTC+2) it is
// already Friday 2027-01-01 01:30:15.
const auto NOW = std::chrono::system_clock::from_time_t(1798759815);

// Gives a test a fixed local zone and puts the old one back afterwards. TZ belongs to the whole
// process, so without the reset later tests would run in this zone. In the POSIX form the sign is
// reversed: "XYZ-2" lies two hours east of UTC. tzset() makes the C library take over each change.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string before setenv, which may overwrite or free the text that
    // getenv points to.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "XYZ-2", 1);
    ::tzset();
  }
  void TearDown() override {
    // A variable that was not set is removed again, because an empty TZ is not the same as none.
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST(PacHelpers, HostNames) {
  EXPECT_TRUE(isPlainHostName("www"));
  EXPECT_FALSE(isPlainHostName("www.netscape.com"));
  EXPECT_TRUE(dnsDomainIs("www.netscape.com", ".netscape.com"));
  EXPECT_FALSE(dnsDomainIs("www", ".netscape.com"));
  EXPECT_FALSE(dnsDomainIs("www.mcom.com", ".netscape.com"));
  EXPECT_TRUE(localHostOrDomainIs("www.netscape.com", "www.netscape.com"));
  // A host without a domain matches when it equals the first label of the full name.
  EXPECT_TRUE(localHostOrDomainIs("www", "www.netscape.com"));
  EXPECT_FALSE(localHostOrDomainIs("www.mcom.com", "www.netscape.com"));
  // As soon as the host has a domain, the whole name must be equal; sharing the domain is not
  // enough.
  EXPECT_FALSE(localHostOrDomainIs("home.netscape.com", "www.netscape.com"));
  // The beginning of a label does not count: "ww" is not "www".
  EXPECT_FALSE(localHostOrDomainIs("ww", "www.netscape.com"));
  EXPECT_EQ(dnsDomainLevels("www"), 0);
  // The level is the number of dots, so this name has 2 and "www" has 0.
  EXPECT_EQ(dnsDomainLevels("www.netscape.com"), 2);
}

TEST(PacHelpers, ShellExpressions) {
  struct {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {
      {"http://home.netscape.com/people/ari/index.html", "*/ari/*", true},
      {"http://home.netscape.com/people/montulli/index.html", "*/ari/*", false},
      {"www.example.com", "*.example.com", true},
      {"example.com", "*.example.com", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"", "*", true},
      {"abc", "", false},
      {"axb", "a.b", false},  // "." is no wildcard
      {"a+b(c)", "a+b(c)", true},
      {"ABC", "abc", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*a*a*a*c", false},
      {"abcabd", "*ab?", true},
  };
  // The pattern must cover the whole text. In "abcabd" the star has to give up the first "ab", as
  // "?" would leave "abd" over, and take "abc" instead. The long row of "a" has no match, and a
  // matcher that tried every split between the stars would take extremely long to find out.
  for (const auto& c : cases) EXPECT_EQ(shExpMatch(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
}

TEST(PacHelpers, Networks) {
  EXPECT_TRUE(isInNet(std::string("198.95.249.79"), "198.95.249.79", "255.255.255.255"));
  EXPECT_TRUE(isInNet(std::string("198.95.6.8"), "198.95.0.0", "255.255.0.0"));
  EXPECT_FALSE(isInNet(std::string("10.1.2.3"), "198.95.0.0", "255.255.0.0"));
  // No address means that the host did not resolve. That is false even for a zero mask, which any
  // address would pass.
  EXPECT_FALSE(isInNet(std::nullopt, "0.0.0.0", "0.0.0.0"));
  EXPECT_FALSE(isInNet(std::string("10.1.2.3"), "10.0.0", "255.0.0.0"));
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "1.2.3.256", "a.b.c.d", "1..2.3", ""})
    EXPECT_FALSE(parseIpv4(bad)) << bad;
  // The first number is the highest byte: 10 << 24 plus 1.
  EXPECT_EQ(parseIpv4("10.0.0.1"), 0x0A000001u);
}

TEST_F(LocalZone, CalendarRanges) {
  // A trailing "GMT" selects UTC, where it is Thursday, hour 23; without it the local Friday, hour
  // 1, counts. Both ends belong to the range. When the start is after the end, days, months and
  // hours wrap: for {"28", "3"} the local day 1 is inside because it is not after 3. Arguments
  // that name no valid field or form no valid range give false, not an error.
  struct {
    // The three range functions share this signature, so one table can hold them all.
    bool (*fn)(const Args&, std::chrono::system_clock::time_point);
    Args args;
    bool expected;
  } cases[] = {
      {weekdayRange, {"THU", "GMT"}, true},
      {weekdayRange, {"THU"}, false},
      {weekdayRange, {"FRI"}, true},
      {weekdayRange, {"MON", "FRI"}, true},
      {weekdayRange, {"MON", "WED", "GMT"}, false},
      {weekdayRange, {"SAT", "THU", "GMT"}, true},  // wraps over the week end
      {weekdayRange, {"SAT", "WED", "GMT"}, false},
      {weekdayRange, {"XYZ"}, false},
      {weekdayRange, {"GMT"}, false},

      {dateRange, {"31", "GMT"}, true},
      {dateRange, {"31"}, false},
      {dateRange, {"1"}, true},
      {dateRange, {"DEC", "GMT"}, true},
      {dateRange, {"JAN"}, true},
      {dateRange, {"2026", "GMT"}, true},
      {dateRange, {"2027"}, true},
      {dateRange, {"2026"}, false},
      {dateRange, {"31", "DEC", "GMT"}, true},
      {dateRange, {"24", "DEC", "GMT"}, false},
      {dateRange, {"31", "DEC", "2026", "GMT"}, true},
      {dateRange, {"NOV", "FEB"}, true},  // wraps over the year end
      {dateRange, {"FEB", "NOV"}, false},
      {dateRange, {"28", "3"}, true},
      {dateRange, {"1", "DEC", "31", "DEC", "GMT"}, true},
      {dateRange, {"1", "DEC", "31", "DEC"}, false},
      {dateRange, {"15", "DEC", "15", "JAN"}, true},
      {dateRange, {"OCT", "2026", "MAR", "2027"}, true},
      {dateRange, {"2020", "2025", "GMT"}, false},
      {dateRange, {"2027", "2020"}, false},  // years never wrap
      {dateRange, {"1", "JAN", "2027", "31", "DEC", "2027"}, true},
      {dateRange, {"1", "JAN", "2027", "31", "DEC", "2027", "GMT"}, false},
      {dateRange, {"32"}, false},
      {dateRange, {"FOO"}, false},
      {dateRange, {"1", "2", "3"}, false},
      // Fields named more than once, as many as a script may pass.
      {dateRange, {"9999", "9999", "9999", "9999", "9999"}, false},
      {dateRange, {"9999", "9999", "9999", "9999", "9999", "9999"}, false},
      {dateRange, {"DEC", "DEC", "DEC", "DEC", "DEC"}, false},

      {timeRange, {"1"}, true},
      {timeRange, {"23", "GMT"}, true},
      {timeRange, {"0", "2"}, true},
      {timeRange, {"2", "3"}, false},
      {timeRange, {"22", "2"}, true},  // wraps over midnight
      {timeRange, {"1", "30", "1", "31"}, true},
      {timeRange, {"1", "31", "2", "0"}, false},
      {timeRange, {"1", "30", "15", "1", "30", "15"}, true},
      {timeRange, {"1", "30", "16", "1", "30", "20"}, false},
      {timeRange, {"a"}, false},
      {timeRange, {"1", "2", "3"}, false},
  };
  for (const auto& c : cases) {
    // The arguments are joined into one text so that a failure names its row.
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(c.fn(c.args, NOW), c.expected) << shown;
  }
}

}  // namespace
}  // namespace qv::pac
