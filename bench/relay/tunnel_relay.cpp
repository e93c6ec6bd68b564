// End-to-end benchmark of local forwarding over loopback.
//
// This program plays the repeater and the local servers, starts tunnel
// clients connected to it, and drives them at full speed: one client over
// WebSocket (a WebSocket server speaking tunnel frames), one over the HTTP
// fallback (Server-Sent Events down, one POST per frame up). Every workload
// is also run through a plain TCP relay (socat) to the same local servers,
// so the ratios show how close each transport comes to what the machine can
// do.
//
//   bench_tunnel_relay --client PATH [--baseline PATH] [--socat PATH]
//       [--single-mib N] [--multi-mib N] [--connections N] [--setups N]
//       [--pings N] [--idle N] [--rounds N] [--deflate] [--frame-kib N] [--ahead-mib N]
//       [--no-fallback] [--client-cpus LIST] [--driver-cpus LIST]
//       [--profile DIR] [--only WORKLOAD,...]
//
// --baseline runs the same workloads, in turns, through another build of the
// client (over WebSocket), so that one table compares two builds and socat.
// --client-cpus pins the clients and socat to those cores (taskset -c),
// --driver-cpus pins this program. --profile records a CPU profile of each
// client during each workload (perf record -g) into DIR. --only runs the
// workloads named (upload-1, upload-1-ahead, download-1, upload-n,
// download-n, setup, pingpong, idle).
//
// Threads: one runs the repeater side (and the relay's clients), one the
// local servers; the clients under test and socat are processes of their own.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

constexpr uint16_t CODE_DATA = 3;
constexpr uint16_t CODE_FAILED = 10;
constexpr uint32_t REF_CLOSE_SIGNAL = 11;

struct Options {
  std::string client;
  std::string socat = "socat";
  size_t singleMiB = 512;
  size_t multiMiB = 8;  // per connection
  int connections = 100;
  int setups = 1000;
  int setupConcurrency = 50;
  int idle = 10000;
  int rounds = 5;
  bool deflate = false;
  size_t frameKiB = 64;
  // upload-1-ahead: how far the repeater may run ahead of what the local
  // server has read.
  size_t aheadMiB = 16;
  bool fallback = true;
  std::string baseline;
  int pings = 5000;
  std::string clientCpus;
  std::string driverCpus;
  std::string profileDir;
  // Workloads to run (all when empty): upload-1, upload-1-ahead,
  // download-1, upload-n, download-n, setup, pingpong, idle.
  std::vector<std::string> only;
  bool wants(const std::string& workload) const {
    return only.empty() || std::find(only.begin(), only.end(), workload) != only.end();
  }
};

// ------------------------------------------------------------------ helpers

