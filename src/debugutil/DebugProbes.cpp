/*
 * Runs the connectivity probes as coroutines on the loop: launch() starts a run function and
 * passes its records to the caller's callback. In a run, ProbeRun prints the report lines and
 * gathers the records, while Open keeps the connection in the shared live set until the coroutine
 * frame ends. The network steps share one optional failure: the next step runs only while it is
 * empty, and what is left in it at the end decides the last record. stopAll() closes the live
 * connections, and a run that fails because of it completes with nothing, without calling back.
 */
#include "debugutil/DebugProbes.hpp"

#include <openssl/x509_vfy.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <exception>

#include "logging/TextBytes.hpp"
#include "net/ProxyTunnel.hpp"
#include "net/Text.hpp"

namespace qv {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Checks = ProbeConnection::TlsChecks;

// Named, not anonymous: the probes' coroutine frames hold these.
namespace probeparts {

using ProbeClock = std::chrono::system_clock;
constexpr const char* TIMED_OUT = "Request Timed Out";

// One probe's report lines and records, with the start time of its latest
// request.
class ProbeRun {
 public:
  // The section heading is printed on construction, so a run creates its ProbeRun before anything
  // else can print or fail.
  ProbeRun(DebugReport& report, ProbeTexts texts)
      : report_(report), texts_(std::move(texts)), start_(ProbeClock::now()) {
    report_.printLineBreakAndTestDetails(texts_.info, texts_.description);
  }

  const ProbeTexts& texts() const { return texts_; }
  DebugReport& report() { return report_; }
  void restart() { start_ = ProbeClock::now(); }
  // The stamps run from the latest restart() to now, so a proxy step is described before restart()
  // opens the next one.
  ProxyStatus proxyStatus(const char* message, int statusCode) const {
    return {message, statusCode, isoTimestamp(start_), isoTimestamp(ProbeClock::now())};
  }

  // start_ is not moved here: two records saved in a row share their start time, as the pair of a
  // timed-out request does.
  void save(nlohmann::ordered_json status) {
    records_.push_back(debugResult(texts_.info, texts_.description, isoTimestamp(start_),
                                   isoTimestamp(ProbeClock::now()), std::move(status)));
  }
  void answer(int code, nlohmann::ordered_json headers) {
    report_.printStatus(code);
    save(debugstatus::answer(code, std::move(headers)));
  }
  void answer(int code, nlohmann::ordered_json headers, const ProxyStatus& proxy) {
    report_.printStatus(code);
    save(debugstatus::answer(code, std::move(headers), proxy));
  }
  void refused(int code, nlohmann::ordered_json headers, const ProxyStatus& proxy) {
    report_.printStatus(code);
    save(debugstatus::refused(code, std::move(headers), proxy));
  }
  void fail(const std::string& text) {
    report_.printError(text);
    save(debugstatus::error(text));
  }
  void fail(const std::string& text, const ProxyStatus& proxy) {
    report_.printError(text);
    save(debugstatus::error(text, proxy));
  }
  void fail(const ProbeFailure& failure) { fail(failureText(failure)); }
  void fail(const ProbeFailure& failure, const ProxyStatus& proxy) { fail(failureText(failure), proxy); }
  // A request that timed out is aborted, and the abort shows as the hang-up
  // of its connection: two records, as the HTTP client reports them.
  void requestTimedOut() {
    fail(std::string(TIMED_OUT));
    fail(ProbeFailure{DebugErrc::hangUp});
  }

  void append(DebugRecords more) {
    for (auto& r : more) records_.push_back(std::move(r));
  }
  // Moves the records out, so it is the last call on a run.
  DebugRecords take() { return std::move(records_); }

