// The one reading of a Host header every local server uses: a port, when
// named, is digits; a loopback name is "localhost" or a name under it, not
// every name that merely ends in "localhost". A page on another site that
// names itself so must never pass for this machine.

#include <gtest/gtest.h>

#include "net/HostHeader.hpp"

namespace qv {
namespace {

TEST(HostHeader, ValuesAreTakenApartIntoNameAndDigitPort) {
  struct Case {
    const char* value;
    std::optional<std::string> name;  // nothing: the value names no host
    std::optional<std::string> port = std::nullopt;
    bool bracketed = false;
  };
  const Case cases[] = {
      {"localhost", "localhost"},
      {"localhost:45691", "localhost", "45691"},
      {"LocalHost.:45692", "localhost", "45692"},
      {"app.localhost", "app.localhost"},
      {"127.0.0.1:45691", "127.0.0.1", "45691"},
      {"[::1]:45690", "::1", "45690", true},
      {"[::1]", "::1", std::nullopt, true},
      {"qv-local.quorvane.com:45690", "qv-local.quorvane.com", "45690"},
      // A port that is not digits: the value names no host at all.
      {"localhost:45691.evil.test", std::nullopt},
      {"localhost:45692.evil.test", std::nullopt},
      {"127.0.0.1:45691x", std::nullopt},
      {"localhost:", std::nullopt},
      {"localhost:-1", std::nullopt},
      {"localhost: 45691", std::nullopt},
      {"localhost:45691:1", std::nullopt},
      // An IPv6 address stands in brackets, and only a port may follow them.
      {"::1", std::nullopt},
      {"fe80::1:45454", std::nullopt},
      {"[::1]x", std::nullopt},
      {"[::1]:45691.evil.test", std::nullopt},
      {"[::1", std::nullopt},
      {"[localhost]:45691", std::nullopt},
      {"[127.0.0.1]", std::nullopt},
      // No name.
      {"", std::nullopt},
      {":45691", std::nullopt},
      {"...", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto host = net::readHostHeader(c.value);
    ASSERT_EQ(host.has_value(), c.name.has_value()) << c.value;
    EXPECT_EQ(net::hostNameOf(c.value), c.name.value_or("")) << c.value;
    if (!host) continue;
    EXPECT_EQ(host->name, *c.name) << c.value;
    EXPECT_EQ(host->port, c.port) << c.value;
    EXPECT_EQ(host->bracketed, c.bracketed) << c.value;
  }
}

TEST(HostHeader, LoopbackNamesAreLocalhostNamesUnderItAndLoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"app.localhost", true},
      {"a.b.localhost", true},
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      // Other hosts, whatever they end in.
      {"evillocalhost", false},
      {"notlocalhost", false},
      {"localhost.evil.test", false},
      {"localhostx", false},
      {"127.0.0.1.evil.test", false},
      {"10.1.2.3", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::ffff:10.1.2.3", false},
      {"", false},
  };
  for (const auto& [name, loopback] : cases) EXPECT_EQ(net::isLoopbackName(name), loopback) << name;
}

}  // namespace
}  // namespace qv
