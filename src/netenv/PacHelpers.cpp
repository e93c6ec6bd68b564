#include "netenv/PacHelpers.hpp"

#include <ctime>

namespace qv::pac {

namespace {

constexpr const char* DAYS[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
constexpr const char* MONTHS[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

int indexOf(const char* const* names, int count, std::string_view s) {
  for (int i = 0; i < count; ++i)
    if (s == names[i]) return i;
  return -1;
}

std::optional<int> number(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Splits off a trailing "GMT" and returns the broken-down time it selects.
std::tm brokenDown(std::vector<std::string>& args, std::chrono::system_clock::time_point now) {
  bool gmt = !args.empty() && args.back() == "GMT";
  if (gmt) args.pop_back();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  if (gmt) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  return tm;
}

// Inclusive range test that wraps around (FRI..MON, NOV..FEB, 22:00..06:00)
// when the start lies after the end.
bool inWrappingRange(long value, long start, long end) {
  return start <= end ? (start <= value && value <= end) : (value >= start || value <= end);
}

// One date argument: a day of the month, a month name or a four-digit year.
struct DatePart {
  enum Kind { Day, Month, Year } kind;
  int value;
};

std::optional<DatePart> datePart(std::string_view s) {
  if (int m = indexOf(MONTHS, 12, s); m >= 0) return DatePart{DatePart::Month, m};
  auto n = number(s);
  if (!n) return std::nullopt;
  if (*n >= 1 && *n <= 31) return DatePart{DatePart::Day, *n};
  if (s.size() == 4) return DatePart{DatePart::Year, *n};
  return std::nullopt;
}

}  // namespace

bool isPlainHostName(std::string_view host) { return host.find('.') == std::string_view::npos; }

bool dnsDomainIs(std::string_view host, std::string_view domain) {
  return host.size() >= domain.size() && host.substr(host.size() - domain.size()) == domain;
}

bool localHostOrDomainIs(std::string_view host, std::string_view hostdom) {
  if (host == hostdom) return true;
  // An unqualified host matches the first label of the qualified name.
  return isPlainHostName(host) && hostdom.size() > host.size() && hostdom.substr(0, host.size()) == host &&
         hostdom[host.size()] == '.';
}

int dnsDomainLevels(std::string_view host) {
  int n = 0;
  for (char c : host) n += c == '.';
  return n;
}

bool shExpMatch(std::string_view text, std::string_view pattern) {
  // Greedy match that backs up to the last "*" on a mismatch: linear in
  // practice, never exponential.
  size_t t = 0, p = 0, starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<uint32_t> parseIpv4(std::string_view text) {
  uint32_t out = 0;
  for (int i = 0; i < 4; ++i) {
    size_t dot = text.find('.');
    if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;  // exactly three dots
    auto part = text.substr(0, dot);
    auto n = number(part);
    if (!n || *n > 255 || part.size() > 3) return std::nullopt;
    out = (out << 8) | static_cast<uint32_t>(*n);
    text = i < 3 ? text.substr(dot + 1) : std::string_view();
  }
  return out;
}

bool isInNet(const std::optional<std::string>& address, std::string_view pattern, std::string_view mask) {
  if (!address) return false;
  auto a = parseIpv4(*address), p = parseIpv4(pattern), m = parseIpv4(mask);
  return a && p && m && (*a & *m) == (*p & *m);
}

bool weekdayRange(const std::vector<std::string>& argsIn, std::chrono::system_clock::time_point now) {
  auto args = argsIn;
  std::tm tm = brokenDown(args, now);
  if (args.empty() || args.size() > 2) return false;
  int first = indexOf(DAYS, 7, args[0]);
  int last = args.size() == 2 ? indexOf(DAYS, 7, args[1]) : first;
  if (first < 0 || last < 0) return false;
  return inWrappingRange(tm.tm_wday, first, last);
}

bool dateRange(const std::vector<std::string>& argsIn, std::chrono::system_clock::time_point now) {
  auto args = argsIn;
  std::tm tm = brokenDown(args, now);
  if (args.empty() || args.size() > 6) return false;
  std::vector<DatePart> parts;
  for (const auto& a : args) {
    auto p = datePart(a);
    if (!p) return false;
    parts.push_back(*p);
  }
  const int today[] = {tm.tm_mday, tm.tm_mon, tm.tm_year + 1900};
  // A comparable key of the fields a group of arguments names, most
  // significant first (year, month, day).
  auto key = [](const std::vector<DatePart>& group, const int* values, bool& ok) {
    bool seen[3] = {false, false, false};
    long k = 0;
    ok = true;
    for (int kind : {DatePart::Year, DatePart::Month, DatePart::Day}) {
      for (const auto& p : group) {
        if (p.kind != kind) continue;
        // A field named twice makes no date (and more than three fields
        // would overflow the key).
        if (seen[kind]) {
          ok = false;
          return 0L;
        }
        seen[kind] = true;
        k = k * 10000 + (values ? values[kind] : p.value);
      }
    }
    return k;
  };
  auto sameKinds = [](const std::vector<DatePart>& a, const std::vector<DatePart>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].kind != b[i].kind) return false;
    return true;
  };

  const size_t half = parts.size() / 2;
  std::vector<DatePart> lo(parts.begin(), parts.begin() + static_cast<long>(half));
  std::vector<DatePart> hi(parts.begin() + static_cast<long>(half), parts.end());
  bool ok = true;
  if (parts.size() % 2 == 0 && sameKinds(lo, hi)) {
    // A range: (d1, d2), (m1, m2), (y1, y2), (d1 m1, d2 m2), (m1 y1, m2 y2), (d1 m1 y1, d2 m2 y2).
    bool okLo, okHi, okNow;
    long start = key(lo, nullptr, okLo), end = key(hi, nullptr, okHi), current = key(lo, today, okNow);
    if (!okLo || !okHi) return false;
    bool hasYear = false;
    for (const auto& p : lo) hasYear = hasYear || p.kind == DatePart::Year;
    if (hasYear && start > end) return false;
    return inWrappingRange(current, start, end);
  }
  // One date: every field named must match today.
  long wanted = key(parts, nullptr, ok);
  if (!ok) return false;
  return key(parts, today, ok) == wanted;
}

bool timeRange(const std::vector<std::string>& argsIn, std::chrono::system_clock::time_point now) {
  auto args = argsIn;
  std::tm tm = brokenDown(args, now);
  std::vector<int> v;
  for (const auto& a : args) {
    auto n = number(a);
    if (!n) return false;
    v.push_back(*n);
  }
  const long t = tm.tm_hour * 3600L + tm.tm_min * 60L + tm.tm_sec;
  long start = 0, end = 0;  // end is exclusive
  switch (v.size()) {
    case 1:
      start = v[0] * 3600L;
      end = start + 3600;
      break;
    case 2:
      start = v[0] * 3600L;
      end = v[1] == v[0] ? start + 3600 : v[1] * 3600L;
      break;
    case 4:
      start = v[0] * 3600L + v[1] * 60L;
      end = v[2] * 3600L + v[3] * 60L;
      break;
    case 6:
      start = v[0] * 3600L + v[1] * 60L + v[2];
      end = v[3] * 3600L + v[4] * 60L + v[5] + 1;
      break;
    default:
      return false;
  }
  if (start == end) return false;
  return start < end ? (start <= t && t < end) : (t >= start || t < end);
}

}  // namespace qv::pac