 private:
  DebugReport& report_;
  ProbeTexts texts_;
  ProbeClock::time_point start_;
  DebugRecords records_;
};

struct ProxyAnswer {
  int statusCode = 0;
  nlohmann::ordered_json headers;
};

}  // namespace probeparts

using probeparts::ProbeRun;
using probeparts::ProxyAnswer;
using probeparts::TIMED_OUT;

namespace {

bool deadlinePassed(const ProbeDeadline& deadline) { return deadline && std::chrono::steady_clock::now() >= *deadline; }

// Names and ports reach a request line or a Host header only when they
// cannot change what the request says.
std::optional<ProbeFailure> invalidTarget(const ProbeEndpoint& target) {
  if (net::isValidTargetHost(target.host) && net::isValidTargetPort(target.port)) return std::nullopt;
  ProbeFailure f{DebugErrc::invalidTarget};
  f.reason = "Invalid host or port: " + QvUtils::utf8Text(hostPortText(target));
  return f;
}

// Brings its own line end, so that callers can put it between header lines whether or not there
// are credentials.
std::string credentialsLine(const std::optional<std::string>& credentials) {
  return credentials ? "Proxy-Authorization: " + net::basicAuthorization(*credentials) + "\r\n" : std::string();
}

// "Connection: close" asks the peer to end after its answer, which is also how an answer without a
// length finds its end in readPlainAnswer().
std::string plainRequestText(const PlainProbe& p) {
  return "GET " + p.requestTarget + " HTTP/1.1\r\nHost: " + p.hostHeader + "\r\n" +
         credentialsLine(p.proxyCredentials) + "Connection: close\r\n\r\n";
}

// Headers that an HTTP client keeps once, the first time they come.
bool keptOnce(const std::string& name) {
  // The list is in lower case and compared exactly, so the caller must lower the name first.
  static const char* const NAMES[] = {
      "age",           "authorization", "content-length", "content-type",        "etag",
      "expires",       "from",          "host",           "if-modified-since",   "if-unmodified-since",
      "last-modified", "location",      "max-forwards",   "proxy-authorization", "referer",
      "retry-after",   "server",        "user-agent"};
  for (const char* n : NAMES)
    if (name == n) return true;
  return false;
}

// The answer's headers as an HTTP client hands them on: names in lower case,
// repeated headers joined by ", " (Set-Cookie as a list).
template <class Message>
nlohmann::ordered_json answerHeaders(const Message& msg) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const auto& field : msg) {
    std::string name;
    for (char c : field.name_string()) name += text::lowerChar(c);
    name = QvUtils::utf8Text(name);
    std::string value = QvUtils::utf8Text(field.value());
    if (name == "set-cookie") {
      // push_back on the still null entry turns it into an array, so even a single cookie is
      // reported as a list.
      headers[name].push_back(std::move(value));
    } else if (!headers.contains(name)) {
      headers[name] = std::move(value);
    } else if (!keptOnce(name)) {
      // Two Via lines a and b give "a, b", whereas of two Server lines the first stays.
      headers[name] = headers[name].get<std::string>() + ", " + value;
    }
  }
  return headers;
}

using AnswerParser = http::response_parser<http::string_body>;

// Parses what has arrived; the body is dropped as it comes.
error_code feed(AnswerParser& parser, std::string& pending) {
  error_code ec;
  while (!pending.empty() && !parser.is_done()) {
    const size_t used = parser.put(asio::buffer(pending), ec);
    pending.erase(0, used);
    // The parser wants more than pending holds; the unused bytes stay there and are parsed again
    // together with the next chunk.
    if (ec == http::error::need_more) return {};
    if (ec) return ec;
    if (used == 0) break;
  }
  parser.get().body().clear();
  return {};
}

// Reads the answer of a plain probe: records it once its head is in, then
// reads the body to its end and drops it. `answered` tells the caller
// whether the answer was recorded before a failure.
asio::awaitable<ProbeConnection::Result> readPlainAnswer(ProbeConnection& conn, ProbeRun& run, bool& answered) {
  AnswerParser parser;
  parser.eager(true);
  // Without this the parser's default limit would turn a long body into an error.
  parser.body_limit(boost::none);
  std::string chunk;
  std::string pending;
  for (;;) {
    auto failure = co_await conn.readSome(chunk);
    // The chunk is parsed before the failure is looked at, so bytes that arrive together with the
    // end of the connection still count.
    pending += chunk;
    const error_code parseError = feed(parser, pending);
    if (!answered && parser.is_header_done()) {
      answered = true;
      run.answer(static_cast<int>(parser.get().result_int()), answerHeaders(parser.get()));
    }
    if (parseError) {
      // A broken body after a recorded head does not change the result, so it ends the read like a
      // complete answer.
      if (answered) co_return std::nullopt;
      ProbeFailure bad{DebugErrc::badAnswer};
      bad.reason = "Parse Error: " + parseError.message();
      co_return bad;
    }
    if (parser.is_done()) co_return std::nullopt;
    if (!failure) continue;
    if (failure->ec != asio::error::eof) co_return failure;
    // The peer ended: the end of an answer without a length, or one cut
    // short; either way the exchange is over.
    if (answered) co_return std::nullopt;
    co_return ProbeFailure{DebugErrc::hangUp};
  }
}

