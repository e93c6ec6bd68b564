// Who may use the control interface: the sender of a request (its page),
// the name it was addressed to, and the browser's own marking of
// cross-site requests.

#include "control/AccessRule.hpp"

#include <gtest/gtest.h>

#include "records/Settings.hpp"

namespace qv {
namespace {

// Builds a Beast request from a row of header values, has ControlAccessRule judge it and compares
// the verdict with the one expected. The defaults here describe a plain local HTTP/1.1 request
// without a sender, so a row names just the headers it changes, and nullopt leaves a header out.
// Rule keeps the judge together with the settings, origin list and addresses it is built from. The
// last test looks at the other half, the headers an answer gets and the text of a refusal.
struct Headers {
  std::optional<std::string> host = "127.0.0.1:45691";
  std::optional<std::string> referer{};
  std::optional<std::string> origin{};
  std::optional<std::string> fetchSite{};
  // A second Host header after the first.
  std::optional<std::string> secondHost{};
  unsigned version = 11;
  // A second Origin header after the first.
  std::optional<std::string> secondOrigin{};
};

net::ServerRequest requestWith(const Headers& h) {
  net::ServerRequest r;
  r.method(boost::beast::http::verb::get);
  r.target("/");
  // An empty string still sends the header, with an empty value; just nullopt leaves it out. The
  // table tells these two apart for Host.
  if (h.host) r.set("Host", *h.host);
  if (h.referer) r.set("Referer", *h.referer);
  if (h.origin) r.set("Origin", *h.origin);
  if (h.fetchSite) r.set("Sec-Fetch-Site", *h.fetchSite);
  // insert() adds another field of the same name, while set() replaces those already there. The
  // second values therefore have to come after the set() calls, or they would be wiped out and the
  // duplicate rows would test a single header.
  if (h.secondHost) r.insert("Host", *h.secondHost);
  if (h.secondOrigin) r.insert("Origin", *h.secondOrigin);
  // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1 and 10 is HTTP/1.0.
  // The rows without a Host differ in this number alone: 10 is let through, 11 is refused.
  r.version(h.version);
  return r;
}

// The machine's addresses a test names (none: the servers listen on loopback).
struct Addresses : OwnAddresses {
  // Plain addresses, without the brackets or port that a Host header may put around them.
  std::vector<std::string> own;
  std::vector<std::string> ownAddresses() const override { return own; }
};

// The order of the members matters, as they are initialised in the order of declaration: origins
// reads settings, and rule is given origins and addresses.
struct Rule {
  Settings settings;
  std::vector<std::string> origins;
  Addresses addresses;
  ControlAccessRule rule;

