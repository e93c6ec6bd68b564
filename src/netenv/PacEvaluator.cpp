#include "netenv/PacEvaluator.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "duktape.h"
#include "netenv/PacHelpers.hpp"
#include "records/Settings.hpp"

namespace qv {

PacLimits PacLimits::fromSettings(const Settings& settings) {
  PacLimits l;
  l.deadline = std::chrono::milliseconds(settings.pacEvaluationTimeoutMs);
  l.memoryLimit = static_cast<size_t>(settings.pacMemoryLimitBytes);
  return l;
}

// ---------------------------------------------------------------------------
// The system side of the helpers.

namespace {

std::optional<std::string> resolveIpv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {0};
  auto* in = reinterpret_cast<sockaddr_in*>(res->ai_addr);
  const char* ok = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
  ::freeaddrinfo(res);
  if (ok == nullptr) return std::nullopt;
  return std::string(text);
}

std::string firstInterfaceAddress() {
  ifaddrs* list = nullptr;
  std::string found = "127.0.0.1";
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {0};
    if (::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof(text))) {
      found = text;
      break;
    }
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

PacSystem systemPacSystem() {
  return {resolveIpv4, firstInterfaceAddress, [] { return std::chrono::system_clock::now(); }};
}

// ---------------------------------------------------------------------------
// One evaluation heap.
//
// The engine reports errors by long jumps, also through the native helper
// functions below. So no C++ object with a destructor may be alive in a frame
// the engine can jump out of: the natives coerce their arguments to texts on
// the engine's stack first, call plain C++ that finishes before control goes
// back to the engine, and hand results back through fixed buffers.

namespace {

// Every block of a heap carries a header: its size, so that the heap's use
// can be counted, and its neighbours in the heap's list of blocks, so that a
// heap that had to be abandoned (below) can still be given back whole.
struct BlockHeader {
  size_t size;
  BlockHeader* prev;
  BlockHeader* next;
};
constexpr size_t BLOCK_HEADER =
    (sizeof(BlockHeader) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

struct HeapState {
  const PacSystem* system = nullptr;
  size_t limit = 0;
  size_t used = 0;
  BlockHeader* blocks = nullptr;
  std::chrono::steady_clock::time_point deadline;
  std::jmp_buf fatalJump;
  bool jumpReady = false;  // fatalJump is set
  const char* fatalMessage = nullptr;
  // Inputs and the answer, for the protected entry point.
  const char* script = nullptr;
  size_t scriptSize = 0;
  const char* url = nullptr;
  const char* host = nullptr;
};

BlockHeader* headerOf(void* ptr) {
  return reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(ptr) - BLOCK_HEADER);
}
void* payloadOf(BlockHeader* b) { return reinterpret_cast<unsigned char*>(b) + BLOCK_HEADER; }

void link(HeapState* s, BlockHeader* b) {
  b->prev = nullptr;
  b->next = s->blocks;
  if (s->blocks) s->blocks->prev = b;
  s->blocks = b;
}

void unlink(HeapState* s, BlockHeader* b) {
  if (b->prev) {
    b->prev->next = b->next;
  } else {
    s->blocks = b->next;
  }
  if (b->next) b->next->prev = b->prev;
}

// Gives back every block of a heap that can no longer be destroyed properly.
void freeAllBlocks(HeapState* s) {
  while (s->blocks) {
    BlockHeader* b = s->blocks;
    s->blocks = b->next;
    std::free(b);
  }
  s->used = 0;
}

[[noreturn]] void abandonHeap(HeapState* s, const char* why) {
  s->fatalMessage = why;
  std::longjmp(s->fatalJump, 1);
}

bool allowed(HeapState* s, size_t more) {
  // Past the deadline the evaluation is left at its next allocation (or
  // instruction check, below): failing the allocation instead would make the
  // interpreter collect garbage and build an error each time, which a script
  // that catches errors can keep going for good.
  if (s->jumpReady && std::chrono::steady_clock::now() >= s->deadline) abandonHeap(s, PAC_TIMED_OUT);
  return s->used + more <= s->limit;
}

void* heapAlloc(void* udata, duk_size_t size) {
  auto* s = static_cast<HeapState*>(udata);
  if (size == 0 || !allowed(s, size)) return nullptr;
  auto* b = static_cast<BlockHeader*>(std::malloc(size + BLOCK_HEADER));
  if (b == nullptr) return nullptr;
  b->size = size;
  link(s, b);
  s->used += size;
  return payloadOf(b);
}

void heapFree(void* udata, void* ptr) {
  if (ptr == nullptr) return;
  auto* s = static_cast<HeapState*>(udata);
  BlockHeader* b = headerOf(ptr);
  unlink(s, b);
  s->used -= b->size;
  std::free(b);
}

void* heapRealloc(void* udata, void* ptr, duk_size_t size) {
  if (ptr == nullptr) return heapAlloc(udata, size);
  if (size == 0) {
    heapFree(udata, ptr);
    return nullptr;
  }
  auto* s = static_cast<HeapState*>(udata);
  BlockHeader* b = headerOf(ptr);
  const size_t old = b->size;
  if (size > old && !allowed(s, size - old)) return nullptr;
  unlink(s, b);
  auto* grown = static_cast<BlockHeader*>(std::realloc(b, size + BLOCK_HEADER));
  if (grown == nullptr) {
    link(s, b);  // the old block stays valid
    return nullptr;
  }
  grown->size = size;
  link(s, grown);
  s->used = s->used - old + size;
  return payloadOf(grown);
}

// Reached on errors outside any protected call: the heap is unusable from
// here on, and is abandoned (its blocks are given back without it).
[[noreturn]] void heapFatal(void* udata, const char* msg) { abandonHeap(static_cast<HeapState*>(udata), msg); }

}  // namespace

// The interpreter calls this every so many instructions (cmake/duktape).
// Past the deadline the evaluation is left at once, out of the interpreter,
// and its heap is abandoned like after a fatal error. (Answering true would
// make the interpreter throw an error instead, which a script that catches
// errors and calls itself again can keep going for good.) The interpreter
// reports its own errors by long jumps, so its frames hold nothing that a
// jump past them leaves behind, and neither do the native helpers below.
extern "C" duk_bool_t qv_duk_exec_timeout(void* udata) {
  auto* s = static_cast<HeapState*>(udata);
  if (s != nullptr && s->jumpReady && std::chrono::steady_clock::now() >= s->deadline) abandonHeap(s, PAC_TIMED_OUT);
  return 0;
}

namespace {

HeapState* stateOf(duk_context* ctx) {
  duk_memory_functions funcs;
  duk_get_memory_functions(ctx, &funcs);
  return static_cast<HeapState*>(funcs.udata);
}

enum Helper : int {
  IS_PLAIN_HOST_NAME,
  DNS_DOMAIN_IS,
  LOCAL_HOST_OR_DOMAIN_IS,
  IS_RESOLVABLE,
  IS_IN_NET,
  DNS_RESOLVE,
  MY_IP_ADDRESS,
  DNS_DOMAIN_LEVELS,
  SH_EXP_MATCH,
  WEEKDAY_RANGE,
  DATE_RANGE,
  TIME_RANGE,
};

struct HelperEntry {
  const char* name;
  Helper id;
  duk_int_t nargs;
};
constexpr HelperEntry HELPERS[] = {
    {"isPlainHostName", IS_PLAIN_HOST_NAME, 1},
    {"dnsDomainIs", DNS_DOMAIN_IS, 2},
    {"localHostOrDomainIs", LOCAL_HOST_OR_DOMAIN_IS, 2},
    {"isResolvable", IS_RESOLVABLE, 1},
    {"isInNet", IS_IN_NET, 3},
    {"dnsResolve", DNS_RESOLVE, 1},
    {"myIpAddress", MY_IP_ADDRESS, 0},
    {"dnsDomainLevels", DNS_DOMAIN_LEVELS, 1},
    {"shExpMatch", SH_EXP_MATCH, 2},
    {"weekdayRange", WEEKDAY_RANGE, DUK_VARARGS},
    {"dateRange", DATE_RANGE, DUK_VARARGS},
    {"timeRange", TIME_RANGE, DUK_VARARGS},
};

// A helper's result in plain data.
struct HelperValue {
  enum Kind { Bool, Number, Text, Null } kind = Null;
  bool flag = false;
  double number = 0;
  char text[64] = {0};
};

void setText(HelperValue& v, const std::string& s) {
  v.kind = HelperValue::Text;
  std::snprintf(v.text, sizeof(v.text), "%s", s.c_str());
}

HelperValue callHelper(Helper id, const PacSystem& sys, const char* const* argv, int argc) noexcept {
  HelperValue v;
  try {
    std::vector<std::string> args(argv, argv + argc);
    auto arg = [&args](size_t i) { return i < args.size() ? args[i] : std::string("undefined"); };
    auto boolean = [&v](bool b) {
      v.kind = HelperValue::Bool;
      v.flag = b;
    };
    switch (id) {
      case IS_PLAIN_HOST_NAME:
        boolean(pac::isPlainHostName(arg(0)));
        break;
      case DNS_DOMAIN_IS:
        boolean(pac::dnsDomainIs(arg(0), arg(1)));
        break;
      case LOCAL_HOST_OR_DOMAIN_IS:
        boolean(pac::localHostOrDomainIs(arg(0), arg(1)));
        break;
      case IS_RESOLVABLE:
        boolean(sys.resolve(arg(0)).has_value());
        break;
      case IS_IN_NET: {
        std::string host = arg(0);
        auto address = pac::parseIpv4(host) ? std::optional<std::string>(host) : sys.resolve(host);
        boolean(pac::isInNet(address, arg(1), arg(2)));
        break;
      }
      case DNS_RESOLVE:
        if (auto a = sys.resolve(arg(0))) setText(v, *a);
        break;
      case MY_IP_ADDRESS:
        setText(v, sys.myIpAddress());
        break;
      case DNS_DOMAIN_LEVELS:
        v.kind = HelperValue::Number;
        v.number = pac::dnsDomainLevels(arg(0));
        break;
      case SH_EXP_MATCH:
        boolean(pac::shExpMatch(arg(0), arg(1)));
        break;
      case WEEKDAY_RANGE:
        boolean(pac::weekdayRange(args, sys.now()));
        break;
      case DATE_RANGE:
        boolean(pac::dateRange(args, sys.now()));
        break;
      case TIME_RANGE:
        boolean(pac::timeRange(args, sys.now()));
        break;
    }
  } catch (...) {
    v = HelperValue{};
  }
  return v;
}

duk_ret_t helperNative(duk_context* ctx) {
  constexpr int MAX_ARGS = 8;
  const Helper id = static_cast<Helper>(duk_get_current_magic(ctx));
  int argc = static_cast<int>(duk_get_top(ctx));
  if (argc > MAX_ARGS) argc = MAX_ARGS;
  const char* argv[MAX_ARGS];
  // Undefined arguments of fixed-arity helpers read as "undefined", as a
  // script runtime's string coercion gives them.
  if (HELPERS[id].nargs == DUK_VARARGS) {
    // Trailing undefined arguments are not arguments of the calendar helpers.
    while (argc > 0 && duk_is_undefined(ctx, argc - 1)) --argc;
  }
  for (int i = 0; i < argc; ++i) argv[i] = duk_safe_to_string(ctx, i);
  HelperValue v = callHelper(id, *stateOf(ctx)->system, argv, argc);
  switch (v.kind) {
    case HelperValue::Bool:
      duk_push_boolean(ctx, v.flag);
      break;
    case HelperValue::Number:
      duk_push_number(ctx, v.number);
      break;
    case HelperValue::Text:
      duk_push_string(ctx, v.text);
      break;
    case HelperValue::Null:
      duk_push_null(ctx);
      break;
  }
  return 1;
}

// `split`, offered to every script besides the standard helpers.
constexpr const char PRELUDE[] =
    "function split(text, separator, limit) { return String(text).split(separator, limit); }";

// The protected part of an evaluation: helpers, script, call. Leaves the
// answer text on the stack or throws.
duk_ret_t evaluateProtected(duk_context* ctx, void* udata) {
  auto* s = static_cast<HeapState*>(udata);
  for (const auto& h : HELPERS) {
    duk_push_c_function(ctx, helperNative, h.nargs == DUK_VARARGS ? DUK_VARARGS : h.nargs);
    duk_set_magic(ctx, -1, h.id);
    duk_put_global_string(ctx, h.name);
  }
  duk_eval_string_noresult(ctx, PRELUDE);

  duk_push_string(ctx, "pacfile");
  duk_compile_lstring_filename(ctx, 0, s->script, s->scriptSize);
  duk_call(ctx, 0);
  duk_pop(ctx);

  if (!duk_get_global_string(ctx, "FindProxyForURL") || !duk_is_function(ctx, -1))
    return duk_error(ctx, DUK_ERR_REFERENCE_ERROR, "FindProxyForURL is not defined");
  duk_push_string(ctx, s->url);
  duk_push_string(ctx, s->host);
  duk_call(ctx, 2);
  if (!duk_is_string(ctx, -1)) return duk_error(ctx, DUK_ERR_TYPE_ERROR, "FindProxyForURL did not return a string");
  return 1;
}

duk_ret_t compileProtected(duk_context* ctx, void* udata) {
  auto* s = static_cast<HeapState*>(udata);
  duk_push_string(ctx, "pacfile");
  duk_compile_lstring_filename(ctx, 0, s->script, s->scriptSize);
  return 0;
}

// Runs `entry` protected on a fresh heap. Returns 0 with the text `entry`
// left (when `wantText`) in `out`, or the failure text in `error`. Only plain
// data lives in this frame, since a fatal error jumps back into it.
int runOnHeap(HeapState& state, duk_safe_call_function entry, bool wantText, std::string& out, std::string& error) {
  duk_context* ctx = duk_create_heap(heapAlloc, heapRealloc, heapFree, &state, heapFatal);
  if (ctx == nullptr) {
    error = "out of memory for the PAC context";
    return -1;
  }
  if (setjmp(state.fatalJump) != 0) {
    // After a fatal error or the deadline the heap must not be used again,
    // not even to destroy it: its memory is given back block by block.
    state.jumpReady = false;
    error = state.fatalMessage ? state.fatalMessage : "fatal error in the PAC context";
    freeAllBlocks(&state);
    return -1;
  }
  state.jumpReady = true;
  // One result either way: the entry's value, or the error.
  const bool ok = duk_safe_call(ctx, entry, &state, 0, 1) == DUK_EXEC_SUCCESS;
  duk_size_t len = 0;
  const char* text = nullptr;
  if (!ok) {
    text = duk_safe_to_lstring(ctx, -1, &len);
  } else if (wantText) {
    text = duk_get_lstring(ctx, -1, &len);
  }
  if (text != nullptr) (ok ? out : error).assign(text, len);
  duk_destroy_heap(ctx);
  state.jumpReady = false;
  return ok ? 0 : -1;
}

}  // namespace

PacResult evaluatePacScript(const std::string& script, const std::string& url, const std::string& host,
                            const PacSystem& system, size_t memoryLimit,
                            std::chrono::steady_clock::time_point deadline) {
  HeapState state;
  state.system = &system;
  state.limit = memoryLimit;
  state.deadline = deadline;
  state.script = script.data();
  state.scriptSize = script.size();
  state.url = url.c_str();
  state.host = host.c_str();
  PacResult result;
  std::string answer, error;
  if (runOnHeap(state, evaluateProtected, true, answer, error) != 0) {
    // Past the deadline, whatever stopped the script (the time-out check, a
    // refused allocation) was the deadline.
    if (std::chrono::steady_clock::now() >= deadline) error = PAC_TIMED_OUT;
    result.error = error.empty() ? "PAC evaluation failed" : error;
  } else {
    result.answer = std::move(answer);
  }
  return result;
}

std::optional<std::string> checkPacSyntax(const std::string& script, size_t memoryLimit) {
  HeapState state;
  PacSystem none;
  state.system = &none;
  state.limit = memoryLimit;
  state.deadline = std::chrono::steady_clock::time_point::max();
  state.script = script.data();
  state.scriptSize = script.size();
  std::string unused, error;
  if (runOnHeap(state, compileProtected, false, unused, error) != 0) return error.empty() ? "invalid PAC file" : error;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The evaluation threads. (A named namespace: the pool below holds these
// types, and a pool with members of internal linkage cannot be shared with
// other translation units of a unity build.)

namespace pacwork {

enum WorkState : int { QUEUED, RUNNING, DONE, CANCELLED, WRITTEN_OFF };

// Results reach the loop only while the evaluator exists.
struct Gate {
  std::mutex mutex;
  boost::asio::io_context* io = nullptr;
};

struct Waiter;

// What an evaluation thread holds: plain data, nothing of the loop's.
struct Work {
  std::string script, url, host;
  std::chrono::steady_clock::time_point deadline;
  std::atomic<int> state{QUEUED};
  std::weak_ptr<Waiter> waiter;
};

// The loop's side of one evaluation. Only the loop thread touches it or
// drops the last reference to it (its timer belongs to the loop).
struct Waiter {
  std::shared_ptr<Work> work;
  bool answered = false;
  std::function<void(PacResult)> done;
  std::unique_ptr<boost::asio::steady_timer> timer;

  void finish(PacResult result) {
    if (answered) return;
    answered = true;
    if (timer) timer->cancel();
    auto callback = std::move(done);
    if (callback) callback(std::move(result));
  }
};

}  // namespace pacwork

using namespace pacwork;

struct PacEvaluator::Pool : std::enable_shared_from_this<PacEvaluator::Pool> {
  PacSystem system;
  size_t memoryLimit = 0;
  size_t wanted = 1;      // threads that serve the queue
  size_t maxOverrun = 0;  // extra threads while others finish overrun evaluations
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Work>> queue;
  bool closed = false;
  // Under `mutex`: threads alive, and those of them still running an
  // evaluation whose deadline has passed (its script is being stopped).
  size_t threads = 0;
  size_t overrunning = 0;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  // Loop side: the evaluations still waiting for an answer (so the
  // evaluator's end can silence them).
  std::vector<std::weak_ptr<Waiter>> pending;

  // Called with `mutex` held.
  void startThread() {
    ++threads;
    std::thread([self = shared_from_this()] { self->run(); }).detach();
  }

  // An evaluation overran its deadline: its thread is busy until the script
  // stops. Another thread serves the queue meanwhile, up to `maxOverrun`
  // extra threads; past that, evaluations wait for a thread to come back.
  void overran(std::atomic<int>& state) {
    std::lock_guard lock(mutex);
    // Under the lock, so that the thread counts itself back only after this.
    int expected = RUNNING;
    if (!state.compare_exchange_strong(expected, WRITTEN_OFF)) return;
    ++overrunning;
    if (!closed && threads - overrunning < wanted && threads < wanted + maxOverrun) startThread();
  }

  void run() {
    for (;;) {
      std::shared_ptr<Work> work;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return closed || !queue.empty(); });
        if (queue.empty()) {  // closed
          --threads;
          return;
        }
        work = std::move(queue.front());
        queue.pop_front();
      }
      int expected = QUEUED;
      if (!work->state.compare_exchange_strong(expected, RUNNING)) continue;  // timed out while queued
      PacResult result = evaluatePacScript(work->script, work->url, work->host, system, memoryLimit, work->deadline);
      if (work->state.exchange(DONE) == WRITTEN_OFF) {
        // Back from an overrun: this thread is counted again, or ends when
        // a replacement serves the queue in its place.
        std::lock_guard lock(mutex);
        --overrunning;
        if (threads - overrunning > wanted) {
          --threads;
          return;
        }
        continue;
      }
      deliver(*work, std::move(result));
    }
  }