// The proxy's answer head to a CONNECT.
asio::awaitable<ProbeConnection::Result> readProxyAnswer(ProbeConnection& conn, ProxyAnswer& answer) {
  constexpr size_t HEAD_LIMIT = 64 * 1024;
  std::string head;
  std::string chunk;
  for (;;) {
    auto failure = co_await conn.readSome(chunk);
    head += chunk;
    // The search covers the whole head, not the chunk, because the blank line can be split between
    // two reads.
    if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      // Bytes behind the blank line, such as the body of a refusal, are dropped.
      head.resize(end + 4);
      break;
    }
    if (head.size() > HEAD_LIMIT) co_return ProbeFailure(DebugErrc::badAnswer, "Parse Error");
    if (!failure) continue;
    if (failure->ec == asio::error::eof) co_return ProbeFailure{DebugErrc::hangUp};
    co_return failure;
  }
  auto status = findStatusCode(head);
  // findStatusCode() matches anywhere in the text, so the prefix test makes sure that the answer
  // itself begins as HTTP/1.x.
  if (!status || head.rfind("HTTP/1.", 0) != 0) {
    co_return ProbeFailure(DebugErrc::badAnswer, "Parse Error");
  }
  answer.statusCode = *status;
  answer.headers = parseRawHeaders(QvUtils::utf8Text(head));
  co_return std::nullopt;
}

// Fails `run` when its deadline has passed or its target cannot be probed;
// true when it did.
bool failedBeforeStart(ProbeRun& run, const ProbeEndpoint& target, const ProbeDeadline& deadline) {
  // The deadline is tested first, so a late probe with an invalid target is recorded as timed out
  // only.
  if (deadlinePassed(deadline)) {
    run.fail(std::string(TIMED_OUT));
    return true;
  }
  if (auto bad = invalidTarget(target)) {
    run.fail(*bad);
    return true;
  }
  return false;
}

}  // namespace

// A connection in the live set for as long as its probe runs.
class DebugProbes::Open {
 public:
  Open(DebugProbes& owner, ProbeDeadline deadline)
      : live_(owner.live_),
        conn_(std::make_shared<ProbeConnection>(owner.io_.get_executor(), owner.idleLimit_, deadline)) {
    live_->insert(conn_);
  }
  ~Open() {
    conn_->close(ProbeConnection::Closing::Done);
    live_->erase(conn_);
  }
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;

  ProbeConnection* operator->() const { return conn_.get(); }
  ProbeConnection& operator*() const { return *conn_; }

 private:
  std::shared_ptr<Live> live_;
  std::shared_ptr<ProbeConnection> conn_;
};

DebugProbes::DebugProbes(asio::io_context& io, std::chrono::milliseconds idleLimit, DebugReport& report,
                         net::TlsClientSettings& tls)
    : io_(io), idleLimit_(idleLimit), report_(report), tls_(tls) {}

DebugProbes::~DebugProbes() { stopAll(); }

void DebugProbes::stopAll() {
  // Works on a copy: a probe may leave the live set as its connection closes, which would
  // invalidate an iterator into it.
  const Live live = *live_;
  for (const auto& conn : live) conn->close(ProbeConnection::Closing::Stopped);
}

void DebugProbes::launch(asio::awaitable<Outcome> op, Done done) {
  asio::co_spawn(io_, std::move(op), [done = std::move(done)](std::exception_ptr e, Outcome out) {
    // An exception leaves through the loop's run() rather than reaching the callback; `out` holds
    // no result then.
    if (e) std::rethrow_exception(e);
    if (out && done) done(std::move(*out));
  });
}

void DebugProbes::plain(ProbeTexts texts, PlainProbe probe, ProbeDeadline deadline, Done done) {
  launch(runPlain(std::move(texts), std::move(probe), deadline), std::move(done));
}

void DebugProbes::connectAndTls(ProbeTexts texts, TunnelProbe probe, ProbeDeadline deadline, Done done) {
  launch(runConnectAndTls(std::move(texts), std::move(probe), deadline, false), std::move(done));
}

void DebugProbes::tcpConnect(ProbeTexts texts, TunnelProbe probe, ProbeDeadline deadline, Done done) {
  launch(runRaw(std::move(texts), std::move(probe), deadline, true), std::move(done));
}

void DebugProbes::directWrite(ProbeTexts texts, TunnelProbe probe, ProbeDeadline deadline, Done done) {
  launch(runRaw(std::move(texts), std::move(probe), deadline, false), std::move(done));
}

