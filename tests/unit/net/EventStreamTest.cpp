// Server-Sent Events: the text format read in pieces of every size, Base64
// frames, and the client against a scripted server (opening, refusal, the
// end of the stream, pausing).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/TestHttpServer.hpp"
#include "net/Base64.hpp"
#include "net/EventStreamClient.hpp"
#include "net/EventStreamParser.hpp"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using test::chunk;
using test::Piece;
using test::Reply;
using test::TestHttpServer;

// Every event of `text` fed in pieces of `step` bytes.
std::vector<std::string> events(const std::string& text, size_t step) {
  // The limit of 1 << 20 is far above every text in the cases, so TooLarge cannot end a run early.
  // One parser serves the whole text, because a line cut between two pieces is completed only by
  // what the parser kept from the first.
  EventStreamParser parser(1 << 20);
  std::vector<std::string> out;
  // The last piece may be shorter, since substr stops at the end of the text. A step of zero would
  // loop forever, and an empty text appends nothing.
  for (size_t at = 0; at < text.size(); at += step) {
    parser.append(std::string_view(text).substr(at, step));
    // All complete events are taken out before the next append. emplace_back copies the bytes that
    // the view shows, so the results do not depend on the parser's memory afterwards.
    std::string_view data;
    while (parser.next(data) == EventStreamParser::Result::Event) out.emplace_back(data);
  }
  return out;
}

TEST(EventStreamParser, ReadsTheFormatWhateverThePiecesAre) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"LF lines", "data: a\n\ndata: b\n\n", {"a", "b"}},
      {"CRLF and CR lines", "data: a\r\n\r\ndata: b\r\rdata:c\r\n\r\n", {"a", "b", "c"}},
      {"data lines joined by line feeds", "data: one\ndata: two\n\n", {"one\ntwo"}},
      {"one blank after the colon is dropped, others stay", "data:  x\n\n", {" x"}},
      {"an empty data field is an event", "data\n\ndata:\n\n", {"", ""}},
      {"comments, ids and retries are skipped", ": hi\nid: 4\nretry: 10\ndata: z\n\n", {"z"}},
      {"named events are not for us; the type resets after each event",
       "event: ping\ndata: p\n\nevent: message\ndata: m\n\ndata: d\n\n",
       {"m", "d"}},
      {"blank lines without data dispatch nothing", "\n\n: c\n\ndata: y\n\n", {"y"}},
      {"a byte-order mark at the start",
       "\xEF\xBB\xBF"
       "data: bom\n\n",
       {"bom"}},
      {"an event without its blank line is not complete", "data: a\n\ndata: unfinished\n", {"a"}},
  };
  for (const auto& c : cases) {
    // The first step passes the whole text at once. Step 1 separates every CR from its LF and
    // splits the three bytes of the byte-order mark, while 2, 3 and 7 move the cuts to other
    // places in field names and values.
    for (size_t step : {c.text.size(), size_t{1}, size_t{2}, size_t{3}, size_t{7}})
      EXPECT_EQ(events(c.text, step), c.expected) << c.name << ", pieces of " << step;
  }
}

TEST(EventStreamParser, RefusesAnEventLargerThanItsLimit) {
  // The 6 + 32 = 38 bytes hold no line end, so the limit of 16 has to apply to a line that is
  // still unfinished. Otherwise endless input without a line feed would be buffered without bound.
  EventStreamParser lines(16);
  lines.append("data: " + std::string(32, 'x'));
  std::string_view data;
  EXPECT_EQ(lines.next(data), EventStreamParser::Result::TooLarge);

  // Each line is only 14 bytes with its line feed, below the limit. Four of them make 56 bytes, or
  // 31 once joined (4 × 7 plus 3 line feeds), so the sum counts even though no blank line has
  // completed the event.
  EventStreamParser joined(16);
  for (int i = 0; i < 4; ++i) joined.append("data: 0123456\n");
  EXPECT_EQ(joined.next(data), EventStreamParser::Result::TooLarge);
}

TEST(Base64, DecodesBothAlphabetsAndSkipsWhatIsNoneOfThem) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  // The second row gives its length explicitly because its bytes start with NUL. In "-_-_" the
  // values 62, 63, 62, 63 pack into fb ff bf, the same as "+/+/". In the last row decoding stops
  // at "=": the letters after it belong to the alphabet and would otherwise add bytes.
  const std::vector<Case> cases = {
      {"", ""},
      {"AAAAAQAD", std::string("\0\0\0\1\0\3", 6)},
      {"aGVsbG8=", "hello"},
      {"aGVsbG8", "hello"},
      {"aGVs\r\nbG8h", "hello!"},
      {"-_-_", "\xfb\xff\xbf"},
      {"+/+/", "\xfb\xff\xbf"},
      {"aGk=ignored", "hi"},
  };
  // The vector starts filled and is reused, so the empty first case shows that decoding replaces
  // the old content instead of appending to it.
  std::vector<uint8_t> out{1, 2, 3};
  for (const auto& c : cases) {
    decodeBase64Into(c.text, out);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
  }
}

