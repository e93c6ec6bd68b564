// The supervisor run in-process with a shell script standing in for the
// worker: what it relays, which code it ends with, and how it treats signals.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
#include <thread>

#include "../support/TempFiles.hpp"
#include "platform/System.hpp"
#include "startup/Supervisor.hpp"

namespace qv {
namespace {

using test::readFile;

// Sends the supervisor's standard streams to files for one test.
class CapturedOutput {
 public:
  // mkstemp writes the generated name into its argument, so the templates are writable arrays and
  // the paths are copied only after the calls. Descriptors 1 and 2 belong to the whole process:
  // until restore(), whatever the test itself prints lands in the files too.
  CapturedOutput() {
    char outTpl[] = "/tmp/qv-sup-out-XXXXXX";
    char errTpl[] = "/tmp/qv-sup-err-XXXXXX";
    int o = ::mkstemp(outTpl);
    int e = ::mkstemp(errTpl);
    outPath_ = outTpl;
    errPath_ = errTpl;
    savedOut_ = ::dup(1);
    savedErr_ = ::dup(2);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::close(o);
    ::close(e);
  }
  // Restores first, so the process gets its own streams back even when a test leaves without
  // calling restore().
  ~CapturedOutput() {
    restore();
    ::unlink(outPath_.c_str());
    ::unlink(errPath_.c_str());
  }
  // May be called twice, by the test and then by the destructor; the -1 set at the end turns the
  // second call into a no-op.
  void restore() {
    if (savedOut_ < 0) return;
    ::dup2(savedOut_, 1);
    ::dup2(savedErr_, 2);
    ::close(savedOut_);
    ::close(savedErr_);
    savedOut_ = savedErr_ = -1;
  }
  std::string out() const { return readFile(outPath_); }
  std::string err() const { return readFile(errPath_); }

 private:
  std::string outPath_, errPath_;
  int savedOut_ = -1, savedErr_ = -1;
};

// Both paths lead nowhere, so no such file of the machine running the tests is read through them.
Settings testSettings() {
  Settings s;
  s.dockerEnvPath = "/nonexistent/.dockerenv";
  s.cgroupPath = "/nonexistent/cgroup";
  return s;
}

// No flags file and no discovery: the flags file adds nothing, discovery
// finds nothing.
class NoSupervisorSteps : public SupervisorSteps {
 public:
  // An empty list is a present value, distinct from nullopt.
  std::optional<std::vector<std::string>> configFileFlags(Context&, const std::vector<std::string>&) override {
    return std::vector<std::string>{};
  }
  nlohmann::json discoverProxy(std::vector<std::string>&) override { return nlohmann::json::object(); }
};

struct Result {
  // Stays -1 when the supervisor never called its exit function, so that cannot pass for a
  // worker's code.
  int code = -1;
  std::string out, err;
};

// Runs a supervisor whose worker is `sh -c script`.
Result superviseScript(const std::string& script, std::function<void(Supervisor&)> during = {}) {
  platform::unsetEnv(EnvVars::PARENT_PID);
  NoSupervisorSteps steps;
  // The shell takes the first argument after the script as $0. The flag therefore reaches the
  // script as its name, which the restart test prints to check the arguments.
  Supervisor sup("sh", {"-c", script, "--disable-proxy-discovery"}, "/bin/sh", testSettings(), steps);
  int code = -1;
  // Records the code instead of ending the test process, so run() can return and the output can be
  // read.
  sup.exitFn() = [&code](int c) { code = c; };
  std::thread poker;
  // Acts from a second thread because run() keeps this one busy while the worker lives. The thread
  // is joined before sup goes out of scope, as it holds a reference to it.
  if (during) poker = std::thread([&] { during(sup); });
  Result r;
  {
    CapturedOutput cap;
    sup.run();
    cap.restore();
    r.out = cap.out();
    r.err = cap.err();
  }
  if (poker.joinable()) poker.join();
  r.code = code;
  return r;
}

TEST(Supervisor, RelaysBothStreamsByteForByte) {
  // Binary bytes, NULs included, more than one pipe buffer on each stream.
  auto r = superviseScript(
      "i=0; while [ $i -lt 3000 ]; do printf 'out-%05d\\000\\001\\377\\n' $i; printf 'err-%05d\\n' $i >&2; "
      "i=$((i+1)); done");
  EXPECT_EQ(r.code, 0);
  std::string expectOut, expectErr;
  for (int i = 0; i < 3000; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "out-%05d", i);
    expectOut += buf;
    // The length is given because the text starts with a NUL; built from the pointer alone, the
    // string would be empty.
    expectOut += std::string("\0\1\377\n", 4);
    std::snprintf(buf, sizeof(buf), "err-%05d\n", i);
    expectErr += buf;
  }
  EXPECT_EQ(r.out, expectOut);
  EXPECT_EQ(r.err, expectErr);
}

TEST(Supervisor, PassesOnTheWorkersExitCode) {
  struct Case {
    const char* script;
    int code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 2", 2},
      {"exit 127", 127},
      // A worker ended by a signal must not look like success.
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -SEGV $$", 128 + SIGSEGV},
  };
  // For a signal the expected code is 128 plus its number: SIGKILL is 9, so 137.
  for (const auto& c : cases) EXPECT_EQ(superviseScript(c.script).code, c.code) << c.script;
}

TEST(Supervisor, LastLinesOfAnEndingWorkerAreNotLost) {
  auto r = superviseScript("echo first; echo 'last error' >&2; exit 3");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "first\n");
  EXPECT_EQ(r.err, "last error\n");
}

