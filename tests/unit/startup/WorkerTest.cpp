// A worker run in-process: an exception that escapes the loop is reported to
// the event service, and the worker ends once that report has answered, or
// after the fatal exit's bound when it never does.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <stdexcept>

#include "../support/TestHttpServer.hpp"
#include "logging/FatalExit.hpp"
#include "startup/Worker.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::answer;
using test::Reply;
using test::TestHttpServer;

struct ExceptionRun {
  std::optional<int> exitCode;
  std::chrono::steady_clock::time_point exitedAt;
  std::chrono::steady_clock::time_point answeredAt;
  std::vector<test::Request> posts;
  std::string printed;
};

// Runs a worker with a key (so that start-up waits for the session, which is
// not there) and throws from the loop once.
ExceptionRun runWithException(bool serviceAnswers) {
  ExceptionRun run;
  Settings settings;
  settings.quorvaneServer = "127.0.0.1";
  Worker worker("QuorvaneLocal", {"--key", "S3cr3tKey"}, settings);
  auto& ctx = worker.context();
  TestHttpServer service(ctx.io, [&](const test::Request& request) {
    if (!serviceAnswers) return Reply{{}, true};
    if (request.body().find("zazavaRezivu-exception") != std::string::npos)
      run.answeredAt = std::chrono::steady_clock::now();
    return Reply{{{300ms, answer(200, "{}").pieces[0].bytes}}, false};
  });
  ctx.settings.eventHost = "127.0.0.1:" + std::to_string(service.port());
  ctx.repeaterConfig.qvHost = "127.0.0.1";  // the exception comes before start-up sets it
  ctx.fatal->reportTimeout = 1500ms;
  ctx.log.sink = [&](int, std::string_view bytes) { run.printed += bytes; };
  ctx.process.exitFn = [&](int code) {
    if (run.exitCode) ADD_FAILURE() << "the worker ended twice";
    run.exitCode = code;
    run.exitedAt = std::chrono::steady_clock::now();
    // Only the exception's report: the session's failed requests report too.
    for (const auto& r : service.requests())
      if (r.body().find("zazavaRezivu-exception") != std::string::npos) run.posts.push_back(r);
    ctx.io.stop();
  };
  boost::asio::post(ctx.io, [] { throw std::runtime_error("boom in a handler"); });
  worker.run();
  return run;
}

TEST(WorkerException, ReportedThenTheWorkerEnds) {
  auto run = runWithException(true);
  ASSERT_TRUE(run.exitCode);
  EXPECT_EQ(*run.exitCode, 1);
  EXPECT_NE(run.printed.find("Received runtime exception:  boom in a handler"), std::string::npos) << run.printed;
  EXPECT_NE(run.printed.find("Exiting."), std::string::npos);
  ASSERT_EQ(run.posts.size(), 1u);
  // The answer came 300 ms after the request: the worker waited for it.
  EXPECT_GE(run.exitedAt, run.answeredAt + 300ms);
  auto data = nlohmann::ordered_json::parse(run.posts[0].body())["data"];
  EXPECT_EQ(data["event_name"], "zazavaRezivu-exception");
  EXPECT_EQ(data["message"].dump(), R"({"error":{},"type":"Node CommandLine","stack":"boom in a handler"})");
  EXPECT_EQ(run.posts[0].body().find("S3cr3tKey"), std::string::npos);
}

TEST(WorkerException, EndsWithinTheBoundWhenTheReportNeverAnswers) {
  auto start = std::chrono::steady_clock::now();
  auto run = runWithException(false);
  ASSERT_TRUE(run.exitCode);
  EXPECT_EQ(*run.exitCode, 1);
  ASSERT_EQ(run.posts.size(), 1u);
  EXPECT_GE(run.exitedAt - start, 1500ms);
}

}  // namespace
}  // namespace qv
