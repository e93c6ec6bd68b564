// PAC scripts run in the evaluator: the helpers as scripts see them, and
// scripts that misbehave (endless loops, endless allocation, syntax errors)
// fail without holding up the loop.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <future>
#include <map>

#include "netenv/PacEvaluator.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Stands in for the name lookup, the machine's own address and the clock, so that the answers
// depend on neither the network nor the day.
PacSystem fakeSystem() {
  // The map is static because the lookup function outlives this call and uses the map without
  // capturing it. An address has to be listed too, as it goes through the same lookup as a name.
  static const std::map<std::string, std::string> names{{"intranet.corp", "10.1.2.3"}, {"10.9.8.7", "10.9.8.7"}};
  return {[](const std::string& host) -> std::optional<std::string> {
            auto it = names.find(host);
            if (it == names.end()) return std::nullopt;
            return it->second;
          },
          [] { return std::string("192.0.2.10"); },
          [] { return std::chrono::system_clock::from_time_t(1798759815); }};  // Thu 2026-12-31 23:30:15 UTC
}

// Runs the loop until the evaluation has answered.
PacResult evaluate(boost::asio::io_context& io, PacEvaluator& evaluator, const std::string& script,
                   const std::string& url = "", const std::string& host = "h") {
  // Stays empty until the callback has run, which is how the loop below tells an answer from any
  // other handler.
  std::optional<PacResult> result;
  evaluator.findProxyForURL(script, url, host, [&](PacResult r) { result = std::move(r); });
  // An io_context that ran out of work in an earlier evaluation is stopped, and run_one_for would
  // return 0 at once without this restart.
  io.restart();
  // run_one_for returns 0 when no handler ran within the time or the loop has no work left, so a
  // lost answer fails the test. The time applies to each handler, not to the whole wait.
  while (!result && io.run_one_for(120s)) {
  }
  EXPECT_TRUE(result.has_value()) << "no answer";
  return result.value_or(PacResult{"no answer", {}});
}

TEST(PacEvaluator, HelpersAsScriptsSeeThem) {
  boost::asio::io_context io;
  PacEvaluator evaluator(io, {}, fakeSystem());
  struct {
    const char* expression;
    const char* answer;
  } cases[] = {
      {"isInNet('intranet.corp', '10.0.0.0', '255.0.0.0')", "true"},
      {"isInNet('10.9.8.7', '10.0.0.0', '255.0.0.0')", "true"},
      {"isInNet('unknown.corp', '10.0.0.0', '255.0.0.0')", "false"},
      {"isResolvable('intranet.corp') + ',' + isResolvable('unknown.corp')", "true,false"},
      {"dnsResolve('intranet.corp') + ',' + dnsResolve('unknown.corp')", "10.1.2.3,null"},
      {"myIpAddress()", "192.0.2.10"},
      {"dnsDomainLevels('a.b.c')", "2"},
      {"isPlainHostName('www') + ',' + dnsDomainIs('www.corp', '.corp')", "true,true"},
      {"localHostOrDomainIs('www', 'www.corp')", "true"},
      {"shExpMatch('www.corp', '*.corp')", "true"},
      {"weekdayRange('THU', 'GMT') + ',' + weekdayRange('MON', 'WED', 'GMT')", "true,false"},
      // Numbers reach the calendar helpers as they do in a browser.
      {"dateRange(31, 'DEC', 2026, 'GMT')", "true"},
      {"timeRange(23, 30, 0, 23, 31, 0, 'GMT')", "true"},
      {"split('a,b,c', ',')[1]", "b"},
  };
  for (const auto& c : cases) {
    // String() turns each value into text, because a result that is not a string is an error. That
    // is why a failed lookup shows up as "null" and a truth value as "true".
    auto r = evaluate(io, evaluator,
                      std::string("function FindProxyForURL(url, host) { return String(") + c.expression + "); }");
    EXPECT_FALSE(r.error) << c.expression << ": " << r.error.value_or("");
    EXPECT_EQ(r.answer, c.answer) << c.expression;
  }
}