void DebugProbes::failed(ProbeTexts texts, ProbeFailure failure, Done done) {
  // Posted rather than run at once, so the callback comes after this method has returned, as with
  // the other probes.
  asio::post(io_, [this, texts = std::move(texts), failure = std::move(failure), done = std::move(done)] {
    ProbeRun run(report_, texts);
    run.fail(failure);
    if (done) done(run.take());
  });
}

asio::awaitable<DebugProbes::Outcome> DebugProbes::runPlain(ProbeTexts texts, PlainProbe probe,
                                                            ProbeDeadline deadline) {
  ProbeRun run(report_, std::move(texts));
  if (failedBeforeStart(run, probe.target, deadline)) co_return run.take();
  // The trusted certificates are loaded (at their first use) before the
  // clock of the socket starts: the limit is for the network.
  asio::ssl::context* tls = probe.secure ? &tls_.tlsContext() : nullptr;
  Open conn(*this, deadline);
  auto failure = co_await conn->connect(probe.connectTo.host, probe.connectTo.port);
  if (!failure) {
    // The idle limit counts from the connection on; connecting is bounded
    // by the system (and the deadline).
    conn->startIdleLimit();
    if (tls) failure = co_await conn->secure(*tls, Checks::Full, probe.target.host);
  }
  const std::string request = plainRequestText(probe);
  if (!failure) failure = co_await conn->write(request);
  bool answered = false;
  if (!failure) failure = co_await readPlainAnswer(*conn, run, answered);
  if (!failure) co_return run.take();
  // Tested before any record is made, because closing the connection in stopAll() can show up as
  // an ordinary failure here.
  if (conn->stopped()) co_return std::nullopt;
  if (failure->timedOut()) {
    // Once the answer has begun, the abort only cuts its body short.
    if (answered)
      run.fail(std::string(TIMED_OUT));
    else
      run.requestTimedOut();
  } else if (!answered) {
    // A failure after the recorded answer, other than a time-out, adds no record.
    run.fail(*failure);
  }
  co_return run.take();
}

// lookPast marks the second pass behind a TLS-inspecting proxy: no certificate checks, and no
// further pass.
asio::awaitable<DebugProbes::Outcome> DebugProbes::runConnectAndTls(ProbeTexts texts, TunnelProbe probe,
                                                                    ProbeDeadline deadline, bool lookPast) {
  // The texts are copied, since a second pass builds its marked texts from them.
  ProbeRun run(report_, texts);
  if (failedBeforeStart(run, probe.target, deadline)) co_return run.take();
  const std::string target = hostPortText(probe.target);
  asio::ssl::context& tls = tls_.tlsContext();
  Open conn(*this, deadline);

  // The CONNECT, handled as a plain request.
  ProxyAnswer answer;
  auto failure = co_await conn->connect(probe.proxy.endpoint.host, probe.proxy.endpoint.port);
  if (!failure) {
    conn->startIdleLimit();
    const std::string connect = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" +
                                credentialsLine(probe.proxy.credentials) + "\r\n";
    failure = co_await conn->write(connect);
  }
  if (!failure) failure = co_await readProxyAnswer(*conn, answer);
  if (failure) {
    if (conn->stopped()) co_return std::nullopt;
    if (failure->timedOut())
      run.requestTimedOut();
    else
      run.fail(*failure);
    co_return run.take();
  }
  run.report().printDebugInfo("Connected to proxy");
  // Taken before restart(), so the proxy part covers the connect and the CONNECT exchange, and the
  // record itself only what follows.
  const ProxyStatus proxy = run.proxyStatus("CONNECT to proxy", answer.statusCode);
  run.restart();
  // A proxy that refused the tunnel leaves nothing to speak TLS with.
  if (answer.statusCode != 200) {
    run.refused(answer.statusCode, std::move(answer.headers), proxy);
    co_return run.take();
  }

  const Checks checks = lookPast ? Checks::None : Checks::ChainOnly;
  failure = co_await conn->secure(tls, checks, probe.target.host);
  // ChainOnly leaves the name to this separate step, which runs only after the handshake has
  // succeeded.
  if (!failure && !lookPast) failure = conn->checkPeerName(probe.target.host, target);
  // A self-signed certificate inside the chain is read as the mark of an inspecting proxy. The
  // lookPast test keeps the recursion to one extra pass.
  if (failure && !conn->stopped() && !lookPast && failure->certificateVerdict == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN) {
    run.report().printDebugInfo("Looks like its an MITM proxy");
    run.save(debugstatus::error("SELF_SIGNED_CERT_IN_CHAIN", proxy));
    // The first connection is closed before the second pass opens its own, but stays in the live
    // set until this frame ends.
    conn->close(ProbeConnection::Closing::Done);
    ProbeTexts marked{texts.info + " (MITM)", texts.description + " (MITM)"};
    // probe is moved away here and must not be used afterwards. The deadline is the same, so the
    // second pass gets only the time that is left.
    auto again = co_await runConnectAndTls(std::move(marked), std::move(probe), deadline, true);
    // A stop during the second pass also discards the record of the first.
    if (!again) co_return std::nullopt;
    run.append(std::move(*again));
    co_return run.take();
  }
  const std::string get = "GET " + probe.path + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  if (!failure) failure = co_await conn->write(get);
  // Set once the GET is out. An end of the stream after that closes the run quietly, whereas
  // during the handshake or the write it is a failure to record.
  bool exchanged = false;
  std::string chunk;
  while (!failure) {
    exchanged = true;
    failure = co_await conn->readSome(chunk);
    // Each chunk is searched on its own, and the first status line found is the answer; end() then
    // replaces the failure that may have come with the same read.
    if (auto status = findStatusCode(chunk)) {
      run.answer(*status, parseRawHeaders(QvUtils::utf8Text(chunk)), proxy);
      failure = co_await conn->end();
      break;
    }
  }
  if (!failure || (exchanged && failure->ec == asio::error::eof)) co_return run.take();
  if (conn->stopped()) co_return std::nullopt;
  run.fail(*failure, proxy);
  co_return run.take();
}

