// Secrets on command lines: every form of every sensitive flag, the
// positional key, and secret values inside reported texts.

#include <gtest/gtest.h>

#include "config/AccessKey.hpp"
#include "config/Masking.hpp"
#include "records/CommandConfigs.hpp"

namespace qv {
namespace {

const std::string M = SECRET_MASK;

// Splits at every single blank without merging runs, so two blanks in a row give an empty word
// between them.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  // The comparison includes the end position, so a line ending in a blank yields a last empty word
  // and an empty line yields one empty word. For "-k S", the words are cut at 0 and 3, then start
  // becomes 5 and the loop ends.
  while (start <= line.size()) {
    auto blank = line.find(' ', start);
    if (blank == std::string::npos) blank = line.size();
    out.push_back(line.substr(start, blank - start));
    start = blank + 1;
  }
  return out;
}

TEST(Masking, SensitiveFormsInTableOrderThenTheOlderForms) {
  // The whole list is compared, order included, so a new sensitive flag or alias has to be added
  // here in its place too.
  EXPECT_EQ(getSensitiveFlags(),
            (std::vector<std::string>{"--key", "-k", "--proxyUser", "--proxy-user", "--proxyPass", "--proxy-pass",
                                      "--localProxyUser", "--local-proxy-user", "--localProxyPass",
                                      "--local-proxy-pass", "--ntlm-username", "--ntlm-password", "-proxyUser",
                                      "-proxyPass", "-localProxyUser", "-localProxyPass", "-key"}));
}

// The word after a secret flag is masked whatever it looks like, so in "--key --folder /srv" the
// word "--folder" is hidden. In the "=" form everything after the first "=" goes, as with
// "--proxy-pass=p=1", and an empty value stays empty. A key without a flag is the first positional
// left once flags and older forms have taken their values, which is why "--verbose 3" hides
// nothing while the word after "--force-local" is hidden.
TEST(Masking, EveryFormOfEverySecret) {
  struct Case {
    const char* line;      // arguments after the executable path
    std::string expected;  // the same, masked
  } cases[] = {
      {"--key S3cr3t", "--key " + M},
      {"-k S3cr3t --verbose", "-k " + M + " --verbose"},
      // The older "-key" is no key flag: the start-up reads it as the positional key.
      {"-key S3cr3t", M + " " + M},
      {"S3cr3t", M},
      {"S3cr3t -f /srv/site", M + " -f /srv/site"},
      {"--key=S3cr3t", "--key=" + M},
      {"--key= --folder /x", "--key= --folder /x"},
      {"--key S1 --key S2", "--key " + M + " --key " + M},
      {"--key --key S2", "--key " + M + " " + M},
      {"--key --folder /srv", "--key " + M + " /srv"},
      {"--proxyUser u1 --proxyPass p1", "--proxyUser " + M + " --proxyPass " + M},
      {"--proxy-user=u1 --proxy-pass=p=1", "--proxy-user=" + M + " --proxy-pass=" + M},
      {"-proxyHost h -proxyPort 8 -proxyUser u1 -proxyPass p1",
       "-proxyHost h -proxyPort 8 -proxyUser " + M + " -proxyPass " + M},
      {"--local-proxy-user u1 --localProxyPass=p1", "--local-proxy-user " + M + " --localProxyPass=" + M},
      {"-localProxyHost h -localProxyUser u1 -localProxyPass p1",
       "-localProxyHost h -localProxyUser " + M + " -localProxyPass " + M},
      {"--ntlm-username u1 --ntlm-password p1", "--ntlm-username " + M + " --ntlm-password " + M},
      // A value that merely equals the key stays.
      {"--key S3cr3t --local-identifier S3cr3t", "--key " + M + " --local-identifier S3cr3t"},
      // Boolean flags take no value, so the key after one is positional.
      {"--force-local S3cr3t", "--force-local " + M},
      {"--force-local true S3cr3t", "--force-local true " + M},
      // A flag with a value takes the word after it; no positional is left.
      {"--verbose 3 --folder /srv", "--verbose 3 --folder /srv"},
      {"--include-hosts a b S3cr3t -v", "--include-hosts a b S3cr3t -v"},
      // The older forms are taken out before the first positional is the key.
      {"-logFile /tmp/l -v -force -r rep S3cr3t", "-logFile /tmp/l -v -force -r rep " + M},
      {"-localIdentifier id S3cr3t host,80,0", "-localIdentifier id " + M + " host,80,0"},
      {"-k S3cr3t /srv/site", "-k " + M + " /srv/site"},
      // Everything after "--" is positional.
      {"-- S3cr3t", "-- " + M},
      // Credentials inside the URL to probe, with or without a scheme.
      {"--key S3cr3t --debug-url http://u1:p1@intranet.test/a@b",
       "--key " + M + " --debug-url http://" + M + "@intranet.test/a@b"},
      {"--debug-url=u1:p1@intranet.test:8080", "--debug-url=" + M + "@intranet.test:8080"},
      {"--debug-url http://intranet.test/x", "--debug-url http://intranet.test/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto line = words(std::string("/opt/QuorvaneLocal ") + c.line);
    auto masked = getSanitizedCmdlineArgsArr(line);
    // Masking replaces words one for one and never drops or joins them. The size is asserted first
    // because the next line indexes the result.
    ASSERT_EQ(masked.size(), line.size());
    EXPECT_EQ(masked[0], "/opt/QuorvaneLocal");
    EXPECT_EQ(getSanitizedCmdlineArgs(line), "/opt/QuorvaneLocal " + c.expected);
    // Called without account settings, this variant must give the same text as the plain one.
    EXPECT_EQ(getUpdatedAndSanitizedCmdlineArgs(line), "/opt/QuorvaneLocal " + c.expected);
  }
}

TEST(Masking, ProcessTitleUsesItsOwnMask) {
  EXPECT_EQ(redactInfoFromPS({"S3cr3t", "--verbose"}), "*** --verbose");
  // The second "--key" is hidden as the value of the first, and the word after it is hidden too,
  // so a doubled flag does not leave the real key showing.
  EXPECT_EQ(redactInfoFromPS({"--key", "--key", "S3cr3t"}), "--key *** ***");
  EXPECT_EQ(redactInfoFromPS({"-proxyHost", "h", "-proxyPass", "p1", "--key=k1"}),
            "-proxyHost h -proxyPass *** --key=***");
  // User and password are replaced as one piece up to the "@", while the scheme and host stay
  // readable.
  EXPECT_EQ(redactInfoFromPS({"--debug-url", "https://u1:p1@intranet.test"}),
            "--debug-url https://i!$?l-htzulmcv-nkc@intranet.test");
}

TEST(Masking, SecretValuesInsideTexts) {
  CommandConfigs cc;
  // The key is stored with "#" where the user typed "-". A text may quote either form, so both go
  // into the list of secrets.
  const AccessKey key("ab#cd-ef");  // stored form of "ab-cd-ef"
  ProxyRecord proxy;
  proxy.username = "proxyman";
  // An empty secret has nothing to hide and would match at every position of a text, so it must
  // not reach the list.
  proxy.password = "";
  cc.proxy = proxy;
  cc.ntlmPassword = "ntlmpw";
  auto secrets = secretValues(cc, key);
  // The order is stored key, typed key, proxy user, NTLM password.
  EXPECT_EQ(secrets, (std::vector<std::string>{"ab#cd-ef", "ab-cd-ef", "proxyman", "ntlmpw"}));

  EXPECT_EQ(maskSecretsInText("key ab-cd-ef and ab#cd-ef, user proxyman", secrets),
            "key " + M + " and " + M + ", user " + M);
  // The longest secret wins where two begin at the same place.
  EXPECT_EQ(maskSecretsInText("xaabbb", {"aa", "aabbb"}), "x" + M);
  EXPECT_EQ(maskSecretsInText("nothing here", secrets), "nothing here");

  // String values are masked at any depth, here inside an array, while the object's keys stay as
  // they are even when one equals a secret. Numbers and null pass through unchanged. The ordered
  // type keeps the members in insertion order, which the comparison of the dumped text relies on.
  nlohmann::ordered_json j = {{"ntlmpw", "ntlmpw"}, {"list", {"a ntlmpw b", 3, nullptr}}};
  maskSecretsInJson(j, secrets);
  EXPECT_EQ(j.dump(), R"({"ntlmpw":")" + M + R"(","list":["a )" + M + R"( b",3,null]})");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(Masking, LogTraceCommandLineShowsTheAccountsSettings) {
  const std::string M = SECRET_MASK;
  struct Case {
    const char* name;
    std::string line;
    // The ordered type matters: appended flags follow the order of the settings, so a port given
    // before its host is also shown before it.
    nlohmann::ordered_json settings;
    std::string expected;
  };
  using J = nlohmann::ordered_json;
  // Settings override what was typed. A flag already on the line is replaced where it stands, a
  // new one is appended at the end, and a switch set to false is removed. Switch values may arrive
  // as a boolean or as the text "true". A host list is split at its commas and each item quoted,
  // so "a.test,b.test" becomes two quoted words.
  const std::vector<Case> cases{
      {"force-local switched on is appended", "--key S3cr3t", J{{"force_local", "true"}},
       "--key " + M + " --force-local"},
      {"force-local switched off is removed", "--force-local --key S3cr3t", J{{"force_local", false}}, "--key " + M},
      {"a host list shows its items quoted", "--key S3cr3t", J{{"include_hosts", "a.test,b.test"}},
       "--key " + M + " --include-hosts \"a.test\" \"b.test\""},
      {"a value given on the command line is replaced", "--exclude-hosts mine --key S3cr3t",
       J{{"exclude_hosts", "theirs"}}, "--exclude-hosts \"theirs\" --key " + M},
      {"a proxy host without its port is not shown", "--key S3cr3t", J{{"proxy_host", "p.corp"}}, "--key " + M},
      {"a proxy pair is, in the service's order", "--key S3cr3t", J{{"proxy_port", "3128"}, {"proxy_host", "p.corp"}},
       "--key " + M + " --proxy-port 3128 --proxy-host p.corp"},
      {"settings without a flag are left out", "--key S3cr3t", J{{"custom", "1"}}, "--key " + M},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = words("/opt/QuorvaneLocal " + c.line);
    // The key has to stay masked after the settings are merged in, so every expected text still
    // carries the mask.
    EXPECT_EQ(getUpdatedAndSanitizedCmdlineArgs(line, c.settings), "/opt/QuorvaneLocal " + c.expected);
  }
}

}  // namespace
}  // namespace qv
