/*
 * Pins the byte layout of tunnel frames: a four-byte ref, a two-byte code, both big-endian, then
 * the payload. Frames are encoded and parsed back, truncated ones are probed for what stays
 * readable, and refs are classified as signals. The last test covers the one-byte-per-character
 * text form.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>

#include "tunnel/TunnelFrame.hpp"

namespace qv {
namespace {

TEST(TunnelFrame, RefsAndCodesRoundTripUnsignedBigEndian) {
  struct Case {
    uint32_t ref;
    uint16_t code;
    std::vector<uint8_t> header;
  } cases[] = {
      {0, CODE_CONTROL, {0, 0, 0, 0, 0, 6}},
      {1, CODE_PING, {0, 0, 0, 1, 0, 2}},
      {2147483648u, CODE_DATA, {0x80, 0, 0, 0, 0, 3}},
      {4294967295u, CODE_SOCKET_SUMMARY, {0xff, 0xff, 0xff, 0xff, 0, 14}},
      {0x01020304u, 0xfffe, {1, 2, 3, 4, 0xff, 0xfe}},
  };
  for (const auto& c : cases) {
    auto frame = encodeFrame(c.ref, c.code);
    EXPECT_EQ(frame, c.header) << c.ref;
    auto view = FrameView::parse(frame);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->ref(), c.ref);
    EXPECT_EQ(view->code(), c.code);
    EXPECT_TRUE(view->payload().empty());
  }
}

TEST(TunnelFrame, PayloadBoundaries) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{5}, size_t{6}, size_t{65536}, size_t{1} << 20}) {
    std::vector<uint8_t> payload(size);
    // Multiplying by 7 runs through all 256 byte values before repeating, so a payload shifted by
    // a few bytes would not compare equal.
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7);
    auto frame = encodeFrame(4294967295u, CODE_DATA, payload);
    ASSERT_EQ(frame.size(), HEADER_SIZE + size);
    auto view = FrameView::parse(frame);
    ASSERT_TRUE(view);
    EXPECT_TRUE(std::equal(view->payload().begin(), view->payload().end(), payload.begin(), payload.end())) << size;
  }
}

TEST(TunnelFrame, EncodingReusesTheBuffer) {
  std::vector<uint8_t> buf;
  buf.reserve(1024);
  const auto* before = buf.data();
  std::vector<uint8_t> payload(100, 0xab);
  encodeFrameInto(buf, 9, CODE_DATA, payload);
  EXPECT_EQ(buf.data(), before);
  // The second frame is shorter than the first, so the exact comparison also shows that none of
  // the old 106 bytes are left behind.
  encodeFrameInto(buf, 10, CODE_END, {});
  EXPECT_EQ(buf, (std::vector<uint8_t>{0, 0, 0, 10, 0, 4}));
}

TEST(TunnelFrame, ShortFrames) {
  const std::vector<uint8_t> three{0, 0, 1};
  EXPECT_FALSE(FrameView::parse(three));
  // The ref alone is readable; there is neither code nor payload.
  const std::vector<uint8_t> five{0, 0, 0, 11, 0};
  auto v = FrameView::parse(five);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->ref(), 11u);
  EXPECT_FALSE(v->code());
  EXPECT_TRUE(v->payload().empty());
  EXPECT_FALSE(v->signalArgument());
  // A close signal needs its four argument bytes.
  const std::vector<uint8_t> seven{0, 0, 0, 11, 0, 0, 0};
  // A signal's argument follows the ref directly, where other frames carry their code, so it takes
  // 4 + 4 = 8 bytes and seven are one too few.
  EXPECT_FALSE(FrameView::parse(seven)->signalArgument());
  // Bytes 4 to 7 are the argument, 0xfffffffe or 4294967294, and the text "hi" starts at byte 8.
  // Reading from an offset past the end gives an empty span.
  const std::vector<uint8_t> close{0, 0, 0, 11, 0xff, 0xff, 0xff, 0xfe, 'h', 'i'};
  auto c = FrameView::parse(close);
  EXPECT_EQ(c->signalArgument(), 4294967294u);
  EXPECT_EQ(decodeOneBytePerChar(c->from(SIGNAL_TEXT_OFFSET)), "hi");
  EXPECT_TRUE(c->from(99).empty());
}

TEST(TunnelFrame, SignalsAreRecognisedByRefAlone) {
  const std::map<uint32_t, RepeaterSignal> signals{
      {1, RepeaterSignal::Pong},           {7, RepeaterSignal::BackupPing}, {8, RepeaterSignal::Dong},
      {9, RepeaterSignal::Reconnect},      {11, RepeaterSignal::Close},     {13, RepeaterSignal::Reset},
      {16, RepeaterSignal::SocketRefInfo}, {17, RepeaterSignal::UrlFetch},
  };
  // Going through all refs below 64 also proves that the gaps between signals, such as 2 to 6, are
  // classified as None.
  for (uint32_t ref = 0; ref < 64; ++ref) {
    auto it = signals.find(ref);
    EXPECT_EQ(classifyRef(ref), it == signals.end() ? RepeaterSignal::None : it->second) << ref;
  }
  for (uint32_t ref : {2147483648u, 4294967295u, 4294967279u}) EXPECT_FALSE(isRepeaterSignal(ref));
}

TEST(TunnelFrame, TextsTravelOneBytePerCharacter) {
  struct Case {
    std::string utf8;
    std::string bytes;
  } cases[] = {
      {"host.test:80", "host.test:80"},
      {"caf\u00e9", "caf\xe9"},
      {"\u00ff", "\xff"},
      // Characters beyond Latin-1 keep the low byte of each UTF-16 unit.
      {"\u20ac", "\xac"},
      {"\U0001F600", std::string("\x3d\x00", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeOneBytePerChar(c.utf8), c.bytes) << c.utf8;
  const std::vector<uint8_t> received{'{', 0xe9, 0x00, 0x7f, 0x80, '}'};
  // The six bytes become eight in UTF-8, since 0xe9 and 0x80 take two each. The explicit length
  // keeps the embedded zero byte in the expected string.
  EXPECT_EQ(decodeOneBytePerChar(received), std::string("{\u00e9\0\x7f\u0080}", 8));
  // Bytes that are no UTF-8 stand for themselves.
  EXPECT_EQ(encodeOneBytePerChar("\xe9x"), "\xe9x");
}

}  // namespace
}  // namespace qv
