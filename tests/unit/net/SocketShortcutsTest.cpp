// Waits that skip re-arming a drained socket must still see every byte and
// every end that comes after the drain, also when the loop saw the socket's
// edge before the wait began; a socket opened non-blocking is so from the
// start and is not inherited by a child.

#include "net/SocketShortcuts.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>

namespace qv::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

struct Pair {
  explicit Pair(asio::io_context& io) : local(io.get_executor()), peer(io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    boost::system::error_code ec;
    openNonBlocking(local, tcp::v4(), ec);
    EXPECT_FALSE(ec) << ec.message();
    const int rc = ::connect(local.native_handle(), acceptor.local_endpoint().data(),
                             static_cast<socklen_t>(acceptor.local_endpoint().size()));
    EXPECT_TRUE(rc == 0 || errno == EINPROGRESS);
    acceptor.accept(peer);
  }
  // Reads until EAGAIN, as the relay does before it waits.
  std::string drain() {
    std::string got;
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      const size_t n = local.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        noteDrained(local);
        return got;
      }
      if (ec) return got + "<" + ec.message() + ">";
      got.append(buf, n);
    }
  }
  Socket local;
  tcp::socket peer;
};

void runLoopUntil(asio::io_context& io, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
}

TEST(SocketShortcuts, AWaitAfterADrainSeesWhatComesLaterAlsoWhenTheLoopSawItFirst) {
  struct Case {
    const char* name;
    bool loopPollsBeforeTheWait;  // the edge is seen while nobody waits
    bool peerEnds;                // the peer's end instead of data
  };
  for (const Case c : {Case{"data after the wait began", false, false}, Case{"end after the wait began", false, true},
                       Case{"data seen before the wait", true, false}, Case{"end seen before the wait", true, true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Pair p(io);
    // Registered with the loop, as a relayed socket is.
    bool first = false;
    asyncWaitReadable(p.local, [&](const boost::system::error_code&) { first = true; });
    asio::write(p.peer, asio::buffer("hello", 5));
    runLoopUntil(io, [&] { return first; });
    ASSERT_TRUE(first);
    EXPECT_EQ(p.drain(), "hello");

    bool woken = false;
    auto send = [&] {
      if (c.peerEnds)
        p.peer.shutdown(tcp::socket::shutdown_send);
      else
        asio::write(p.peer, asio::buffer("again", 5));
    };
    if (c.loopPollsBeforeTheWait) {
      send();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      io.restart();
      io.poll();
      asyncWaitReadable(p.local, [&](const boost::system::error_code&) { woken = true; });
    } else {
      asyncWaitReadable(p.local, [&](const boost::system::error_code&) { woken = true; });
      io.restart();
      io.poll();
      EXPECT_FALSE(woken);
      send();
    }
    runLoopUntil(io, [&] { return woken; });
    ASSERT_TRUE(woken);
    EXPECT_EQ(p.drain(), c.peerEnds ? "<End of file>" : "again");
  }
}

TEST(SocketShortcuts, AnEndBehindDataIsNotTakenForADrain) {
  asio::io_context io;
  Pair p(io);
  bool first = false;
  asyncWaitReadable(p.local, [&](const boost::system::error_code&) { first = true; });
  // Data and the end arrive together: one edge for both.
  asio::write(p.peer, asio::buffer("last", 4));
  p.peer.shutdown(tcp::socket::shutdown_send);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  runLoopUntil(io, [&] { return first; });
  ASSERT_TRUE(first);
  char buf[64];
  boost::system::error_code ec;
  EXPECT_EQ(p.local.read_some(asio::buffer(buf), ec), 4u);  // short, and the end still waits
  bool woken = false;
  asyncWaitReadable(p.local, [&](const boost::system::error_code&) { woken = true; });
  runLoopUntil(io, [&] { return woken; });
  ASSERT_TRUE(woken);
  p.local.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(SocketShortcuts, OpenNonBlockingGivesANonBlockingSocketClosedOnExec) {
  asio::io_context io;
  Socket s(io.get_executor());
  boost::system::error_code ec;
  openNonBlocking(s, tcp::v4(), ec);
  ASSERT_FALSE(ec);
  EXPECT_TRUE(s.non_blocking());
  EXPECT_NE(::fcntl(s.native_handle(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(s.native_handle(), F_GETFD) & FD_CLOEXEC, 0);
  s.close();
  EXPECT_FALSE(s.is_open());
}

}  // namespace
}  // namespace qv::net
