/*
 * Checks which host list is announced, and under which frame code, for combinations of the
 * forwarding switches. Each table row builds fresh settings, calls hostAnnouncement once and
 * compares the result with the expected code and payload, or with no announcement at all.
 */
#include <gtest/gtest.h>

#include "records/TunnelSwitches.hpp"
#include "tunnel/HostAnnouncement.hpp"
#include "tunnel/TunnelFrame.hpp"

namespace qv {
namespace {

TEST(HostAnnouncement, FollowsTheSettingsOfTheMoment) {
  struct Case {
    const char* name;
    bool forceLocal, hostOnly, specific;
    int folder;
    std::vector<LocalHostEntry> hosts;
    std::optional<HostAnnouncement> want;
  };
  const std::vector<LocalHostEntry> two{{"a.test", "80", "0"}, {"b.test", "8443", "1"}};
  // With the folder flag set, the leading localhost entry is expected as "acme.example:80".
  // Host-only then announces just that one, while specific hosts also list both y.test entries, in
  // order.
  const std::vector<LocalHostEntry> folderHosts{
      {"localhost", "45692", "0"}, {"y.test", "80", "0"}, {"y.test", "443", "0"}};
  const Case cases[] = {
      {"nothing to announce", false, false, false, 0, two, std::nullopt},
      {"force-local", true, false, false, 0, {{"*", "*", "0"}}, HostAnnouncement{CODE_CONTROL, "*.*"}},
      {"force-local wins", true, true, true, 1, two, HostAnnouncement{CODE_CONTROL, "*.*"}},
      {"host-only", false, true, false, 0, two, HostAnnouncement{CODE_CONTROL, "a.test:80,b.test:8443"}},
      {"host-only without hosts", false, true, false, 0, {}, HostAnnouncement{CODE_CONTROL, ""}},
      {"specific hosts", false, false, true, 0, two,
       HostAnnouncement{CODE_FORWARD_SPECIFIC_HOSTS, "a.test:80,b.test:8443"}},
      {"folder, host-only", false, true, false, 1, folderHosts, HostAnnouncement{CODE_CONTROL, "acme.example:80"}},
      {"folder, specific hosts", false, true, true, 1, folderHosts,
       HostAnnouncement{CODE_FORWARD_SPECIFIC_HOSTS, "acme.example:80,y.test:80,y.test:443"}},
  };
  for (const auto& c : cases) {
    TunnelSwitches g;
    RepeaterConfig rc;
    if (c.forceLocal) g.forwardAllHosts = true;
    g.hostOnly = c.hostOnly;
    if (c.specific) rc.forwardSpecificHosts = true;
    g.localServerFlag = c.folder;
    if (c.folder) rc.localFolderServer = "acme.example";
    rc.localHosts = c.hosts;
    auto got = hostAnnouncement(g, rc);
    // Presence is compared first because the checks below dereference both optionals. A row that
    // expects nothing ends at the `continue`.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->code, c.want->code) << c.name;
    EXPECT_EQ(got->payload, c.want->payload) << c.name;
  }
}

}  // namespace
}  // namespace qv