  void deliver(Work& work, PacResult result) {
    std::lock_guard lock(gate->mutex);
    if (gate->io == nullptr) return;
    // The only strong reference this thread takes moves into the handler, so
    // the waiter is always released on the loop.
    if (auto waiter = work.waiter.lock()) {
      boost::asio::post(*gate->io, [waiter = std::move(waiter), result = std::move(result)]() mutable {
        waiter->finish(std::move(result));
      });
    }
  }
};

PacEvaluator::PacEvaluator(boost::asio::io_context& io, PacLimits limits, PacSystem system)
    : io_(io), limits_(limits), pool_(std::make_shared<Pool>()) {
  pool_->system = std::move(system);
  pool_->memoryLimit = limits_.memoryLimit;
  pool_->wanted = std::max<size_t>(1, limits_.threads);
  pool_->maxOverrun = limits_.maxOverrunThreads;
  pool_->gate->io = &io_;
  std::lock_guard lock(pool_->mutex);
  for (size_t i = 0; i < pool_->wanted; ++i) pool_->startThread();
}

PacEvaluator::~PacEvaluator() {
  for (auto& weak : pool_->pending) {
    if (auto waiter = weak.lock()) {
      waiter->answered = true;
      waiter->done = nullptr;
      if (waiter->timer) waiter->timer->cancel();
    }
  }
  {
    std::lock_guard lock(pool_->gate->mutex);
    pool_->gate->io = nullptr;
  }
  std::lock_guard lock(pool_->mutex);
  pool_->closed = true;
  for (auto& work : pool_->queue) work->state.store(CANCELLED);
  pool_->queue.clear();
  pool_->wake.notify_all();
}

