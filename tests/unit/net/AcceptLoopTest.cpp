// The accept loop every local server uses: out of descriptors it pauses
// between tries instead of spinning, and takes the waiting connections once
// descriptors are free again.

#include "net/AcceptLoop.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace qv::net {
namespace {

using std::chrono::milliseconds;
using tcp = boost::asio::ip::tcp;

TEST(AcceptLoop, PausesDoubleFromTenMillisecondsUpToHalfASecond) {
  const std::vector<std::pair<unsigned, long>> cases = {{0, 0},   {1, 10},  {2, 20},  {3, 40},   {4, 80},
                                                        {5, 160}, {6, 320}, {7, 500}, {40, 500}, {1000, 500}};
  for (const auto& [failures, ms] : cases) EXPECT_EQ(AcceptLoop::retryDelay(failures), milliseconds(ms)) << failures;
}

// A limit of descriptor numbers that leaves `room` of them free (one more
// when the listing's own descriptor was among them).
rlim_t limitLeaving(int room) {
  std::set<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    open.insert(std::stoi(entry.path().filename().string()));
  }
  int number = 0;
  for (int free = 0; free < room; ++number)
    if (!open.contains(number)) ++free;
  return static_cast<rlim_t>(number);
}

TEST(AcceptLoop, OutOfDescriptorsItWaitsAndTakesTheQueuedConnectionsOnceThereIsRoom) {
  boost::asio::io_context io;
  AcceptLoop loop(io);
  ASSERT_FALSE(loop.listen("127.0.0.1", 0));
  std::vector<tcp::socket> accepted;
  loop.start([&](tcp::socket s) { accepted.push_back(std::move(s)); });
  const auto endpoint = loop.acceptor().local_endpoint();

  // The clients connect before the limit falls: the kernel queues them.
  constexpr size_t kClients = 8;
  std::vector<tcp::socket> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.emplace_back(io);
    clients.back().connect(endpoint);
  }

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = limitLeaving(2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // An accept that is retried at once runs hundreds of thousands of
  // handlers in this time; one that waits, a few.
  const size_t handlers = io.run_for(milliseconds(300));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_GE(accepted.size(), 2u);
  EXPECT_LT(accepted.size(), kClients);
  EXPECT_LT(handlers, 50u);

  for (int i = 0; i < 200 && accepted.size() < kClients; ++i) io.run_for(milliseconds(10));
  EXPECT_EQ(accepted.size(), kClients);
  loop.close();
  EXPECT_FALSE(loop.isOpen());
}

}  // namespace
}  // namespace qv::net
