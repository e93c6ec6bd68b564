/*
 * Gives every outgoing connection a route chosen by a PAC script and falls back from one proxy to
 * the next. The opener built by pacStreamOpener() makes one PacAttempt per connection, has the
 * evaluator run the script, and turns the answer into entries with parsePacEntries(). The attempt
 * then dials one entry at a time: a failed dial leads back into tryNext() until a stream opens, a
 * proxy refuses, or the list ends. The attempt is kept alive by the callbacks that hold it, and
 * its `cancelled` flag is what the steps between two dials look at.
 */
#include "netenv/PacRoute.hpp"
#include "net/Text.hpp"

#include <boost/asio/post.hpp>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>

#include "net/JsonText.hpp"
#include "net/ProxyTunnel.hpp"
#include "netenv/PacEvaluator.hpp"
#include "netenv/PacResolver.hpp"

namespace qv {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Expects the kind in upper case, as parsePacEntries() builds it. The rfind() call is a prefix
// test, so SOCKS, SOCKS4 and SOCKS5 share 1080; any kind not listed gets 80.
std::string defaultPort(const std::string& kind) {
  if (kind == "HTTPS") return "443";
  if (kind.rfind("SOCKS", 0) == 0) return "1080";
  return "80";
}

// One connection's walk through the entries of its PAC answer.
struct PacAttempt : std::enable_shared_from_this<PacAttempt> {
  PacAttempt(asio::any_io_executor executor, net::StreamTarget t, bool tunnel, net::OpenHandler handler)
      : ex(executor), target(std::move(t)), tunnelAlways(tunnel), done(std::move(handler)) {}

  asio::any_io_executor ex;
  net::StreamTarget target;
  // Asks for a CONNECT tunnel through an HTTP proxy even when the target is plain http.
  bool tunnelAlways;
  net::OpenHandler done;
  std::vector<PacEntry> entries;
  // Index of the entry to dial next; equal to entries.size() once the list is used up.
  size_t next = 0;
  // Passes a cancel on to the dial in progress. Entries are dialled one after another, so one
  // signal serves them in turn.
  asio::cancellation_signal entryCancel;
  // Stays set once a cancel has arrived, because the signal reaches nothing while the script is
  // being evaluated or between two dials.
  bool cancelled = false;

  // Needs an attempt already owned by a shared_ptr, or weak_from_this() is empty. The slot holds a
  // weak pointer so that a caller's signal that lives on does not keep a finished attempt alive.
  void watch(asio::cancellation_slot slot) {
    if (!slot.is_connected()) return;
    slot.assign([weak = weak_from_this()](asio::cancellation_type) {
      if (auto self = weak.lock()) {
        self->cancelled = true;
        self->entryCancel.emit(asio::cancellation_type::all);
      }
    });
  }

  // Ends the attempt: `done` is moved out, so nothing may report a result after this. Posting
  // keeps the handler from running inside the call that started the connection.
  void fail(error_code ec, std::string text) {
    asio::post(ex, [done = std::move(done), ec,
                    s = net::OpenedStream(asio::ip::tcp::socket(ex), false, {}, std::move(text))]() mutable {
      done(ec, std::move(s));
    });
  }

  void tryNext() {
    if (cancelled) return fail(asio::error::operation_aborted, {});
    if (next == entries.size()) {
      nlohmann::json tried = nlohmann::json::array();
      for (const auto& e : entries) tried.push_back(e.text);
      return fail(net::ProxyErrc::noProxyConnected,
                  "Failed to establish a socket connection to proxies: " + net::jsonText(tried));
    }
    // The index moves on before the dial starts, so a failure that comes back to tryNext() finds
    // the following entry and not the same one again.
    const PacEntry& entry = entries[next++];
    auto self = shared_from_this();
    net::OpenHandler onOpened = [self](error_code ec, net::OpenedStream stream) {
      // A dial can succeed just as the cancel arrives. The stream is then treated as aborted, and
      // with no proxy status the next tryNext() sees the flag and ends the attempt.
      if (!ec && self->cancelled) ec = asio::error::operation_aborted;
      // A proxy that answered was reached: its refusal is the outcome, as a
      // plain request through it gets its answer.
      if (ec && stream.proxyStatus == 0) return self->tryNext();
      self->done(ec, std::move(stream));
    };
    auto slot = entryCancel.slot();
    if (entry.kind == "DIRECT") return net::directStreamOpener()(ex, target, slot, std::move(onOpened));
    if (entry.kind == "PROXY" || entry.kind == "HTTP") {
      net::ProxyServer proxy{entry.host, entry.port, std::nullopt};
      if (tunnelAlways || target.scheme == net::Scheme::Https) {
        return net::openProxyTunnel(ex, proxy, target.host, target.port, slot, std::move(onOpened));
      }
      return net::openForwardProxy(ex, proxy, target, slot, std::move(onOpened));
    }
    if (entry.kind == "SOCKS" || entry.kind == "SOCKS5" || entry.kind == "SOCKS4") {
      // A plain SOCKS entry is spoken to as version 5; only SOCKS4 selects version 4.
      net::SocksServer proxy{entry.host, entry.port, entry.kind == "SOCKS4" ? 4 : 5};
      return net::openSocksTunnel(ex, proxy, target.host, target.port, slot, std::move(onOpened));
    }
    // HTTPS proxies and unknown kinds: on to the next entry.
    asio::post(ex, [self] { self->tryNext(); });
  }
};

}  // namespace