void PacEvaluator::findProxyForURL(std::string script, std::string url, std::string host,
                                   std::function<void(PacResult)> done) {
  auto work = std::make_shared<Work>();
  work->script = std::move(script);
  work->url = std::move(url);
  work->host = std::move(host);
  work->deadline = std::chrono::steady_clock::now() + limits_.deadline;

  auto waiter = std::make_shared<Waiter>();
  waiter->work = work;
  waiter->done = std::move(done);
  waiter->timer = std::make_unique<boost::asio::steady_timer>(io_, work->deadline);
  work->waiter = waiter;
  waiter->timer->async_wait([waiter, pool = pool_](const boost::system::error_code& ec) {
    if (ec || waiter->answered) return;
    auto& state = waiter->work->state;
    int expected = QUEUED;
    if (!state.compare_exchange_strong(expected, CANCELLED)) {
      pool->overran(state);
    }
    waiter->finish(PacResult{PAC_TIMED_OUT, {}});
  });

  auto& pending = pool_->pending;
  pending.erase(std::remove_if(pending.begin(), pending.end(), [](const auto& w) { return w.expired(); }),
                pending.end());
  pending.push_back(waiter);
  std::lock_guard lock(pool_->mutex);
  pool_->queue.push_back(std::move(work));
  pool_->wake.notify_one();
}

}  // namespace qv