const std::vector<uint8_t>& randomBlock() {
  static const std::vector<uint8_t> block = [] {
    std::vector<uint8_t> b(1 << 20);
    std::mt19937_64 rng(42);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  return block;
}

void putU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

std::vector<uint8_t> frame(uint32_t ref, uint16_t code, const uint8_t* data, size_t n) {
  std::vector<uint8_t> f(6 + n);
  putU32(f.data(), ref);
  f[4] = static_cast<uint8_t>(code >> 8);
  f[5] = static_cast<uint8_t>(code);
  if (n) std::memcpy(f.data() + 6, data, n);
  return f;
}

std::vector<uint8_t> connectRequest(uint16_t port) {
  return {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}

awaitable<void> sleepFor(std::chrono::microseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

// Polls, which costs at most the interval of accuracy on runs that take
// hundreds of milliseconds.
awaitable<void> waitUntil(std::function<bool()> pred) {
  while (!pred()) co_await sleepFor(std::chrono::microseconds(200));
}

// The next connection of a listener. A failed accept (no descriptor left
// for a moment, a connection gone before it was taken) is reported and does
// not end the listener.
awaitable<tcp::socket> acceptNext(tcp::acceptor& acceptor) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (!ec) {
      s.set_option(tcp::no_delay(true), ec);
      co_return s;
    }
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    std::cerr << "accept: " << ec.message() << "\n";
    co_await sleepFor(std::chrono::milliseconds(10));
  }
}

long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// CPU seconds a process has used so far (user and system).
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) stime = std::stoul(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const auto& e : extraEnv) envStore.push_back(e);
  std::vector<char*> env;
  for (auto& e : envStore) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), env.data()) != 0) {
    std::perror(("spawn " + argv[0]).c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void stopProcess(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// The value below which `share` of the samples lie (nearest rank).
double percentile(std::vector<double> v, double share) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(std::ceil(share * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank > 0 ? rank - 1 : 0)];
}

double microsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// The CPU time of the calling thread, in seconds.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// "0,2-3" as a CPU set for sched_setaffinity.
void pinTo(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream in(list);
  std::string part;
  while (std::getline(in, part, ',')) {
    const auto dash = part.find('-');
    const int from = std::stoi(part.substr(0, dash));
    const int to = dash == std::string::npos ? from : std::stoi(part.substr(dash + 1));
    for (int c = from; c <= to; ++c) CPU_SET(c, &set);
  }
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// ------------------------------------------------------------------ local servers

// The local servers every workload talks to, on a thread of their own.
class Targets {
 public:
  std::atomic<uint64_t> sunk{0};
  uint16_t sinkPort = 0, checkingSinkPort = 0, sourcePort = 0, rrPort = 0, holdPort = 0, echoPort = 0;
  std::atomic<int> held{0};

  void start() {
    sinkPort = listen([this](tcp::socket s) { return sink(std::move(s)); });
    checkingSinkPort = listen([this](tcp::socket s) { return checkingSink(std::move(s)); });
    sourcePort = listen([this](tcp::socket s) { return source(std::move(s)); });
    rrPort = listen([this](tcp::socket s) { return requestResponse(std::move(s)); });
    holdPort = listen([this](tcp::socket s) { return hold(std::move(s)); });
    echoPort = listen([this](tcp::socket s) { return echo(std::move(s)); });
    thread_ = std::thread([this] { io_.run(); });
  }
  void stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  uint16_t listen(std::function<awaitable<void>(tcp::socket)> handler) {
    auto acceptor = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor->listen(4096);
    const uint16_t port = acceptor->local_endpoint().port();
    asio::co_spawn(
        io_,
        [acceptor, handler]() -> awaitable<void> {
          for (;;) {
            tcp::socket s = co_await acceptNext(*acceptor);
            asio::co_spawn(acceptor->get_executor(), handler(std::move(s)), asio::detached);
          }
        },
        asio::detached);
    return port;
  }

  awaitable<void> sink(tcp::socket s) {
    std::vector<uint8_t> buf(256 * 1024);
    try {
      for (;;) sunk += co_await s.async_read_some(asio::buffer(buf), use_awaitable);
    } catch (const std::exception&) {
    }
  }

  // A local server that reads in its own time: it looks at every byte it
  // reads (two running sums over its 8-byte words, a checksum's work), and
  // after every 16 MiB it takes a 5 ms break (as one that writes out what it
  // got). The sockets' buffers take a good part of a break; after it, a
  // relay's writes meet a full socket, and a tunnel client queues what the
  // socket cannot take until the server has caught up: the path that the
  // plain sink, faster than any relay, leaves to chance.
  awaitable<void> checkingSink(tcp::socket s) {
    constexpr uint64_t BREAK_EVERY = 16u << 20;
    constexpr auto BREAK = std::chrono::milliseconds(5);
    std::vector<uint8_t> buf(256 * 1024);
    uint64_t a = 0, b = 0, read = 0;
    try {
      for (;;) {
        const size_t n = co_await s.async_read_some(asio::buffer(buf), use_awaitable);
        for (size_t i = 0; i + 8 <= n; i += 8) {
          uint64_t word;
          std::memcpy(&word, buf.data() + i, 8);
          a += word;
          b += a;
        }
        checked += a ^ b;
        sunk += n;
        if ((read + n) / BREAK_EVERY != read / BREAK_EVERY) co_await sleepFor(BREAK);
        read += n;
      }
    } catch (const std::exception&) {
    }
  }

  // Reads how many bytes to send (8 bytes), sends them, then ends.
  awaitable<void> source(tcp::socket s) {
    try {
      uint8_t header[8];
      co_await asio::async_read(s, asio::buffer(header), use_awaitable);
      uint64_t n = 0;
      for (uint8_t b : header) n = (n << 8) | b;
      const auto& block = randomBlock();
      uint64_t off = 0;
      while (n > 0) {
        const size_t k = std::min<uint64_t>(n, 256 * 1024);
        const size_t at = off % (block.size() - k + 1);
        co_await asio::async_write(s, asio::buffer(block.data() + at, k), use_awaitable);
        n -= k;
        off += k;
      }
      s.shutdown(tcp::socket::shutdown_send);
      uint8_t rest[256];
      for (;;) co_await s.async_read_some(asio::buffer(rest), use_awaitable);
    } catch (const std::exception&) {
    }
  }

  // 100-byte requests, 1000-byte responses.
  awaitable<void> requestResponse(tcp::socket s) {
    s.set_option(tcp::no_delay(true));
    try {
      uint8_t req[100];
      const auto& block = randomBlock();
      for (;;) {
        co_await asio::async_read(s, asio::buffer(req), use_awaitable);
        co_await asio::async_write(s, asio::buffer(block.data(), 1000), use_awaitable);
      }
    } catch (const std::exception&) {
    }
  }

  // Sends back whatever comes, as it comes.
  awaitable<void> echo(tcp::socket s) {
    try {
      uint8_t buf[4096];
      for (;;) {
        const size_t n = co_await s.async_read_some(asio::buffer(buf), use_awaitable);
        co_await asio::async_write(s, asio::buffer(buf, n), use_awaitable);
      }
    } catch (const std::exception&) {
    }
  }

  awaitable<void> hold(tcp::socket s) {
    ++held;
    try {
      uint8_t buf[64];
      for (;;) co_await s.async_read_some(asio::buffer(buf), use_awaitable);
    } catch (const std::exception&) {
    }
    --held;
  }

  asio::io_context io_;
  std::thread thread_;
  // What the checking sink computed, kept so that its work is done.
  std::atomic<uint64_t> checked{0};
};

// ------------------------------------------------------------------ the repeaters

// One tunnel client's connection, seen from the repeater: what it sends on
// each ref, and a queue of messages to it in the transport's own form.
class RepeaterSide {
 public:
  struct Ref {
    bool replied = false;
    bool failed = false;
    uint64_t received = 0;  // data bytes after the reply
    bool dataSeen = false;
    // Woken by every frame on the ref while someone waits on it.
    std::shared_ptr<asio::steady_timer> wake;
  };
  // A message in the transport's form, built once when it is sent many times.
  using Shared = std::shared_ptr<const std::vector<uint8_t>>;

  explicit RepeaterSide(asio::io_context& io)
      : io_(io), acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  virtual ~RepeaterSide() = default;

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The protocol the client's allocation names.
  virtual const char* protocol() const = 0;
  // Returns once the client's connection is open.
  virtual awaitable<void> accept() = 0;
  virtual Shared prepare(const std::vector<uint8_t>& frame) = 0;

  std::unordered_map<uint32_t, Ref> refs;

  void send(const std::vector<uint8_t>& f) { send(prepare(f)); }
  void send(Shared m) {
    queued_ += m->size();
    queue_.push_back(std::move(m));
    if (!writing_) asio::co_spawn(io_, writeLoop(), asio::detached);
  }
  // Waits while more than `limit` bytes wait to be written.
  awaitable<void> room(size_t limit = 8 << 20) {
    co_await waitUntil([this, limit] { return queued_ <= limit; });
  }
  size_t queued() const { return queued_; }

  // Waits until `pred` holds for the ref: every frame on it wakes the check,
  // so latencies are measured without polling.
  awaitable<void> waitRef(uint32_t ref, std::function<bool(const Ref&)> pred) {
    for (;;) {
      auto it = refs.find(ref);
      if (it == refs.end()) throw std::runtime_error("ref gone");
      if (pred(it->second)) co_return;
      if (!it->second.wake) it->second.wake = std::make_shared<asio::steady_timer>(io_);
      auto wake = it->second.wake;
      wake->expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await wake->async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

 protected:
  virtual awaitable<void> write(const std::vector<uint8_t>& message) = 0;

  // A frame from the client.
  void received(const uint8_t* p, size_t n) {
    if (n < 6) return;
    const uint32_t ref = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    const uint16_t code = static_cast<uint16_t>((p[4] << 8) | p[5]);
    auto it = refs.find(ref);
    if (it == refs.end()) return;
    Ref& r = it->second;
    if (code == CODE_DATA) {
      if (!r.replied) {
        r.replied = true;
      } else {
        r.received += n - 6;
        r.dataSeen = true;
      }
    } else if (code == CODE_FAILED) {
      r.failed = true;
    }
    if (r.wake) r.wake->cancel();
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;

 private:
  awaitable<void> writeLoop() {
    writing_ = true;
    try {
      while (!queue_.empty()) {
        co_await write(*queue_.front());
        queued_ -= queue_.front()->size();
        queue_.pop_front();
      }
    } catch (const std::exception& e) {
      std::cerr << "repeater write: " << e.what() << "\n";
    }
    writing_ = false;
  }

  std::deque<Shared> queue_;
  size_t queued_ = 0;
  bool writing_ = false;
};

// A WebSocket server speaking tunnel frames.
class WsRepeater final : public RepeaterSide {
 public:
  WsRepeater(asio::io_context& io, bool deflate) : RepeaterSide(io), deflate_(deflate) {}

  const char* protocol() const override { return "ws"; }

  awaitable<void> accept() override {
    tcp::socket s = co_await acceptNext(acceptor_);
    ws_ = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(s));
    websocket::permessage_deflate pmd;
    pmd.server_enable = deflate_;
    ws_->set_option(pmd);
    ws_->binary(true);
    ws_->auto_fragment(false);
    ws_->write_buffer_bytes(256 * 1024);
    ws_->read_message_max(256 * 1024 * 1024);
    co_await ws_->async_accept(use_awaitable);
    asio::co_spawn(io_, readLoop(), asio::detached);
  }

  Shared prepare(const std::vector<uint8_t>& frame) override {
    return std::make_shared<const std::vector<uint8_t>>(frame);
  }

 private:
  awaitable<void> write(const std::vector<uint8_t>& message) override {
    co_await ws_->async_write(asio::buffer(message), use_awaitable);
  }

  awaitable<void> readLoop() {
    beast::flat_buffer buf;
    try {
      for (;;) {
        co_await ws_->async_read(buf, use_awaitable);
        auto d = buf.cdata();
        received(static_cast<const uint8_t*>(d.data()), d.size());
        buf.consume(buf.size());
      }
    } catch (const std::exception&) {
    }
  }

  bool deflate_;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws_;
};

std::string base64(const std::vector<uint8_t>& in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    for (int s : {18, 12, 6, 0}) out += table[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t v = uint32_t{in[i]} << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    for (int s : {18, 12, 6}) out += table[(v >> s) & 63];
    out += '=';
  }
  return out;
}

// The HTTP fallback: the event stream's GET is answered with an endless
// stream of events, one per frame; every POST carries one frame and is
// answered at once, on a kept-alive connection.
class FallbackRepeater final : public RepeaterSide {
 public:
  using RepeaterSide::RepeaterSide;

  const char* protocol() const override { return "http"; }

  awaitable<void> accept() override {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    co_await waitUntil([this] { return stream_ != nullptr; });
  }

  Shared prepare(const std::vector<uint8_t>& frame) override {
    const std::string text = "data: " + base64(frame) + "\n\n";
    return std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end());
  }

 private:
  awaitable<void> write(const std::vector<uint8_t>& message) override {
    co_await asio::async_write(*stream_, asio::buffer(message), use_awaitable);
  }

  awaitable<void> acceptLoop() {
    try {
      for (;;) {
        tcp::socket s = co_await acceptNext(acceptor_);
        asio::co_spawn(io_, serve(std::move(s)), asio::detached);
      }
    } catch (const std::exception&) {
    }
  }

  awaitable<void> serve(tcp::socket s) {
    static const std::string streamHead =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
    static const std::string answered = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    beast::flat_buffer buf;
    // Room for a whole frame per read.
    buf.reserve(256 * 1024);
    try {
      for (;;) {
        http::request_parser<http::vector_body<uint8_t>> parser;
        parser.body_limit(256 * 1024 * 1024);
        co_await http::async_read(s, buf, parser, use_awaitable);
        auto& req = parser.get();
        if (req.method() == http::verb::get) {
          co_await asio::async_write(s, asio::buffer(streamHead), use_awaitable);
          stream_ = std::make_unique<tcp::socket>(std::move(s));
          co_return;
        }
        received(req.body().data(), req.body().size());
        co_await asio::async_write(s, asio::buffer(answered), use_awaitable);
      }
    } catch (const std::exception&) {
    }
  }

  std::unique_ptr<tcp::socket> stream_;
};

// ------------------------------------------------------------------ workloads

// A client under test and the repeater it is connected to.
struct Tunnel {
  std::string name;
  std::string tag;  // for the ratio column
  std::unique_ptr<RepeaterSide> repeater;
  pid_t client = -1;
  std::string program;
  uint32_t ref = 100;
  // The client's CPU time over the wall time of the last workload's rounds,
  // and the driver's (its repeater thread) over the same time.
  double busy = 0;
  double driverBusy = 0;
  // The client's CPU seconds over all rounds of the last workload.
  double cpuSeconds = 0;
  // The medians of the last workload's figures.
  std::vector<double> figures;
};

class Bench {
 public:
  Bench(Options o) : opts_(std::move(o)) {
    auto add = [this](std::string name, std::string tag, std::unique_ptr<RepeaterSide> repeater, std::string program) {
      Tunnel& t = tunnels_.emplace_back();
      t.name = std::move(name);
      t.tag = std::move(tag);
      t.repeater = std::move(repeater);
      t.program = std::move(program);
    };
    if (!opts_.baseline.empty())
      add("baseline", "base", std::make_unique<WsRepeater>(io_, opts_.deflate), opts_.baseline);
    add("websocket", "ws", std::make_unique<WsRepeater>(io_, opts_.deflate), opts_.client);
    if (opts_.fallback) add("fallback", "fb", std::make_unique<FallbackRepeater>(io_), opts_.client);
  }

  int run() {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    targets_.start();
    startRelays();
    for (auto& t : tunnels_) startClient(t);
    int rc = 0;
    asio::co_spawn(io_, main(), [&](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          std::cerr << "benchmark failed: " << ex.what() << "\n";
          rc = 1;
        }
      }
      io_.stop();
    });
    io_.run();
    for (auto& t : tunnels_) stopProcess(t.client);
    for (auto pid : relays_) stopProcess(pid);
    targets_.stop();
    return rc;
  }

 private:
  void startClient(Tunnel& t) {
    const std::string allocation =
        R"({"tunnelHostServers":["127.0.0.1"],"backupRepeaters":[false],"port":[1],"wsPort":)" +
        std::to_string(t.repeater->port()) + R"(,"protocolSequence":[")" + t.repeater->protocol() + R"("]})";
    t.client =
        spawn(pinned({t.program, "--key", "benchkey1", "--disable-dashboard"}), {"QV_TEST_ALLOCATION=" + allocation});
  }

  // The command under taskset when the clients have cores of their own.
  std::vector<std::string> pinned(std::vector<std::string> argv) const {
    if (opts_.clientCpus.empty()) return argv;
    argv.insert(argv.begin(), {"taskset", "-c", opts_.clientCpus});
    return argv;
  }

  // One socat per local server, each relaying a port of its own to it.
  void startRelays() {
    for (uint16_t target :
         {targets_.sinkPort, targets_.checkingSinkPort, targets_.sourcePort, targets_.rrPort, targets_.echoPort}) {
      const uint16_t port = freePort();
      relays_.push_back(
          spawn(pinned({opts_.socat, "-b", "131072",
                        "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,backlog=1024",
                        "TCP:127.0.0.1:" + std::to_string(target)}),
                {}));
      relayPorts_[target] = port;
    }
  }

  awaitable<void> relayReady() {
    for (auto& [target, port] : relayPorts_) {
      for (int i = 0;; ++i) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (!ec) break;
        if (i > 500) throw std::runtime_error("socat does not listen");
        co_await sleepFor(std::chrono::milliseconds(10));
      }
    }
  }

  static uint32_t nextRef(Tunnel& t) {
    if (++t.ref == 11 || t.ref == 13 || t.ref == 16 || t.ref == 17) ++t.ref;
    return t.ref;
  }

  awaitable<uint32_t> openRef(Tunnel& t, uint16_t port) {
    auto& rep = *t.repeater;
    const uint32_t ref = nextRef(t);
    rep.refs[ref] = {};
    auto req = connectRequest(port);
    rep.send(frame(ref, CODE_DATA, req.data(), req.size()));
    co_await rep.waitRef(ref, [](const RepeaterSide::Ref& r) { return r.replied; });
    if (rep.refs[ref].failed) throw std::runtime_error("connect failed");
    co_return ref;
  }

  void closeRef(Tunnel& t, uint32_t ref) {
    uint8_t f[8];
    putU32(f, REF_CLOSE_SIGNAL);
    putU32(f + 4, ref);
    t.repeater->send(std::vector<uint8_t>(f, f + 8));
    t.repeater->refs.erase(ref);
  }

  // How far a sender may run ahead of the local server: at most `limit`
  // bytes (none when 0) sent beyond what it has read since it had read
  // `sunkBefore`.
  struct Lead {
    uint64_t limit = 0;
    uint64_t sunkBefore = 0;
    uint64_t sent = 0;
    bool tooFar(uint64_t sunk) const { return limit && sent > sunk - sunkBefore + limit; }
  };

  // --- tunnel side

  awaitable<void> tunnelUpload(Tunnel& t, uint64_t bytes, uint32_t ref, Lead& lead) {
    // The driver must not be what limits the rate: the frames of a ref are
    // built once, in the transport's form, and sent again and again.
    auto& rep = *t.repeater;
    const auto& block = randomBlock();
    const size_t chunk = opts_.frameKiB * 1024;
    std::vector<RepeaterSide::Shared> frames;
    for (size_t at = 0; at + chunk <= block.size() && frames.size() < 16; at += chunk + 4099)
      frames.push_back(rep.prepare(frame(ref, CODE_DATA, block.data() + at, chunk)));
    size_t next = 0;
    for (uint64_t sent = 0; sent < bytes; sent += chunk) {
      const size_t k = std::min<uint64_t>(chunk, bytes - sent);
      if (rep.queued() > (8u << 20)) co_await rep.room();
      lead.sent += k;
      if (lead.tooFar(targets_.sunk)) co_await waitUntil([&] { return !lead.tooFar(targets_.sunk); });
      if (k == chunk) {
        rep.send(frames[next++ % frames.size()]);
      } else {
        rep.send(frame(ref, CODE_DATA, block.data(), k));
      }
    }
  }

  awaitable<double> tunnelUploadRun(Tunnel& t, int connections, uint64_t perConnection, uint16_t port,
                                    uint64_t ahead = 0) {
    std::vector<uint32_t> refs;
    for (int i = 0; i < connections; ++i) refs.push_back(co_await openRef(t, port));
    const uint64_t start = targets_.sunk;
    Lead lead{ahead, start};
    const auto t0 = Clock::now();
    for (uint32_t ref : refs) co_await tunnelUpload(t, perConnection, ref, lead);
    const uint64_t total = perConnection * connections;
    co_await waitUntil([&] { return targets_.sunk - start >= total; });
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    for (uint32_t ref : refs) closeRef(t, ref);
    co_return total / secs / 1e6;
  }

  awaitable<double> tunnelDownloadRun(Tunnel& t, int connections, uint64_t perConnection) {
    auto& rep = *t.repeater;
    std::vector<uint32_t> refs;
    for (int i = 0; i < connections; ++i) refs.push_back(co_await openRef(t, targets_.sourcePort));
    const auto t0 = Clock::now();
    for (uint32_t ref : refs) {
      uint8_t header[8];
      for (int i = 0; i < 8; ++i) header[i] = static_cast<uint8_t>(perConnection >> (56 - 8 * i));
      rep.send(frame(ref, CODE_DATA, header, 8));
    }
    co_await waitUntil([&] {
      for (uint32_t ref : refs)
        if (rep.refs[ref].received < perConnection) return false;
      return true;
    });
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    for (uint32_t ref : refs) closeRef(t, ref);
    co_return perConnection* connections / secs / 1e6;
  }

  // The rate, and the set-up time (CONNECT to its reply) at the median and
  // the 99th percentile, in microseconds.
  awaitable<std::vector<double>> tunnelSetupRun(Tunnel& t, int total, int concurrency) {
    auto& rep = *t.repeater;
    int started = 0;
    int done = 0;
    std::vector<double> setup;
    setup.reserve(total);
    const auto t0 = Clock::now();
    auto worker = [&]() -> awaitable<void> {
      const auto& block = randomBlock();
      while (started < total) {
        ++started;
        const auto c0 = Clock::now();
        const uint32_t ref = co_await openRef(t, targets_.rrPort);
        setup.push_back(microsSince(c0));
        rep.send(frame(ref, CODE_DATA, block.data(), 100));
        co_await rep.waitRef(ref, [](const RepeaterSide::Ref& r) { return r.received >= 1000; });
        closeRef(t, ref);
        ++done;
      }
    };
    for (int i = 0; i < concurrency; ++i) asio::co_spawn(io_, worker(), asio::detached);
    co_await waitUntil([&] { return done >= total; });
    const double rate = total / std::chrono::duration<double>(Clock::now() - t0).count();
    co_return std::vector<double>{rate, percentile(setup, 0.5), percentile(setup, 0.99)};
  }

  // One byte to an echo server and back, `count` times on one connection:
  // the round trip at the median and the 99th percentile, in microseconds.
  awaitable<std::vector<double>> tunnelPingPongRun(Tunnel& t, int count) {
    auto& rep = *t.repeater;
    const uint32_t ref = co_await openRef(t, targets_.echoPort);
    const uint8_t one = 'x';
    const auto ping = rep.prepare(frame(ref, CODE_DATA, &one, 1));
    std::vector<double> rtt;
    rtt.reserve(count);
    for (int i = 0; i < count; ++i) {
      const uint64_t want = rep.refs[ref].received + 1;
      const auto t0 = Clock::now();
      rep.send(ping);
      co_await rep.waitRef(ref, [want](const RepeaterSide::Ref& r) { return r.received >= want; });
      rtt.push_back(microsSince(t0));
    }
    closeRef(t, ref);
    co_return std::vector<double>{percentile(rtt, 0.5), percentile(rtt, 0.99)};
  }

  // --- relay side

  awaitable<tcp::socket> relayConnect(uint16_t target) {
    tcp::socket s(io_);
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relayPorts_.at(target)), use_awaitable);
    s.set_option(tcp::no_delay(true));
    co_return s;
  }

  awaitable<double> relayUploadRun(int connections, uint64_t perConnection, uint16_t port, uint64_t ahead = 0) {
    std::vector<std::shared_ptr<tcp::socket>> socks;
    for (int i = 0; i < connections; ++i) socks.push_back(std::make_shared<tcp::socket>(co_await relayConnect(port)));
    const uint64_t start = targets_.sunk;
    Lead lead{ahead, start};
    const auto t0 = Clock::now();
    int finished = 0;
    for (auto& s : socks)
      asio::co_spawn(
          io_,
          [&, s]() -> awaitable<void> {
            const auto& block = randomBlock();
            const size_t chunk = opts_.frameKiB * 1024;
            uint64_t off = 0;
            for (uint64_t sent = 0; sent < perConnection; sent += chunk) {
              const size_t k = std::min<uint64_t>(chunk, perConnection - sent);
              const size_t at = off % (block.size() - k + 1);
              off += k;
              lead.sent += k;
              if (lead.tooFar(targets_.sunk)) co_await waitUntil([&] { return !lead.tooFar(targets_.sunk); });
              co_await asio::async_write(*s, asio::buffer(block.data() + at, k), use_awaitable);
            }
            ++finished;
          },
          asio::detached);
    const uint64_t total = perConnection * connections;
    co_await waitUntil([&] { return finished == connections && targets_.sunk - start >= total; });
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    co_return total / secs / 1e6;
  }

  awaitable<double> relayDownloadRun(int connections, uint64_t perConnection) {
    std::vector<std::shared_ptr<tcp::socket>> socks;
    for (int i = 0; i < connections; ++i)
      socks.push_back(std::make_shared<tcp::socket>(co_await relayConnect(targets_.sourcePort)));
    const auto t0 = Clock::now();
    int finished = 0;
    for (auto& s : socks)
      asio::co_spawn(
          io_,
          [&, s]() -> awaitable<void> {
            uint8_t header[8];
            for (int i = 0; i < 8; ++i) header[i] = static_cast<uint8_t>(perConnection >> (56 - 8 * i));
            co_await asio::async_write(*s, asio::buffer(header), use_awaitable);
            std::vector<uint8_t> buf(256 * 1024);
            uint64_t got = 0;
            while (got < perConnection) got += co_await s->async_read_some(asio::buffer(buf), use_awaitable);
            ++finished;
          },
          asio::detached);
    co_await waitUntil([&] { return finished == connections; });
    co_return perConnection* connections / std::chrono::duration<double>(Clock::now() - t0).count() / 1e6;
  }

  awaitable<double> relayPingPongRunOnce(int count, std::vector<double>& rtt) {
    tcp::socket s = co_await relayConnect(targets_.echoPort);
    uint8_t b = 'x';
    for (int i = 0; i < count; ++i) {
      const auto t0 = Clock::now();
      co_await asio::async_write(s, asio::buffer(&b, 1), use_awaitable);
      co_await asio::async_read(s, asio::buffer(&b, 1), use_awaitable);
      rtt.push_back(microsSince(t0));
    }
    co_return 0;
  }

  awaitable<std::vector<double>> relayPingPongRun(int count) {
    std::vector<double> rtt;
    rtt.reserve(count);
    co_await relayPingPongRunOnce(count, rtt);
    co_return std::vector<double>{percentile(rtt, 0.5), percentile(rtt, 0.99)};
  }

  awaitable<double> relaySetupRun(int total, int concurrency) {
    int started = 0;
    int done = 0;
    const auto t0 = Clock::now();
    auto worker = [&]() -> awaitable<void> {
      const auto& block = randomBlock();
      uint8_t response[1000];
      while (started < total) {
        ++started;
        tcp::socket s = co_await relayConnect(targets_.rrPort);
        co_await asio::async_write(s, asio::buffer(block.data(), 100), use_awaitable);
        co_await asio::async_read(s, asio::buffer(response), use_awaitable);
        s.close();
        ++done;
      }
    };
    for (int i = 0; i < concurrency; ++i) asio::co_spawn(io_, worker(), asio::detached);
    co_await waitUntil([&] { return done >= total; });
    co_return total / std::chrono::duration<double>(Clock::now() - t0).count();
  }

  // --- the whole run

  using Figures = std::vector<double>;
  static awaitable<Figures> asFigures(awaitable<double> run) {
    const double figure = co_await std::move(run);
    co_return Figures(1, figure);
  }

  // The median of each figure over the rounds.
  static Figures medians(const std::vector<Figures>& rounds) {
    Figures m;
    for (size_t i = 0; !rounds.empty() && i < rounds.front().size(); ++i) {
      std::vector<double> v;
      for (const auto& r : rounds) v.push_back(r[i]);
      std::sort(v.begin(), v.end());
      m.push_back(v[v.size() / 2]);
    }
    return m;
  }

  // perf record on a client for the length of one workload.
  pid_t startProfile(const std::string& workload, const Tunnel& t) {
    std::string slug;
    for (char c : workload) slug += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    const pid_t pid = spawn({std::string("perf"), "record", "-g", "-o",
                             opts_.profileDir + "/" + slug + "." + t.tag + ".data", "-p", std::to_string(t.client)},
                            {});
    ::usleep(500000);  // perf attaches before the workload starts
    return pid;
  }
  static void stopProfile(pid_t pid) {
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  // Runs each tunnel's and the relay's version of a workload in turns, so
  // that all see the same state of a shared machine, and keeps the median of
  // each figure (the tunnels' in `figures`); also how busy each client was
  // (its CPU time over the wall time of its rounds) and how busy the
  // driver's repeater thread was meanwhile. Returns the relay's medians.
  template <class T, class R>
  awaitable<Figures> compare(const std::string& workload, T tunnelRun, R relayRun) {
    const size_t n = tunnels_.size();
    std::vector<std::vector<Figures>> t(n);
    std::vector<double> cpu(n), driver(n), wall(n);
    std::vector<Figures> r;
    std::vector<pid_t> profilers;
    if (!opts_.profileDir.empty())
      for (const auto& tunnel : tunnels_) profilers.push_back(startProfile(workload, tunnel));
    for (int i = 0; i < opts_.rounds; ++i) {
      for (size_t k = 0; k < n; ++k) {
        Tunnel& tunnel = tunnels_[k];
        const double c0 = cpuSeconds(tunnel.client);
        const double d0 = threadCpuSeconds();
        const auto t0 = Clock::now();
        t[k].push_back(co_await tunnelRun(tunnel));
        wall[k] += std::chrono::duration<double>(Clock::now() - t0).count();
        cpu[k] += cpuSeconds(tunnel.client) - c0;
        driver[k] += threadCpuSeconds() - d0;
      }
      r.push_back(co_await relayRun());
    }
    for (pid_t p : profilers) stopProfile(p);
    for (size_t k = 0; k < n; ++k) {
      tunnels_[k].figures = medians(t[k]);
      tunnels_[k].busy = wall[k] > 0 ? 100 * cpu[k] / wall[k] : 0;
      tunnels_[k].cpuSeconds = cpu[k];
      tunnels_[k].driverBusy = wall[k] > 0 ? 100 * driver[k] / wall[k] : 0;
    }
    co_return medians(r);
  }

  bool hasBaseline() const { return !opts_.baseline.empty(); }

  void header() {
    std::printf("%-44s", "workload (median of rounds)");
    for (const auto& t : tunnels_) std::printf(" %10s", t.name.c_str());
    std::printf(" %10s", "socat");
    for (const auto& t : tunnels_) std::printf("  %8s", (t.tag + "/socat").c_str());
    if (hasBaseline()) std::printf("  %8s", "ws/base");
    std::printf("  %-14s", "unit");
    for (const auto& t : tunnels_) std::printf(" %8s", (t.tag + " CPU").c_str());
    std::printf(" %9s", "driver");
    std::printf("\n");
  }

  static void figure(double v, int width) {
    if (std::isnan(v)) {
      std::printf(" %*s", width, "-");
    } else if (v >= 100) {
      std::printf(" %*.0f", width, v);
    } else {
      std::printf(" %*.1f", width, v);
    }
  }

  // One figure of the last workload: the `index`th of each run.
  void row(const std::string& name, const std::string& unit, const Figures& relay, size_t index = 0) {
    const double socat = index < relay.size() ? relay[index] : NAN;
    auto of = [&](const Tunnel& t) { return index < t.figures.size() ? t.figures[index] : NAN; };
    std::printf("%-44s", name.c_str());
    for (const auto& t : tunnels_) figure(of(t), 10);
    figure(socat, 10);
    for (const auto& t : tunnels_) std::printf("  %8.2f", socat > 0 ? of(t) / socat : NAN);
    if (hasBaseline()) std::printf("  %8.2f", of(tunnels_[1]) / of(tunnels_[0]));
    std::printf("  %-14s", unit.c_str());
    for (const auto& t : tunnels_) std::printf(" %8.0f%%", t.busy);
    // The driver's repeater thread during the rounds of the client under test.
    std::printf(" %8.0f%%", tunnels_[hasBaseline() ? 1 : 0].driverBusy);
    std::printf("\n");
    std::fflush(stdout);
  }

  // Resident memory with many open idle connections through one tunnel.
  awaitable<void> idleMemory(Tunnel& t, long startKiB) {
    co_await sleepFor(std::chrono::milliseconds(500));
    const long beforeIdleKiB = residentKiB(t.client);
    const int heldBefore = targets_.held;
    int opened = 0;
    std::vector<uint32_t> refs;
    auto opener = [&]() -> awaitable<void> {
      while (opened < opts_.idle) {
        ++opened;
        refs.push_back(co_await openRef(t, targets_.holdPort));
      }
    };
    int openers = 0;
    for (int i = 0; i < 200; ++i) asio::co_spawn(io_, opener(), [&](std::exception_ptr) { ++openers; });
    co_await waitUntil([&] { return openers == 200; });
    co_await waitUntil([&] { return targets_.held - heldBefore >= opts_.idle; });
    co_await sleepFor(std::chrono::milliseconds(500));
    const long withIdleKiB = residentKiB(t.client);
    std::printf(
        "%s client resident memory: %ld KiB at start, %ld KiB after the workloads, %ld KiB with %d open "
        "idle connections: %.2f KiB per connection\n",
        t.name.c_str(), startKiB, beforeIdleKiB, withIdleKiB, opts_.idle,
        static_cast<double>(withIdleKiB - beforeIdleKiB) / opts_.idle);
    // Closed again, so that the next client's connections find descriptors.
    for (uint32_t ref : refs) closeRef(t, ref);
    co_await waitUntil([&] { return targets_.held <= heldBefore; });
  }

  awaitable<void> main() {
    for (auto& t : tunnels_) co_await t.repeater->accept();
    co_await relayReady();
    co_await sleepFor(std::chrono::milliseconds(300));
    std::vector<long> startKiB;
    for (auto& t : tunnels_) startKiB.push_back(residentKiB(t.client));

    const uint64_t single = uint64_t{opts_.singleMiB} << 20;
    const uint64_t multi = uint64_t{opts_.multiMiB} << 20;
    const int n = opts_.connections;
    header();
    if (opts_.wants("upload-1"))
      row("1 connection, repeater -> local", "MB/s",
          co_await compare(
              "upload-1", [&](Tunnel& t) { return asFigures(tunnelUploadRun(t, 1, single, targets_.sinkPort)); },
              [&] { return asFigures(relayUploadRun(1, single, targets_.sinkPort)); }));
    // The same to a local server that reads in its own time, with the
    // repeater at most --ahead-mib ahead of what it has read.
    if (opts_.wants("upload-1-ahead")) {
      const uint64_t ahead = uint64_t{opts_.aheadMiB} << 20;
      const uint16_t port = targets_.checkingSinkPort;
      row("  to a reader in its own time, " + std::to_string(opts_.aheadMiB) + " MiB ahead", "MB/s",
          co_await compare(
              "upload-1-ahead", [&](Tunnel& t) { return asFigures(tunnelUploadRun(t, 1, single, port, ahead)); },
              [&] { return asFigures(relayUploadRun(1, single, port, ahead)); }));
    }
    if (opts_.wants("download-1"))
      row("1 connection, local -> repeater", "MB/s",
          co_await compare(
              "download-1", [&](Tunnel& t) { return asFigures(tunnelDownloadRun(t, 1, single)); },
              [&] { return asFigures(relayDownloadRun(1, single)); }));
    if (opts_.wants("upload-n"))
      row(std::to_string(n) + " connections, repeater -> local, total", "MB/s",
          co_await compare(
              "upload-n", [&](Tunnel& t) { return asFigures(tunnelUploadRun(t, n, multi, targets_.sinkPort)); },
              [&] { return asFigures(relayUploadRun(n, multi, targets_.sinkPort)); }));
    if (opts_.wants("download-n"))
      row(std::to_string(n) + " connections, local -> repeater, total", "MB/s",
          co_await compare(
              "download-n", [&](Tunnel& t) { return asFigures(tunnelDownloadRun(t, n, multi)); },
              [&] { return asFigures(relayDownloadRun(n, multi)); }));
    if (opts_.wants("setup")) {
      const Figures setups = co_await compare(
          "setup", [&](Tunnel& t) { return tunnelSetupRun(t, opts_.setups, opts_.setupConcurrency); },
          [&] { return asFigures(relaySetupRun(opts_.setups, opts_.setupConcurrency)); });
      row("set-up + 100 B request + 1000 B answer", "connections/s", setups, 0);
      row("  set-up time (CONNECT to reply), p50", "us", setups, 1);
      row("  set-up time (CONNECT to reply), p99", "us", setups, 2);
      // CPU time per connection: what the client spends, whatever else
      // the machine is doing.
      for (auto& t : tunnels_) t.figures = {1e6 * t.cpuSeconds / (static_cast<double>(opts_.rounds) * opts_.setups)};
      row("  client CPU per connection", "us", {NAN}, 0);
    }
    if (opts_.wants("pingpong")) {
      const Figures pings = co_await compare(
          "pingpong", [&](Tunnel& t) { return tunnelPingPongRun(t, opts_.pings); },
          [&] { return relayPingPongRun(opts_.pings); });
      row("1-byte ping-pong round trip, p50", "us", pings, 0);
      row("1-byte ping-pong round trip, p99", "us", pings, 1);
    }

    std::printf("\n");
    if (opts_.wants("idle"))
      for (size_t k = 0; k < tunnels_.size(); ++k) co_await idleMemory(tunnels_[k], startKiB[k]);
    std::printf("(socat: one process per connection; its memory is not comparable and not measured)\n");
  }

  Options opts_;
  asio::io_context io_;
  std::vector<Tunnel> tunnels_;
  Targets targets_;
  std::vector<pid_t> relays_;
  std::map<uint16_t, uint16_t> relayPorts_;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--client")
      o.client = next();
    else if (a == "--socat")
      o.socat = next();
    else if (a == "--single-mib")
      o.singleMiB = std::stoul(next());
    else if (a == "--multi-mib")
      o.multiMiB = std::stoul(next());
    else if (a == "--connections")
      o.connections = std::stoi(next());
    else if (a == "--setups")
      o.setups = std::stoi(next());
    else if (a == "--idle")
      o.idle = std::stoi(next());
    else if (a == "--rounds")
      o.rounds = std::stoi(next());
    else if (a == "--frame-kib")
      o.frameKiB = std::stoul(next());
    else if (a == "--ahead-mib")
      o.aheadMiB = std::stoul(next());
    else if (a == "--deflate")
      o.deflate = true;
    else if (a == "--no-fallback")
      o.fallback = false;
    else if (a == "--baseline")
      o.baseline = next();
    else if (a == "--pings")
      o.pings = std::stoi(next());
    else if (a == "--client-cpus")
      o.clientCpus = next();
    else if (a == "--driver-cpus")
      o.driverCpus = next();
    else if (a == "--profile")
      o.profileDir = next();
    else if (a == "--only") {
      std::stringstream list(next());
      for (std::string w; std::getline(list, w, ',');) o.only.push_back(w);
    } else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }
  if (o.client.empty()) {
    std::cerr << "--client is required\n";
    return 2;
  }
  // Before any thread starts, so that all of them keep to these cores.
  if (!o.driverCpus.empty()) pinTo(o.driverCpus);
  return Bench(std::move(o)).run();
}