class EventStreamClientTest : public ::testing::Test {
 protected:
  // The client's handlers write here through a reference, so a Seen must live as long as the
  // client can still call them.
  struct Seen {
    bool opened = false;
    std::vector<std::string> messages;
    std::optional<ChannelError> error;
    // Pauses the client from inside the handler of the first message.
    bool pauseOnFirst = false;
    // Does not own the client; the test keeps the shared_ptr that start returns.
    EventStreamClient* client = nullptr;
  };

  std::shared_ptr<EventStreamClient> start(const TestHttpServer& server, Seen& seen) {
    EventStreamOptions o;
    o.target = {"127.0.0.1", std::to_string(server.port()), Scheme::Http, server.url("/s?x=1")};
    o.path = "/s?x=1";
    auto client = makeEventStreamClient(io.get_executor(), std::move(o));
    EventStreamClient::Handlers h;
    h.onopen = [&seen] { seen.opened = true; };
    h.onmessage = [&seen](std::string_view d) {
      seen.messages.emplace_back(d);
      if (seen.pauseOnFirst && seen.messages.size() == 1) seen.client->setReadPaused(true);
    };
    h.onerror = [&seen](const ChannelError& e) { seen.error = e; };
    // Set before start, because the message handler uses this pointer when pauseOnFirst is on.
    seen.client = client.get();
    client->start(std::move(h));
    return client;
  }

  // Puts the response head in front of the given pieces. The pieces must already be framed as
  // chunks, and a stream that is to end properly needs "0\r\n\r\n" as its last piece.
  static Reply stream(std::vector<Piece> pieces, bool hang) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    pieces.insert(pieces.begin(), Piece{0ms, head});
    return Reply{std::move(pieces), hang};
  }

  boost::asio::io_context io;
};

TEST_F(EventStreamClientTest, OpensOnItsAnswerDeliversEventsAndReportsTheEnd) {
  TestHttpServer server(io, [](const test::Request&) {
    // The second event is cut inside its field name, "da" and "ta: two", and the halves come 20 ms
    // apart. The zero chunk then ends the response properly.
    return stream({{0ms, chunk("data: one\n\nda")}, {20ms, chunk("ta: two\n\n")}, {20ms, "0\r\n\r\n"}}, false);
  });
  Seen seen;
  auto client = start(server, seen);
  ASSERT_TRUE(test::runUntil(io, [&] { return seen.error.has_value(); }));
  EXPECT_TRUE(seen.opened);
  EXPECT_EQ(seen.messages, (std::vector<std::string>{"one", "two"}));
  // Even a proper end of the response reaches onerror, since an event stream is not expected to
  // finish.
  EXPECT_EQ(seen.error->message, "SSE Error");
  EXPECT_EQ(client->state(), EventStreamClient::State::Closed);
  const auto& req = server.requests().at(0);
  EXPECT_EQ(req.target(), "/s?x=1");
  EXPECT_EQ(req[boost::beast::http::field::accept], "text/event-stream");
}

TEST_F(EventStreamClientTest, AnAnswerOtherThan200FailsTheAttemptWithoutOpening) {
  TestHttpServer server(io, [](const test::Request&) { return test::answer(503, "busy"); });
  Seen seen;
  auto client = start(server, seen);
  ASSERT_TRUE(test::runUntil(io, [&] { return seen.error.has_value(); }));
  EXPECT_FALSE(seen.opened);
  EXPECT_EQ(seen.error->message, "Unexpected server response: 503");
}

// Paused from inside a handler, in the middle of what one read brought.
TEST_F(EventStreamClientTest, WhilePausedNothingIsDeliveredAndNothingIsLost) {
  // Three events arrive in one chunk and the fourth 50 ms later. The connection then stays open,
  // so that no end-of-stream error mixes with what the pause shows.
  TestHttpServer server(io, [](const test::Request&) {
    return stream({{0ms, chunk("data: a\n\ndata: b\n\ndata: c\n\n")}, {50ms, chunk("data: d\n\n")}}, true);
  });
  Seen seen;
  seen.pauseOnFirst = true;
  auto client = start(server, seen);
  ASSERT_TRUE(test::runUntil(io, [&] { return !seen.messages.empty(); }));
  // A stopped io_context returns from run_for at once, so it is restarted first. The 150 ms run
  // goes well past the moment "d" is sent, so a delivery during the pause would be seen.
  io.restart();
  io.run_for(150ms);
  EXPECT_EQ(seen.messages, std::vector<std::string>{"a"});
  // "b" and "c" came with the same chunk as "a", so resuming has to deliver what was held back as
  // well as read on for "d".
  client->setReadPaused(false);
  ASSERT_TRUE(test::runUntil(io, [&] { return seen.messages.size() == 4; }));
  EXPECT_EQ(seen.messages, (std::vector<std::string>{"a", "b", "c", "d"}));
  client->close();
  EXPECT_FALSE(seen.error);
}

}  // namespace
}  // namespace qv::net
