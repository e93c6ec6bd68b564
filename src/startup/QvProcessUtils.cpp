/*
 * Finds other running instances of this program in the process table and ends them with SIGTERM.
 * Publishing and searching both turn a key into a fingerprint with keyFingerprint, and
 * selectProcesses compares the two along with user, executable and command line. The table comes
 * through the replaceable listProcesses. findAndKill signals the selection and leaves a KillWait
 * running on the io_context, so its callback may run before or after findAndKill returns.
 */
#include "startup/QvProcessUtils.hpp"

#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/Process.hpp"
#include "platform/System.hpp"

namespace qv {

namespace {

// SHA-256 gives 32 bytes at two hexadecimal digits each. The placeholder keeps this length because
// the real value is written over it in place.
constexpr size_t FINGERPRINT_LENGTH = 64;
// Keeps the fingerprint of a key apart from any other digest of it.
constexpr std::string_view FINGERPRINT_CONTEXT = "QuorvaneLocal instance key\n";

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The same file counts whatever its path. Failing that, an equal base name is enough, so a copy in
// another directory matches too.
bool runsThisProgram(const platform::ProcessInfo& p, const SearchScope& scope) {
  if (p.uid != scope.uid || p.executable.empty()) return false;
  if (scope.executableId && p.executableId == scope.executableId) return true;
  return baseName(p.executable) == scope.executableName;
}

// Waits for signalled processes to go: polls until none is left, and gives
// up at the deadline (a process that ignores SIGTERM does not hold the start
// up for longer).
class KillWait : public std::enable_shared_from_this<KillWait> {
 public:
  KillWait(boost::asio::io_context& io, std::vector<pid_t> left, QvProcessUtils::KillDone done,
           std::chrono::milliseconds interval)
      : left_(std::move(left)), done_(std::move(done)), interval_(interval), poll_(io), deadline_(io) {}

  // The object must already be owned by a shared_ptr, or shared_from_this throws. After that the
  // pending timer handlers keep it alive.
  void start(std::chrono::milliseconds limit) {
    deadline_.expires_after(limit);
    deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->finish();
    });
    schedule();
  }

 private:
  void schedule() {
    poll_.expires_after(interval_);
    poll_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      // The deadline may finish the wait while this handler is already queued; cancel is then too
      // late and only the empty done_ shows it.
      if (ec || !self->done_) return;
      std::erase_if(self->left_, [](pid_t p) { return !platform::processAlive(p); });
      if (self->left_.empty()) {
        self->finish();
      } else {
        self->schedule();
      }
    });
  }

  void finish() {
    poll_.cancel();
    deadline_.cancel();
    // A moved-from std::function has an unspecified state, so done_ is cleared explicitly before
    // the call. A later entry then finds it empty and the callback runs only once.
    if (auto done = std::move(done_)) {
      done_ = nullptr;
      std::erase_if(left_, [](pid_t p) { return !platform::processAlive(p); });
      done({}, KillOutcome{true, std::move(left_)});
    }
  }

  std::vector<pid_t> left_;
  QvProcessUtils::KillDone done_;
  std::chrono::milliseconds interval_;
  boost::asio::steady_timer poll_;
  boost::asio::steady_timer deadline_;
};

}  // namespace

SearchScope SearchScope::ofThisProcess() {
  SearchScope s;
  s.self = ::getpid();
  s.uid = ::getuid();
  // Trailing text is tolerated: "412x" gives 412. Text without a leading number, zero and negative
  // values leave the supervisor unset, which equals no pid.
  if (auto parent = platform::getEnv(EnvVars::PARENT_PID)) {
    char* end = nullptr;
    long v = std::strtol(parent->c_str(), &end, 10);
    if (end != parent->c_str() && v > 0) s.supervisor = static_cast<pid_t>(v);
  }
  const std::string exe = platform::executablePath();
  s.executableName = baseName(exe);
  s.executableId = platform::fileId("/proc/self/exe");
  return s;
}

std::string keyFingerprint(const std::string& key) {
  const std::string input = std::string(FINGERPRINT_CONTEXT) + key;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0xf];
  }
  return out;
}

std::string unpublishedFingerprint() { return std::string(FINGERPRINT_LENGTH, '-'); }

void publishKeyFingerprint(const std::optional<std::string>& key) {
  const std::string value = key && !key->empty() ? keyFingerprint(*key) : unpublishedFingerprint();
  // In place where the supervisor left room for it, so that /proc shows it;
  // otherwise at least the processes started from here carry it.
  if (!platform::rewriteInitialEnvironment(KEY_FINGERPRINT_ENV, value)) platform::setEnv(KEY_FINGERPRINT_ENV, value);
}