TEST(PacEvaluator, CallsFindProxyForURLWithItsArguments) {
  boost::asio::io_context io;
  PacEvaluator evaluator(io, {}, fakeSystem());
  auto r = evaluate(io, evaluator,
                    "var seen = 0; function FindProxyForURL(url, host) {"
                    " seen++; return 'PROXY p:' + seen + '; ' + JSON.stringify([url, host]); }",
                    "", "api.service.example");
  ASSERT_FALSE(r.error) << *r.error;
  // A count of 1 shows that the function was called once, and the JSON text shows that an empty
  // URL arrives as an empty string and not as undefined.
  EXPECT_EQ(r.answer, "PROXY p:1; [\"\",\"api.service.example\"]");
  // Every evaluation starts from a fresh context.
  r = evaluate(io, evaluator, "var seen = 0; function FindProxyForURL(u, h) { seen++; return 'n' + seen; }");
  EXPECT_EQ(r.answer, "n1");
}

TEST(PacEvaluator, ScriptFailuresAreReported) {
  boost::asio::io_context io;
  PacEvaluator evaluator(io, {}, fakeSystem());
  struct {
    const char* script;
    const char* mentions;
  } cases[] = {
      {"function FindProxyForURL(u, h) { throw new Error('boom'); }", "boom"},
      {"function FindProxyForURL(u, h) { return nosuchthing(); }", "ReferenceError"},
      {"var x = 1;", "FindProxyForURL"},
      {"function FindProxyForURL(u, h) { return 42; }", "string"},
      {"function FindProxyForURL(u, h) { return 'DIRECT' ", "SyntaxError"},
  };
  for (const auto& c : cases) {
    auto r = evaluate(io, evaluator, c.script);
    ASSERT_TRUE(r.error) << c.script;
    // Only a part of each message is compared, as the rest of the wording is left to the engine.
    EXPECT_NE(r.error->find(c.mentions), std::string::npos) << c.script << ": " << *r.error;
  }
}

TEST(PacEvaluator, AnEndlessScriptFailsAtItsDeadlineAndTheLoopStaysFree) {
  boost::asio::io_context io;
  PacLimits limits;
  limits.deadline = 300ms;
  // With a single thread the endless script occupies the whole pool, so the later script can be
  // answered only if that thread is replaced.
  limits.threads = 1;
  PacEvaluator evaluator(io, limits, fakeSystem());

  std::optional<PacResult> result;
  bool timerFiredFirst = false;
  // The timer is due after 20 ms, well before the deadline of 300 ms. If the script ran on the
  // loop's own thread, the timer's handler could not run until the evaluation was over.
  boost::asio::steady_timer tick(io, 20ms);
  tick.async_wait([&](const boost::system::error_code&) { timerFiredFirst = !result.has_value(); });
  evaluator.findProxyForURL("function FindProxyForURL(u, h) { while (true) {} }", "", "h",
                            [&](PacResult r) { result = std::move(r); });
  // The timer's handler also ends a run_one_for call, so the loop goes on until the result itself
  // is there.
  while (!result && io.run_one_for(10s)) {
  }
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error, "PAC evaluation timed out");
  EXPECT_TRUE(timerFiredFirst);

  // The stuck thread is replaced: the next script is answered.
  auto r = evaluate(io, evaluator, "function FindProxyForURL(u, h) { return 'DIRECT'; }");
  EXPECT_FALSE(r.error) << r.error.value_or("");
  EXPECT_EQ(r.answer, "DIRECT");
}

