// The older single-dash forms read out of the positionals into a value:
// which form wins, what a form takes as its value, and what stays for the
// bare key, folder, server list and leftover.

#include "config/OlderForms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace qv {
namespace {

// Runs the general parser first and hands its result to the reader, as the older forms are looked
// for among the words that the parser left as positionals.
OlderForms read(std::vector<std::string> args) {
  // The options do not change between cases, so they are built once on the first call.
  static const ParserOptions options = CommandConfiguration(Settings{}).getConfigFromParam();
  // The parser expects the executable path in front. With it there, the first argument of a case
  // has index 1.
  args.insert(args.begin(), "/opt/qv/QuorvaneLocal");
  return readOlderForms(parseCommandLine(args, options));
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  // Each case asserts only the fields it is about. The fields it does not mention are left
  // unchecked.
  std::function<void(const OlderForms&)> check;
};

TEST(OlderForms, ReadIntoAValue) {
  using Type = ProxyRecord::Type;
  const std::vector<Case> cases{
      {"nothing",
       {},
       [](const OlderForms& o) {
         // With no arguments the count is zero and the optional fields are empty, not set to empty
         // texts.
         EXPECT_EQ(o.positionalsAtKeyCheck, 0u);
         EXPECT_FALSE(o.positionalKey);
         EXPECT_FALSE(o.leftover);
       }},
      {"-k takes the next positional, even one that looks like a flag",
       {"-k", "--force", "-x"},
       [](const OlderForms& o) {
         // "--force" was already taken by the general parser as a flag, so the next positional
         // after "-k" is "-x".
         EXPECT_EQ(o.key, "-x");
         EXPECT_FALSE(o.positionalKey);
       }},
      {"-k with an empty value is not read",
       {"-k", ""},
       [](const OlderForms& o) {
         // An empty text does not count as a value. "-k" is then not consumed and falls through to
         // the bare key, being the first positional left.
         EXPECT_FALSE(o.key);
         ASSERT_TRUE(o.positionalKey);
         EXPECT_EQ(o.positionalKey->text, "-k");
         EXPECT_EQ(o.positionalKey->index, 1u);
       }},
      {"only the first -k counts; the second stays a leftover",
       {"-k", "A", "-k", "B"},
       [](const OlderForms& o) {
         // The first pair is removed, which leaves "-k" and "B". As a key is now known, neither
         // can be the positional key, and the first of them is the leftover.
         EXPECT_EQ(o.key, "A");
         ASSERT_TRUE(o.leftover);
         EXPECT_EQ(o.leftover->text, "-k");
       }},
      {"after a bare -- the forms are still read",
       {"--", "-k", "K"},
       [](const OlderForms& o) { EXPECT_EQ(o.key, "K"); }},
      {"--key keeps the first positional from being the key",
       {"--key", "A", "P"},
       [](const OlderForms& o) {
         // "A" belongs to the flag, so "P" is the only positional, and it is reported as left
         // over.
         EXPECT_FALSE(o.positionalKey);
         ASSERT_TRUE(o.leftover);
         EXPECT_EQ(o.leftover->text, "P");
       }},
      {"an empty --key leaves the positional key",
       {"P", "--key"},
       [](const OlderForms& o) {
         ASSERT_TRUE(o.positionalKey);
         EXPECT_EQ(o.positionalKey->text, "P");
       }},
      {"-v wins over -vv and -vvv", {"-vvv", "-v", "-vv", "K"}, [](const OlderForms& o) { EXPECT_EQ(o.logLevel, 1); }},
      {"-vv alone", {"-vv", "K"}, [](const OlderForms& o) { EXPECT_EQ(o.logLevel, 2); }},
      {"switches",
       {"-onlyGantrel", "-F", "-forcelocal", "-forceproxy", "-skipCheck", "-only", "K"},
       [](const OlderForms& o) {
         // "-skipCheck" has no field checked here. That it was consumed shows in "K" being the
         // positional key with nothing left over.
         EXPECT_TRUE(o.onlyGantrel && o.force && o.forceLocal && o.forceProxy && o.hostOnlyMode);
         EXPECT_EQ(o.positionalKey->text, "K");
         EXPECT_FALSE(o.leftover);
       }},
      {"-force before -F leaves -F over",
       {"-force", "-F", "K"},
       [](const OlderForms& o) {
         // The two spellings are alternatives and only one is consumed. The unread "-F" then takes
         // the place of the key and pushes the real one to the leftover.
         EXPECT_TRUE(o.force);
         EXPECT_EQ(o.positionalKey->text, "-F");
         EXPECT_EQ(o.leftover->text, "K");
       }},
      {"values kept as text",
       {"-r", "eu", "-parallelRuns", "0x10", "-logFile", "/tmp/l.log", "K"},
       [](const OlderForms& o) {
         // No conversion happens at this stage: "0x10" stays a text, and turning it into a number
         // is left to whoever uses it.
         EXPECT_EQ(o.region, "eu");
         EXPECT_EQ(o.parallelRuns, "0x10");
         EXPECT_EQ(o.logFile, "/tmp/l.log");
       }},
      {"identifiers in their order, each once",
       {"-localIdentifier", "c", "-tunnelIdentifier", "a", "-uniqueIdentifier", "b", "K"},
       [](const OlderForms& o) {
         using Pair = std::pair<std::string, std::string>;
         // The order is fixed by form and not by the command line: "-localIdentifier" is typed
         // first and still comes last.
         EXPECT_EQ(
             o.identifiers,
             (std::vector<Pair>{{"-tunnelIdentifier", "a"}, {"-uniqueIdentifier", "b"}, {"-localIdentifier", "c"}}));
       }},
      {"the older proxy with an integer port; the password only with a user",
       {"-proxyHost", "h", "-proxyPort", "81abc", "-proxyPass", "p", "K"},
       [](const OlderForms& o) {
         ASSERT_TRUE(o.proxy);
         EXPECT_EQ(o.proxy->type, Type::HostPort);
         EXPECT_EQ(o.proxy->host, "h");
         // The leading digits are read and the rest ignored, so "81abc" gives 81.
         EXPECT_EQ(o.proxy->port, 81);
         EXPECT_FALSE(o.proxy->username);
         EXPECT_FALSE(o.proxy->password);
         // Without a user the password form is not consumed, so the flag itself becomes the first
         // positional left and is read as the key.
         EXPECT_EQ(o.positionalKey->text, "-proxyPass");
       }},
      {"a port without digits is no number",
       {"-proxyHost", "h", "-proxyPort", "x", "K"},
       [](const OlderForms& o) { EXPECT_TRUE(std::isnan(o.proxy->port.get<double>())); }},
      {"a port without a host is not read",
       {"-proxyPort", "80", "K"},
       [](const OlderForms& o) {
         // The port is looked for only once a host has been found. The unread form then stays in
         // place and is read as the key.
         EXPECT_FALSE(o.proxy);
         EXPECT_EQ(o.positionalKey->text, "-proxyPort");
       }},
      {"a PAC file keeps -proxyHost out",
       {"--pac-file", "p.pac", "-proxyHost", "h", "K"},
       [](const OlderForms& o) {
         // Either spelling of the PAC file blocks the older proxy host, and the blocked form
         // remains among the positionals.
         EXPECT_FALSE(o.proxy);
         EXPECT_EQ(o.positionalKey->text, "-proxyHost");
       }},
      {"-pacFile keeps -proxyHost out too",
       {"-pacFile", "p.pac", "-proxyHost", "h"},
       [](const OlderForms& o) {
         EXPECT_EQ(o.pacFile, "p.pac");
         EXPECT_FALSE(o.proxy);
       }},
      {"--proxy-host keeps -localProxyHost out",
       {"--proxy-host", "u", "-localProxyHost", "l"},
       [](const OlderForms& o) { EXPECT_FALSE(o.localProxy); }},
      {"the local proxy with its credentials",
       {"-localProxyHost", "l", "-localProxyPort", "3128", "-localProxyUser", "u", "-localProxyPass", "p", "K"},
       [](const OlderForms& o) {
         // Unlike the plain older proxy, this one is marked with its own type, though host, port
         // and credentials are read in the same way.
         ASSERT_TRUE(o.localProxy);
         EXPECT_EQ(o.localProxy->type, Type::LocalProxy);
         EXPECT_EQ(o.localProxy->port, 3128);
         EXPECT_EQ(o.localProxy->username, "u");
         EXPECT_EQ(o.localProxy->password, "p");
       }},
      {"key, folder and server list by position",
       {"K", "-f", "/srv", "a,80,0", "extra", "more"},
       [](const OlderForms& o) {
         EXPECT_TRUE(o.folderFlag);
         // All six words are counted, "-f" among them, so the count is taken before "-f" is
         // removed.
         EXPECT_EQ(o.positionalsAtKeyCheck, 6u);
         EXPECT_EQ(o.positionalKey->text, "K");
         EXPECT_EQ(o.folder, "/srv");
         EXPECT_EQ(o.hostOnly, "a,80,0");
         // The positionals are used up in a fixed order: key, folder, server list. The leftover is
         // only the first word after those, so "more" is not reported.
         EXPECT_EQ(o.leftover->text, "extra");
       }},
      {"--folder with a value leaves the positional",
       {"K", "--folder", "/a", "/b"},
       [](const OlderForms& o) {
         // This field holds only a folder taken from the positionals, so it stays empty when
         // "--folder" already has a value.
         EXPECT_FALSE(o.folder);
         EXPECT_EQ(o.leftover->text, "/b");
       }},
      {"an empty --folder takes the positional",
       {"K", "--folder=", "/b"},
       [](const OlderForms& o) { EXPECT_EQ(o.folder, "/b"); }},
      {"--only keeps the server list positional a leftover",
       {"K", "--only", "x,1,0", "a,80,0"},
       [](const OlderForms& o) {
         // The same rule as for the folder: a server list given by flag leaves the positional one
         // unused.
         EXPECT_FALSE(o.hostOnly);
         EXPECT_EQ(o.leftover->text, "a,80,0");
       }},
      {"help and version are found, not taken",
       {"-h", "-V"},
       [](const OlderForms& o) {
         EXPECT_TRUE(o.help);
         EXPECT_TRUE(o.version);
         // Both words stay among the positionals, so "-h" is reported as help and as the key at
         // once.
         EXPECT_EQ(o.positionalKey->text, "-h");
       }},
      {"the daemon child and logging for the service",
       {"-daemonInstance", "-enableLoggingForAPI"},
       [](const OlderForms& o) {
         EXPECT_TRUE(o.daemonInstance);
         EXPECT_TRUE(o.enableLoggingForAPI);
         // These two forms are removed before the positionals are counted, unlike "-f", so a line
         // with nothing else counts as empty.
         EXPECT_EQ(o.positionalsAtKeyCheck, 0u);
       }},
  };
  for (const auto& c : cases) {
    // The checks run inside lambdas, so a failure would otherwise not say which case it belongs
    // to.
    SCOPED_TRACE(c.name);
    c.check(read(c.args));
  }
}

}  // namespace
}  // namespace qv