asio::awaitable<DebugProbes::Outcome> DebugProbes::runRaw(ProbeTexts texts, TunnelProbe probe, ProbeDeadline deadline,
                                                          bool throughConnect) {
  ProbeRun run(report_, std::move(texts));
  if (failedBeforeStart(run, probe.target, deadline)) co_return run.take();
  const std::string target = hostPortText(probe.target);
  const std::string credentials = credentialsLine(probe.proxy.credentials);
  Open conn(*this, deadline);
  // A raw socket's idle limit counts from the connect on.
  conn->startIdleLimit();
  auto failure = co_await conn->connect(probe.proxy.endpoint.host, probe.proxy.endpoint.port);
  if (failure) {
    if (conn->stopped()) co_return std::nullopt;
    run.fail(*failure);
    co_return run.take();
  }
  run.report().printDebugInfo("Connected to proxy");
  // A bare socket connect has no HTTP status, so success is written as 200.
  ProxyStatus proxy = run.proxyStatus(throughConnect ? "socket connect to proxy" : "connect to proxy", 200);
  run.restart();
  const std::string first =
      throughConnect
          ? "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + credentials + "\r\n"
          : "GET http://" + target + probe.path + " HTTP/1.1\r\nHost: " + target + "\r\n" + credentials + "\r\n";
  const std::string get = "GET " + probe.path + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  failure = co_await conn->write(first);
  // With CONNECT the first 200 is the proxy's and only opens the tunnel; the next status is the
  // target's. Without it the tunnel counts as open from the start, so a 200 is at once the answer.
  bool tunnelOpen = !throughConnect;
  std::string chunk;
  while (!failure) {
    failure = co_await conn->readSome(chunk);
    auto status = findStatusCode(chunk);
    if (!status) continue;
    if (!tunnelOpen && *status == 200) {
      tunnelOpen = true;
      proxy = run.proxyStatus("CONNECT request to proxy", 200);
      run.restart();
      if (!failure) failure = co_await conn->write(get);
      continue;
    }
    auto headers = parseRawHeaders(QvUtils::utf8Text(chunk));
    // A 407 is recorded as an error "407" when CONNECT is used, but as an answer with statusCode
    // 407 for a direct write.
    if (*status == 200 || !throughConnect)
      run.answer(*status, std::move(headers), proxy);
    else
      run.refused(*status, std::move(headers), proxy);
    // What the peer sends after the answer is not read as another answer.
    failure = co_await conn->end();
    break;
  }
  // An end of the stream is not recorded as a failure, even when no status came.
  if (!failure || failure->ec == asio::error::eof) co_return run.take();
  if (conn->stopped()) co_return std::nullopt;
  run.fail(*failure);
  co_return run.take();
}

}  // namespace qv