// For example "proxy p1:8080; SOCKS s" gives kind PROXY, host p1, port 8080, then kind SOCKS, host
// s, port 1080. Words after the address are dropped.
std::vector<PacEntry> parsePacEntries(std::string_view answer) {
  std::vector<PacEntry> entries;
  size_t pos = 0;
  while (pos <= answer.size()) {
    size_t semi = answer.find(';', pos);
    auto text = text::trim(answer.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    // After the last piece the position goes one past the size, which ends the loop. A trailing
    // ";" leaves it equal to the size, giving one more empty piece that is skipped.
    pos = semi == std::string_view::npos ? answer.size() + 1 : semi + 1;
    if (text.empty()) continue;
    PacEntry entry;
    entry.text = std::string(text);
    auto gap = text.find_first_of(" \t");
    for (char c : text.substr(0, gap)) entry.kind += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string_view where = gap == std::string_view::npos ? std::string_view() : text::trim(text.substr(gap));
    where = where.substr(0, where.find_first_of(" \t"));
    // Brackets protect the colons of an IPv6 address: "[::1]:3128" gives host "::1" and port
    // "3128".
    if (!where.empty() && where.front() == '[') {
      auto close = where.find(']');
      entry.host = std::string(where.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      if (close != std::string_view::npos && close + 1 < where.size() && where[close + 1] == ':') {
        entry.port = std::string(where.substr(close + 2));
      }
    } else {
      auto colon = where.find(':');
      entry.host = std::string(where.substr(0, colon));
      if (colon != std::string_view::npos) entry.port = std::string(where.substr(colon + 1));
    }
    // Covers both "p1" and "p1:", whose port text is empty.
    if (entry.port.empty()) entry.port = defaultPort(entry.kind);
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) entries.push_back(PacEntry{"DIRECT", "DIRECT", "", ""});
  return entries;
}

net::StreamOpener pacStreamOpener(PacEvaluator& evaluator, std::string pacPath, bool tunnelAlways) {
  return [&evaluator, pacPath = std::move(pacPath), tunnelAlways](asio::any_io_executor ex,
                                                                  const net::StreamTarget& target,
                                                                  asio::cancellation_slot slot, net::OpenHandler done) {
    auto attempt = std::make_shared<PacAttempt>(ex, target, tunnelAlways, std::move(done));
    attempt->watch(slot);
    // Read for every connection, so a changed file counts from the next one on.
    std::ifstream in(pacPath, std::ios::binary);
    // The extra parentheses around the first iterator keep this a variable; without them it would
    // declare a function.
    std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad())
      return attempt->fail(net::ProxyErrc::pacFailed, "Unable to read the PAC file " + pacPath);
    // A cancel does not stop the evaluation itself; it is noticed when the result comes back,
    // before any entry is dialled.
    evaluator.findProxyForURL(std::move(script), target.url, target.host, [attempt](PacResult result) {
      if (attempt->cancelled) return attempt->fail(asio::error::operation_aborted, {});
      if (result.error) {
        return attempt->fail(net::ProxyErrc::pacFailed, PacTexts::errorForHost(attempt->target.host, *result.error));
      }
      attempt->entries = parsePacEntries(result.answer);
      attempt->tryNext();
    });
  };
}

}  // namespace qv
