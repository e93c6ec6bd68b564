// The script that tells a service page about the tunnel, in its idle and
// connected forms.

#include "control/TunnelScript.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Compares the script text built from a set of facts, one commandLineTunnel call, with the exact
// text expected. This function supplies the facts of a connected tunnel, and each row of the table
// changes a copy of them before the idle or the connected form is built. A second test checks
// scriptQuoted, the escaping for texts inside single quotes, on its own.
TunnelScriptFacts connected() {
  TunnelScriptFacts f;
  f.version = "8.9";
  f.key = "abcdefghij0123456789";
  f.localHosts = {{"localhost", "3000", "0"}, {"intranet", "443", "1"}};
  f.userId = "4711";
  return f;
}

TEST(TunnelScript, IdleAndConnectedForms) {
  struct Case {
    const char* name;
    TunnelScriptFacts facts;
    bool isConnected;
    std::string script;
  };
  // Takes the facts by value, as does the next helper, so they can be nested and no row affects
  // another.
  auto app = [](TunnelScriptFacts f) {
    f.app = true;
    f.installerVersion = "2.1";
    f.machineId = "m1";
    return f;
  };
  auto with = [](TunnelScriptFacts f, auto change) {
    change(f);
    return f;
  };
  const std::vector<Case> cases{
      {"idle", connected(), false, "commandLineTunnel('', [], undefined, 'node', 8.9, undefined);"},
      {"idle in app mode", app(connected()), false,
       "commandLineTunnel('', [], undefined, 'node', 8.9, undefined,'App-appVersion:2.1-binVersion:8.9', 'm1');"},
      {"idle in app mode without an installer version",
       with(app(connected()), [](auto& f) { f.installerVersion.reset(); }), false,
       "commandLineTunnel('', [], undefined, 'node', 8.9, undefined);"},
      {"two local hosts", connected(), true,
       "commandLineTunnel('xxxxxxxxxxxxxxxxxxxxxx', ['http://localhost:3000','https://intranet:443'],0, 'node', 8.9, "
       "false, undefined, undefined, 4711 );"},
      {"a local identifier stays visible behind the mask", with(connected(), [](auto& f) { f.key += "-office"; }), true,
       "commandLineTunnel('xxxxxxxxxxxxxxxxxxxxxx-office', ['http://localhost:3000','https://intranet:443'],0, "
       "'node', 8.9, false, undefined, undefined, 4711 );"},
      {"force-local",
       with(connected(),
            [](auto& f) {
              f.forceLocal = true;
              f.localHosts = {{"*", "*", "0"}};
            }),
       true,
       "commandLineTunnel('xxxxxxxxxxxxxxxxxxxxxx', ['http://*:*'],0, 'node', 8.9, true, undefined, undefined, 4711 "
       ");"},
      {"no local hosts lists none", with(connected(), [](auto& f) { f.localHosts.clear(); }), true,
       "commandLineTunnel('xxxxxxxxxxxxxxxxxxxxxx', [],0, 'node', 8.9, false, undefined, undefined, 4711 );"},
      {"app mode", app(connected()), true,
       "commandLineTunnel('xxxxxxxxxxxxxxxxxxxxxx', ['http://localhost:3000','https://intranet:443'],0, 'node', 8.9, "
       "false,'App-appVersion:2.1-binVersion:8.9', 'm1', 4711 );"},
      {"folder testing doubles the path's backslashes",
       with(connected(),
            [](auto& f) {
              f.folderTesting = true;
              f.folderPath = "C:\\site\\www";
              f.accountName = "acct";
              f.folderDomain = "quorvane.com";
              // The user id is written without quotes, so this text becomes JavaScript's
              // undefined.
              f.userId = "undefined";
            }),
       true,
       "commandLineTunnel('xxxxxxxxxxxxxxxxxxxxxx', ['C:\\\\site\\\\www', 'http://acct.quorvane.com'], 1, 'node', 8.9 "
       ",false, undefined, undefined, undefined );"},
      {"quotes and line ends cannot end the script's texts",
       with(connected(),
            [](auto& f) {
              // The quote and the line end lie behind the masked part, where they reach the script
              // and need escaping.
              f.key += "-it's\n";
              f.localHosts = {{"a'b", "80", "0"}};
            }),
       true,
       "commandLineTunnel('xxxxxxxxxxxxxxxxxxxxxx-it\\'s\\n', ['http://a\\'b:80'],0, 'node', 8.9, false, undefined, "
       "undefined, 4711 );"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.isConnected ? connectedTunnelScript(c.facts) : idleTunnelScript(c.facts), c.script) << c.name;
  }
}

TEST(TunnelScript, QuotedTexts) {
  EXPECT_EQ(scriptQuoted("plain /path:80"), "plain /path:80");
  // A control character without a short escape is written as a backslash, x and two hex digits.
  EXPECT_EQ(scriptQuoted("a\\b'c\r\n\x01"), "a\\\\b\\'c\\r\\n\\x01");
  // The bytes are U+2028 and U+2029, which JavaScript counts as line ends and older engines reject
  // inside a quoted text.
  EXPECT_EQ(scriptQuoted("x\xe2\x80\xa8y\xe2\x80\xa9z"), "x\\u2028y\\u2029z");
  // Other UTF-8 text passes through unchanged.
  EXPECT_EQ(scriptQuoted("caf\xc3\xa9"), "caf\xc3\xa9");
}

}  // namespace
}  // namespace qv