TEST(PacEvaluator, ARunawayScriptIsStoppedAtItsDeadline) {
  // Loops that allocate nothing, also behind try/catch: the interpreter's
  // time-out check ends them. Run on a thread of its own so that a script
  // that is not stopped fails the test instead of hanging it.
  const char* scripts[] = {
      "function FindProxyForURL(u, h) { while (true) {} }",
      "function FindProxyForURL(u, h) { for (;;) { try { while (true) {} } catch (e) {} } }",
      "function f() { try { return f(); } catch (e) { return f(); } }\n"
      "function FindProxyForURL(u, h) { for (;;) f(); }",
  };
  for (const char* script : scripts) {
    // The task refers to this object. It is declared before the future, whose destructor waits for
    // the task, so it is destroyed only after the task has ended.
    auto system = fakeSystem();
    auto run = std::async(std::launch::async, [&] {
      // The direct call takes a memory cap of 8 MiB and a point in time, not a duration, as its
      // deadline. The scripts hardly allocate, so time is the limit they reach.
      return evaluatePacScript(script, "", "h", system, 8u << 20, std::chrono::steady_clock::now() + 200ms);
    });
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready) << script;
    // get() may be called only once, as it leaves the future without a result.
    EXPECT_EQ(run.get().error, PAC_TIMED_OUT) << script;
  }
}

TEST(PacEvaluator, OverrunThreadsAreCountedBackSoEvaluationsGoOnWorking) {
  boost::asio::io_context io;
  PacLimits limits;
  limits.deadline = 150ms;
  limits.threads = 1;
  // One extra thread is allowed. If an overrun thread were not counted back, the first round would
  // use up the allowance and the later rounds could not go on.
  limits.maxOverrunThreads = 1;
  PacEvaluator evaluator(io, limits, fakeSystem());
  // Far more overruns than extra threads: each overrun thread comes back.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    auto stuck = evaluate(io, evaluator, "function FindProxyForURL(u, h) { while (true) {} }");
    EXPECT_EQ(stuck.error, "PAC evaluation timed out");
    // A working script after each overrun shows that the pool has recovered in that round, not
    // just at the end.
    auto r = evaluate(io, evaluator, "function FindProxyForURL(u, h) { return 'DIRECT'; }");
    EXPECT_FALSE(r.error) << r.error.value_or("");
    EXPECT_EQ(r.answer, "DIRECT");
  }
}

TEST(PacEvaluator, AScriptThatAllocatesWithoutEndFailsOnItsMemoryCap) {
  boost::asio::io_context io;
  PacLimits limits;
  // This is 2 MiB. Each round keeps a new string of more than 100 characters, so at one byte per
  // character the cap is reached in fewer than 21,000 rounds. The array holds on to the strings,
  // so garbage collection cannot free them.
  limits.memoryLimit = 2u << 20;
  // Far beyond what filling the cap takes: the failure must be the cap's.
  limits.deadline = 60s;
  PacEvaluator evaluator(io, limits, fakeSystem());
  auto r = evaluate(io, evaluator,
                    "var keep = []; function FindProxyForURL(u, h) {"
                    " for (var i = 0; ; i++) { keep.push('x' + i + new Array(100).join('y')); } }");
  ASSERT_TRUE(r.error);
  // The exact error is left open, since the engine words it. It only must not be the time-out.
  EXPECT_NE(*r.error, "PAC evaluation timed out");
}

TEST(PacSyntax, CompilesWithoutRunning) {
  // An empty result means that the script compiled; otherwise the result holds the error text.
  EXPECT_FALSE(checkPacSyntax("function FindProxyForURL(u, h) { return 'DIRECT'; }"));
  // Nothing of the script runs, so an endless top level passes at once.
  EXPECT_FALSE(checkPacSyntax("while (true) {}"));
  auto e = checkPacSyntax("function FindProxyForURL(u, h) { return 'DIRECT' ");
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("SyntaxError"), std::string::npos) << *e;
  // The second argument caps the memory. A literal of 4 MiB does not fit into 1 MiB, so valid
  // syntax still gives an error here.
  EXPECT_TRUE(checkPacSyntax("var s = '" + std::string(4u << 20, 'x') + "';", 1u << 20));
}

}  // namespace
}  // namespace qv