TEST(Supervisor, WorkerEnvironment) {
  // The supervisor's own value is 0 while the worker must see 1, so a variable merely inherited
  // would fail. The empty proxy object is what NoSupervisorSteps returns from discovery.
  platform::setEnv(EnvVars::NODE_TLS_REJECT_UNAUTHORIZED, "0");
  auto r = superviseScript(
      "echo \"parent=$QUORVANE_PARENT_PID tls=$NODE_TLS_REJECT_UNAUTHORIZED proxy=$DETECTED_PROXY_SETTINGS\"");
  platform::unsetEnv(EnvVars::NODE_TLS_REJECT_UNAUTHORIZED);
  EXPECT_EQ(r.out, "parent=" + std::to_string(::getpid()) + " tls=1 proxy={}\n");
}

TEST(Supervisor, CannotStartWorker) {
  platform::unsetEnv(EnvVars::PARENT_PID);
  NoSupervisorSteps steps;
  Supervisor sup("x", {"--disable-proxy-discovery"}, "/nonexistent/worker", testSettings(), steps);
  int code = -1;
  sup.exitFn() = [&code](int c) { code = c; };
  CapturedOutput cap;
  sup.run();
  cap.restore();
  EXPECT_EQ(code, 1);
  const std::string err = cap.err();
  EXPECT_NE(err.find("could not start the worker process"), std::string::npos) << err;
  // Exactly one line end: the failure is told once, in a single line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(Supervisor, RelaysInterruptAndTerminate) {
  for (int sig : {SIGINT, SIGTERM}) {
    // The worker reports the signal it got and ends with a code of its own.
    const std::string script =
        "trap 'echo got-INT; exit 5' INT; trap 'echo got-TERM; exit 6' TERM; "
        "echo ready; while :; do sleep 0.05; done";
    // Waits up to 2 s (200 times 10 ms) for a worker pid, then 200 ms more for the shell to set
    // its traps. A signal relayed before that would end the shell by default, without the trap's
    // text or code.
    auto r = superviseScript(script, [sig](Supervisor& sup) {
      for (int i = 0; i < 200 && sup.workerPid() <= 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::kill(::getpid(), sig);
    });
    EXPECT_EQ(r.out, sig == SIGINT ? "ready\ngot-INT\n" : "ready\ngot-TERM\n");
    EXPECT_EQ(r.code, sig == SIGINT ? 5 : 6);
  }
}

TEST(Supervisor, QuitRestartsTheWorkerWithTheSameArguments) {
  // The first worker leaves a mark; the second sees it and ends with 4.
  char dirTpl[] = "/tmp/qv-restart-XXXXXX";
  std::string dir = ::mkdtemp(dirTpl);
  const std::string mark = dir + "/started";
  // The mark is touched before "first" is printed. The TERM trap ends the first worker with 0, so
  // the expected 4 can only come from the second.
  const std::string script = "trap 'exit 0' TERM; if [ -e " + mark + " ]; then echo second \"$0\"; exit 4; fi; touch " +
                             mark + "; echo first \"$0\"; while :; do sleep 0.05; done";
  auto r = superviseScript(script, [&](Supervisor&) {
    // Gives the first worker up to 3 s to leave its mark. The pause after it covers the echo that
    // follows the touch; a quit arriving between the two would lose the "first" line.
    for (int i = 0; i < 300 && ::access(mark.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(::getpid(), SIGQUIT);
  });
  EXPECT_EQ(r.out, "first --disable-proxy-discovery\nsecond --disable-proxy-discovery\n");
  EXPECT_EQ(r.code, 4);
  ::unlink(mark.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace qv
