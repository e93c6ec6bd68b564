// The CONNECT request a repeater sends first on every ref: each accepted
// form, each unreadable one, and the state a ref must be in.

#include <gtest/gtest.h>

#include "forwarding/QvSocksParser.hpp"

namespace qv {
namespace {

using Bytes = std::vector<uint8_t>;

// Four header bytes, the sixteen address bytes of ::1, then the port with its high byte first:
// 0x1f * 256 + 0x90 = 8080. That makes 22 bytes.
Bytes ipv6Loopback() {
  Bytes b{5, 1, 0, 4};
  for (int i = 0; i < 15; ++i) b.push_back(0);
  b.push_back(1);
  b.push_back(0x1f);
  b.push_back(0x90);
  return b;
}

// offset is the index of the port's first byte. It is 4 + 4 = 8 for IPv4, 4 + 16 = 20 for IPv6,
// and 4 + 1 + length for a name, so 14 for the nine letters of "localhost".
struct Accepted {
  const char* name;
  Bytes payload;
  int addressType;
  std::string address;
  uint16_t port;
  size_t offset;
};

TEST(SocksParserTest, ReadsEachAddressForm) {
  // The fifth byte is the length of the name that follows. The two bytes after the name, 0x01 and
  // 0xbb, make port 443.
  Bytes name{5, 1, 0, 3, 9};
  for (char c : std::string("localhost")) name.push_back(static_cast<uint8_t>(c));
  name.push_back(0x01);
  name.push_back(0xbb);
  Bytes withTail = {5, 1, 0, 1, 10, 0, 0, 7, 0x1f, 0x90, 0xde, 0xad, 0xbe, 0xef};
  Bytes ipv6Mixed{5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0x12, 0xff, 0x00, 0, 80};
  const std::vector<Accepted> cases = {
      {"IPv4", {5, 1, 0, 1, 10, 0, 0, 7, 0x1f, 0x90}, 1, "10.0.0.7", 8080, 8},
      {"name", name, 3, "localhost", 443, 14},
      {"IPv6 loopback in eight full groups", ipv6Loopback(), 4, "0000:0000:0000:0000:0000:0000:0000:0001", 8080, 20},
      {"IPv6 in lower case, no group left out", ipv6Mixed, 4, "2001:0db8:0000:0000:0000:abcd:0012:ff00", 80, 20},
      {"bytes after the port are ignored", withTail, 1, "10.0.0.7", 8080, 8},
      {"the version is not checked", {4, 1, 9, 1, 127, 0, 0, 1, 0, 0}, 1, "127.0.0.1", 0, 8},
      {"a one-byte name", {5, 1, 0, 3, 1, 'x', 0, 22}, 3, "x", 22, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseSocksConnect(c.payload);
    ASSERT_TRUE(r);
    // Holds for the row that starts with 4 as well, so the version in the result is not the byte
    // received.
    EXPECT_EQ(r->version, 5);
    EXPECT_EQ(r->command, 1);
    EXPECT_EQ(r->addressType, c.addressType);
    EXPECT_EQ(r->address, c.address);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->offset, c.offset);
  }
}

TEST(SocksParserTest, RefusesUnreadableRequests) {
  // Cuts off the port's low byte and leaves 21 of the 22 bytes needed.
  Bytes shortIpv6 = ipv6Loopback();
  shortIpv6.pop_back();
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"header only", {5, 1, 0}},
      {"BIND", {5, 2, 0, 1, 10, 0, 0, 7, 0x1f, 0x90}},
      {"UDP ASSOCIATE", {5, 3, 0, 1, 10, 0, 0, 7, 0x1f, 0x90}},
      {"unknown address type 2", {5, 1, 0, 2, 10, 0, 0, 7, 0x1f, 0x90}},
      {"unknown address type 0", {5, 1, 0, 0, 10, 0, 0, 7, 0x1f, 0x90}},
      {"IPv4 one byte short", {5, 1, 0, 1, 10, 0, 0, 7, 0x1f}},
      {"name without its length", {5, 1, 0, 3}},
      {"name of length 0", {5, 1, 0, 3, 0, 0, 80}},
      {"name shorter than its length", {5, 1, 0, 3, 5, 'a', 'b', 0, 80}},
      {"name without the port's last byte", {5, 1, 0, 3, 1, 'x', 0}},
      {"IPv6 one byte short", shortIpv6},
  };
  for (const auto& [name, payload] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parseSocksConnect(payload));
  }
}

TEST(SocksParserTest, ReadsARequestOnlyForAReadyRef) {
  // The parser keeps a state for each pair of repeater id and ref. Mind the argument order:
  // parseSocks5Packet takes the ref first and the repeater id last, the other calls take the
  // repeater id first.
  QvSocksParser parser;
  const Bytes request{5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
  EXPECT_FALSE(parser.parseSocks5Packet(7, request, 0));
  parser.markSeen(0, 7);
  EXPECT_EQ(parser.getRepeaterRefState(0, 7), SOCKS::READY);
  ASSERT_TRUE(parser.parseSocks5Packet(7, request, 0));
  // States are per repeater id.
  EXPECT_FALSE(parser.parseSocks5Packet(7, request, 1));
  // markSeen does not promote a ref that already has a state, so the 0 set here stays and the
  // request is still refused.
  parser.setRepeaterRefState(1, 7, 0);
  parser.markSeen(1, 7);
  EXPECT_FALSE(parser.parseSocks5Packet(7, request, 1));
  parser.deleteRepeaterRefState(0, 7);
  EXPECT_FALSE(parser.parseSocks5Packet(7, request, 0));
  // Of the states made in this test, the one for repeater 0 was deleted and both of repeater 2 are
  // dropped together, which leaves only ref 7 of repeater 1.
  parser.markSeen(2, 1);
  parser.markSeen(2, 2);
  parser.dropRepeater(2);
  EXPECT_EQ(parser.stateCount(), 1u);
}

}  // namespace
}  // namespace qv