  explicit Rule(std::vector<std::string> ownAddresses = {})
      : origins([this] {
          // A copy, so the added host ends up in origins while settings keeps its own list.
          auto o = settings.allowedWebOrigins;
          o.push_back("https://trusted.example");  // as "--trusted-hosts" adds it
          return o;
        }()),
        rule(
            origins,
            AccessRuleSettings{
                "quorvane-staging.com", "https://live.quorvane.com", {"qv-local.quorvane.com", "qvlocal.quorvane.com"}},
            addresses) {
    addresses.own = std::move(ownAddresses);
  }
};

TEST(AccessRule, SendersNamesAndCrossSiteMarks) {
  // The same text as the second value in the rule's settings. It is expected as the allowed origin
  // when a request names no sender.
  const std::string fallback = "https://live.quorvane.com";
  struct Case {
    const char* name;
    Headers headers;
    bool refused;
    // Compared for accepted requests alone; refused rows leave it empty.
    std::string allowOrigin;
  };
  const std::vector<Case> cases{
      // Senders.
      {"no page named: a desktop app or a command-line client", {}, false, fallback},
      {"no Host in HTTP/1.0, which has none to give", {.host = std::nullopt, .version = 10}, false, fallback},
      {"a listed page", {.referer = "https://www.quorvane.com/dashboard?x=1"}, false, "https://www.quorvane.com"},
      {"a listed page over plain http is named with https",
       {.referer = "http://automate.quorvane.com/"},
       false,
       "https://automate.quorvane.com"},
      {"host names compare in lower case", {.referer = "https://LIVE.Quorvane.com/"}, false, fallback},
      {"a listed host with a port is another sender", {.referer = "https://www.quorvane.com:8443/"}, true, ""},
      {"a page of another site", {.referer = "https://evil.example/"}, true, ""},
      {"a Referer without host falls back to the Origin",
       {.referer = "about:blank", .origin = "https://app-live.quorvane.com"},
       false,
       "https://app-live.quorvane.com"},
      {"the Referer wins over the Origin",
       {.referer = "https://evil.example/", .origin = "https://www.quorvane.com"},
       true,
       ""},
      {"a hidden origin", {.origin = "null"}, true, ""},
      {"a hidden origin with a listed Referer",
       {.referer = "https://www.quorvane.com/", .origin = "null"},
       false,
       "https://www.quorvane.com"},
      {"a host under the staging domain",
       {.origin = "https://pr-12.quorvane-staging.com"},
       false,
       "https://pr-12.quorvane-staging.com"},
      {"the staging domain itself", {.origin = "https://quorvane-staging.com"}, true, ""},
      {"a name that only ends like it", {.origin = "https://evilquorvane-staging.com"}, true, ""},
      {"an added trusted host", {.referer = "https://trusted.example/x"}, false, "https://trusted.example"},
      // Names the request was addressed to.
      {"a page's own name pointed at this machine",
       {.host = "evil.example", .referer = "https://www.quorvane.com/"},
       true,
       ""},
      {"localhost with a port", {.host = "localhost:45691"}, false, fallback},
      {"a name under localhost", {.host = "app.localhost"}, false, fallback},
      {"localhost with a trailing dot", {.host = "localhost.:45690"}, false, fallback},
      {"any 127 address", {.host = "127.8.9.10"}, false, fallback},
      {"the IPv6 loopback", {.host = "[::1]:45691"}, false, fallback},
      {"a loopback alias name", {.host = "QV-Local.quorvane.com:45690"}, false, fallback},
      {"the other alias name", {.host = "qvlocal.quorvane.com"}, false, fallback},
      {"a port that is no port: another site's name", {.host = "localhost:45691.evil.test"}, true, ""},
      {"a port with a letter after it", {.host = "127.0.0.1:45691x"}, true, ""},
      {"an empty port", {.host = "localhost:"}, true, ""},
      {"a name that only ends in localhost", {.host = "evillocalhost"}, true, ""},
      {"another name that only ends in localhost", {.host = "notlocalhost:45691"}, true, ""},
      {"the IPv6 loopback with text after it", {.host = "[::1]x"}, true, ""},
      {"an address of another machine", {.host = "10.1.2.3:45691"}, true, ""},
      {"the any address", {.host = "0.0.0.0:45691"}, true, ""},
      {"an empty Host", {.host = ""}, true, ""},
      // A request names its host once.
      {"no Host in HTTP/1.1", {.host = std::nullopt}, true, ""},
      {"a second Host naming another site", {.host = "localhost:45691", .secondHost = "evil.test"}, true, ""},
      {"a second Host, both local", {.host = "localhost:45691", .secondHost = "127.0.0.1:45691"}, true, ""},
      // And its origin at most once, whichever comes first.
      {"a second Origin naming another site",
       {.origin = "https://www.quorvane.com", .secondOrigin = "https://evil.test"},
       true,
       ""},
      {"a second Origin after another site's",
       {.origin = "https://evil.test", .secondOrigin = "https://www.quorvane.com"},
       true,
       ""},
      {"a second Origin, both listed",
       {.origin = "https://www.quorvane.com", .secondOrigin = "https://www.quorvane.com"},
       true,
       ""},
      {"two Origins behind a listed Referer",
       {.referer = "https://www.quorvane.com/",
        .origin = "https://www.quorvane.com",
        .secondOrigin = "https://evil.test"},
       true,
       ""},
      // The browser's marking.
      {"cross-site without a sender", {.fetchSite = "cross-site"}, true, ""},
      {"same-site without a sender", {.fetchSite = "same-site"}, true, ""},
      {"same-origin without a sender", {.fetchSite = "same-origin"}, false, fallback},
      {"typed by the user", {.fetchSite = "none"}, false, fallback},
      {"cross-site from a listed page",
       {.origin = "https://www.quorvane.com", .fetchSite = "cross-site"},
       false,
       "https://www.quorvane.com"},
  };
  Rule r;
  for (const auto& c : cases) {
    const auto verdict = r.rule.judge(requestWith(c.headers));
    // EXPECT rather than ASSERT, so one failing row is reported by its name and the rest still
    // run.
    EXPECT_EQ(verdict.refused, c.refused) << c.name;
    if (!c.refused) {
      EXPECT_EQ(verdict.allowOrigin, c.allowOrigin) << c.name;
    }
  }
}

TEST(AccessRule, OwnAddressesCountOnlyWhenTheServersListenOnEveryInterface) {
  Rule everyInterface({"10.1.2.3", "fe80::1"});
  // The port, and in the next line the brackets around the IPv6 address, have to be taken off
  // before the comparison with the list.
  EXPECT_FALSE(everyInterface.rule.judge(requestWith({.host = "10.1.2.3:45691"})).refused);
  EXPECT_FALSE(everyInterface.rule.judge(requestWith({.host = "[fe80::1]:45691"})).refused);
  // Differs from a listed address in the last digit alone, so the whole address has to match, not
  // its network.
  EXPECT_TRUE(everyInterface.rule.judge(requestWith({.host = "10.1.2.4:45691"})).refused);
  Rule loopbackOnly;
  // The very Host that was accepted above, now refused because the list is empty.
  EXPECT_TRUE(loopbackOnly.rule.judge(requestWith({.host = "10.1.2.3:45691"})).refused);
}

TEST(AccessRule, AnswersCarryTheAccessHeadersAndARefusalItsOwnText) {
  net::ServerResponse res;
  ControlAccessRule::addHeaders(res, {false, "https://www.quorvane.com"});
  // Gathered in the order the response holds them, so the comparison fails on a missing, extra,
  // changed or reordered header.
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : res) fields.emplace_back(f.name_string(), f.value());
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"Access-Control-Allow-Origin", "https://www.quorvane.com"},
                        {"Access-Control-Allow-Private-Network", "true"},
                        {"Access-Control-Allow-Credentials", "true"},
                        {"Access-Control-Allow-Methods", "GET,POST"},
                        {"Access-Control-Allow-Headers", "Content-Type"},
                        {"X-Frame-Options", "DENY"},
                        {"Cache-Control", "no-store, max-age=0"},
                    }));
  // Takes neither request nor verdict, so the refusal cannot repeat anything the sender wrote.
  const auto refusal = ControlAccessRule::refusal();
  EXPECT_EQ(refusal.result_int(), 400u);
  EXPECT_EQ(refusal["Content-Type"], "text/html");
  EXPECT_EQ(refusal.body(), "This is an internal server for Quorvane Local");
  // Without this header a browser keeps the answer from a page of another origin.
  EXPECT_EQ(refusal.find("Access-Control-Allow-Origin"), refusal.end());
}

}  // namespace
}  // namespace qv