bool holdsWord(std::string_view line, std::string_view word) {
  if (word.empty()) return false;
  // The search resumes one character on, so overlapping hits are tried. For "app" in "myapp app"
  // the hit at 2 fails on the preceding 'y' and the one at 6 passes. A hyphen is a boundary:
  // "my-app" matches.
  for (size_t at = line.find(word); at != std::string_view::npos; at = line.find(word, at + 1)) {
    const bool startOk = at == 0 || !isWordChar(line[at - 1]);
    const size_t end = at + word.size();
    const bool endOk = end == line.size() || !isWordChar(line[end]);
    if (startOk && endOk) return true;
  }
  return false;
}

std::vector<pid_t> selectProcesses(const std::vector<platform::ProcessInfo>& processes, const ProcessQuery& query,
                                   const SearchScope& scope) {
  std::vector<pid_t> out;
  if (query.key && query.key->empty()) return out;
  const std::optional<std::string> fingerprint = query.key ? std::optional(keyFingerprint(*query.key)) : std::nullopt;
  std::vector<std::string> excluded = query.excluded;
  // A key alone or one word alone counts 1 and adds the exclusions. A key with one word counts 2,
  // so processes started with an identifier can still match.
  if ((query.key ? 1 : 0) + query.words.size() == 1) {
    excluded.emplace_back("local-identifier");
    excluded.emplace_back("localIdentifier");
  }
  for (const auto& p : processes) {
    // kill takes 0 and negative ids as process groups, so such an entry must not reach
    // killTunnels.
    if (p.pid <= 0 || p.pid == scope.self || p.pid == scope.supervisor) continue;
    if (!runsThisProgram(p, scope)) continue;
    if (fingerprint && p.environmentValue != fingerprint) continue;
    const bool allWords = std::all_of(query.words.begin(), query.words.end(),
                                      [&](const std::string& w) { return holdsWord(p.commandLine, w); });
    if (!allWords) continue;
    const bool spared = std::any_of(excluded.begin(), excluded.end(), [&](const std::string& x) {
      // Exclusions are plain substrings, unlike the words. An empty one would be found at 0 and
      // spare every process.
      return !x.empty() && p.commandLine.find(x) != std::string::npos;
    });
    if (!spared) out.push_back(p.pid);
  }
  return out;
}

QvProcessUtils::QvProcessUtils(boost::asio::io_context& io, QvLogger& log)
    : scope(SearchScope::ofThisProcess()), io_(io), log_(log) {
  listProcesses = [uid = scope.uid](std::vector<platform::ProcessInfo>& out) {
    return platform::listProcesses(uid, KEY_FINGERPRINT_ENV, out);
  };
}

boost::system::error_code QvProcessUtils::getProcesses(const ProcessQuery& query, std::vector<pid_t>& out) const {
  std::vector<platform::ProcessInfo> processes;
  if (auto ec = listProcesses(processes)) return ec;
  out = selectProcesses(processes, query, scope);
  return {};
}

std::vector<pid_t> QvProcessUtils::getProcesses(const ProcessQuery& query) const {
  std::vector<pid_t> out;
  if (auto ec = getProcesses(query, out)) {
    log_.verbose("Got error", ec.message());
    return {};
  }
  return out;
}

void QvProcessUtils::killTunnels(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) platform::sendSignal(pid, SIGTERM);
}

// A failed search or an empty selection calls done before returning, with anySelected false;
// otherwise a timer handler calls it later.
void QvProcessUtils::findAndKill(ProcessQuery query, std::vector<pid_t> spare, KillDone done) {
  std::vector<pid_t> pids;
  if (auto ec = getProcesses(query, pids)) {
    log_.verbose("Couldn't find other tunnels");
    log_.debug(ec.message());
    done(ec, {});
    return;
  }
  std::erase_if(pids, [&](pid_t p) { return std::find(spare.begin(), spare.end(), p) != spare.end(); });
  if (pids.empty()) {
    done({}, {});
    return;
  }
  killTunnels(pids);

  auto wait = std::make_shared<KillWait>(io_, std::move(pids), std::move(done), killPoll);
  wait->start(killWait);
}

InstanceCounts QvProcessUtils::countInstances() const {
  InstanceCounts counts;
  // Each count scans the table anew, so processes starting or ending in between can make the two
  // disagree. A failed search counts as 0.
  counts.nonForks = static_cast<int>(getProcesses(ProcessQuery{std::nullopt, {}, {"quorvane-fork"}}).size());
  counts.all = static_cast<int>(getProcesses(ProcessQuery{}).size());
  return counts;
}

}  // namespace qv
