// Which process listens on a local port: the socket tables of /proc, and the
// owner's name.

#include "platform/PortOwner.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace qv::platform {
namespace {

// Checks the lookup in two halves that need no system state, then as a whole. Fixed table text
// goes through listeningSocketInodes and fixed paths through ownerNameFromExecutable; the last
// test opens a real listening socket and expects findPortOwner to come back with this very
// process.
TEST(PortOwner, ListeningSocketsOfAPortInTheTables) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:B283 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4711 1 0 100 0 0 "
      "10 0\n"
      "   1: 00000000:B283 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4712 1 0 100 0 0 "
      "10 0\n"
      // A connection from the port, and a listening socket on another one.
      "   2: 0100007F:B283 0100007F:9AE6 01 00000000:00000000 00:00000000 00000000  1000        0 4713 1\n"
      "   3: 0100007F:B282 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4714 1\n"
      // A socket that is closing has no inode.
      "   4: 0100007F:B283 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 0 1\n"
      "   5: garbage\n";
  // The tables hold ports in hexadecimal: B283 is 45699. Rows 0 and 1 match in table order; row 2
  // drops out for its state 01 instead of 0A, row 4 for its inode 0.
  EXPECT_EQ(listeningSocketInodes(tcp, 45699), (std::vector<unsigned long>{4711, 4712}));
  EXPECT_EQ(listeningSocketInodes(tcp, 45698), (std::vector<unsigned long>{4714}));
  EXPECT_TRUE(listeningSocketInodes(tcp, 80).empty());

  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:B283 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 99 1 0 100 0 0 10 0\n";
  // An IPv6 address takes 32 digits instead of 8, so the port has to be found by its colon, not by
  // a fixed column.
  EXPECT_EQ(listeningSocketInodes(tcp6, 45699), (std::vector<unsigned long>{99}));
}

TEST(PortOwner, TheOwnersName) {
  EXPECT_EQ(ownerNameFromExecutable("/tmp/qv/QuorvaneLocal"), "QuorvaneLocal");
  // Linux adds this suffix to the executable's link once the file has been removed.
  EXPECT_EQ(ownerNameFromExecutable("/tmp/qv/QuorvaneLocal (deleted)"), "QuorvaneLocal");
  // Inside a bundle the name comes from the .app directory, not from the file "runner".
  EXPECT_EQ(ownerNameFromExecutable("/Applications/Quorvane Local.app/Contents/MacOS/runner"), "Quorvane Local");
  EXPECT_EQ(ownerNameFromExecutable("nginx"), "nginx");
}

TEST(PortOwner, ThisProcessIsFoundOnItsOwnPort) {
  boost::asio::io_context io;
  for (const char* address : {"127.0.0.1", "::1"}) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor acceptor(io);
    // Port 0 lets the system choose a free port, which is read back after listen.
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(address), 0);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (ec) continue;  // no IPv6 here
    acceptor.listen();
    const auto port = acceptor.local_endpoint().port();
    const auto owner = findPortOwner(port);
    ASSERT_TRUE(owner.has_value()) << address;
    EXPECT_EQ(owner->pid, std::optional<pid_t>(::getpid())) << address;
    // The expected name is that of the test executable, so renaming it breaks this line.
    EXPECT_EQ(owner->name, "unit_platform") << address;
    acceptor.close();
    EXPECT_FALSE(findPortOwner(port).has_value());
  }
}

}  // namespace
}  // namespace qv::platform
