/*
 * Describes how a local connection ended and writes it as JSON. The makers of SystemSocketError
 * keep the raw error code next to the fields of the step that failed; code() turns it into a
 * symbolic name only when toJson asks. classifyClose picks the error a close records and whether
 * it counts as resolved, SocketSummary::toJson nests that error among the connection's figures,
 * and summaryText makes the text. Keys come out in the order they are added, so the order of
 * statements is part of the output.
 */
#include "forwarding/SocketSummary.hpp"

#include <boost/asio/error.hpp>

#include "net/ConnectErrors.hpp"

namespace qv {

namespace {

namespace asio = boost::asio;

// A failed look-up that is not a passing failure of the resolver: the name
// is not known, or has no address of the family asked for.
bool nameNotFound(const boost::system::error_code& ec) {
  // These are the two codes that code() names EAI_AGAIN and EAI_FAIL; whatever is true here is
  // written as ENOTFOUND there, so the two lists must change together.
  return ec != asio::error::host_not_found_try_again && ec != asio::error::no_recovery;
}

}  // namespace

SystemSocketError SystemSocketError::connectFailed(boost::system::error_code ec, std::string address, uint16_t port) {
  SystemSocketError e;
  e.kind = Kind::Connect;
  e.ec = ec;
  e.syscall = "connect";
  e.address = std::move(address);
  e.port = port;
  return e;
}

SystemSocketError SystemSocketError::lookupFailed(boost::system::error_code ec, const std::string& host,
                                                  uint16_t port) {
  SystemSocketError e;
  e.kind = Kind::Lookup;
  e.ec = ec;
  e.syscall = "getaddrinfo";
  // A lookup writes the same name under both keys, and leaves address unset so that its key is
  // omitted.
  e.hostname = host;
  e.host = host;
  e.port = port;
  return e;
}

SystemSocketError SystemSocketError::onStream(boost::system::error_code ec, std::string syscall) {
  SystemSocketError e;
  e.kind = Kind::Stream;
  e.ec = ec;
  e.syscall = std::move(syscall);
  return e;
}

SystemSocketError SystemSocketError::streamDestroyed() {
  SystemSocketError e;
  e.kind = Kind::Destroyed;
  // Marks the record as failed for anyone reading ec; the JSON never shows it, since code()
  // answers for this kind without looking at ec.
  e.ec = asio::error::bad_descriptor;
  return e;
}

std::string SystemSocketError::code() const {
  switch (kind) {
    case Kind::Lookup:
      if (ec == asio::error::host_not_found_try_again) return "EAI_AGAIN";
      if (ec == asio::error::no_recovery) return "EAI_FAIL";
      return "ENOTFOUND";
    case Kind::Destroyed:
      return "ERR_STREAM_DESTROYED";
    case Kind::Connect:
    case Kind::Stream:
      break;
  }
  // When errorCodeName has no name for the code, the error's message text stands in for it.
  std::string name = net::errorCodeName(ec);
  return name.empty() ? ec.message() : name;
}

// Other connect errors, such as a timeout, give false, and so does a lookup that ended in
// EAI_AGAIN or EAI_FAIL.
bool SystemSocketError::refusedOrNotFound() const {
  switch (kind) {
    case Kind::Connect:
      return ec == asio::error::connection_refused;
    case Kind::Lookup:
      return nameNotFound(ec);
    case Kind::Stream:
    case Kind::Destroyed:
      return false;
  }
  return false;
}

// Compares causes and not code texts, because SERVER_CLOSED_SOCKET and SOCKET_END_WRITE_ERROR both
// carry the code "SOCKET_END".
bool SocketSummaryError::is(const SocketErrorRecord& r) const {
  return kind == Kind::Reason && reason.cause == r.cause;
}

nlohmann::ordered_json SocketSummaryError::toJson() const {
  switch (kind) {
    case Kind::None:
      return "";
    case Kind::Reason: {
      nlohmann::ordered_json j;
      j["code"] = reason.code;
      // A JSON string cannot be made from a null pointer, so the key appears only for reasons that
      // have a meta.
      if (reason.meta) j["meta"] = reason.meta;
      return j;
    }
    case Kind::System: {
      nlohmann::ordered_json j = nlohmann::ordered_json::object();
      // Kind::System goes with a filled systemError: of(SystemSocketError) sets both together, and
      // a record built by hand must do the same.
      const SystemSocketError& system = *systemError;
      const std::string code = system.code();
      const bool codeOnly = system.kind == SystemSocketError::Kind::Destroyed;
      if (!codeOnly) j["errno"] = code;
      j["code"] = code;
      if (codeOnly) return j;
      j["syscall"] = system.syscall;
      if (system.hostname) j["hostname"] = *system.hostname;
      if (system.host) j["host"] = *system.host;
      if (system.address) j["address"] = *system.address;
      if (system.port) j["port"] = *system.port;
      return j;
    }
    case Kind::ProxyRefused: {
      nlohmann::ordered_json j;
      j["code"] = "PROXY_REFUSED";
      if (proxyStatus > 0) j["statusCode"] = proxyStatus;
      return j;
    }
  }
  return "";
}

nlohmann::ordered_json SocketSummary::toJson() const {
  // Built once per connection, at its close: the keys are distinct and in
  // order, so they are appended to a list sized for all of them.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto& object = j.get_ref<nlohmann::ordered_json::object_t&>();
  using List = nlohmann::ordered_json::object_t::Container;
  // The ordered map is itself a vector of pairs. Appending through that base skips the search for
  // an existing key, so nothing but the calls below keeps the keys distinct.
  List& keys = object;
  // Enough for every call below: the two proxy lines exclude each other, so at most twelve keys
  // are added.
  keys.reserve(13);
  auto add = [&keys](const char* key, nlohmann::ordered_json value) { keys.emplace_back(key, std::move(value)); };
  if (proxy) add("proxy", {{"host", proxy->first}, {"port", proxy->second}});
  add("error", error.toJson());
  // Without the test on proxy, a proxied NTLM connection would get the "proxy" key twice.
  if (ntlm && !proxy) add("proxy", {{"host", "NTLM"}, {"port", ""}});
  add("refId", refId);
  add("host", host);
  add("port", port);
  add("createdAt", createdAt);
  add("aliveTime", aliveTime);
  add("connectTime", connectTime);
  add("remoteAddress", remoteAddress);
  add("bandwidth", {{"upstream", upstream}, {"downstream", downstream}});
  add("isPublic", false);
  // Null until the close sets it, so a summary asked for earlier has no such key.
  if (connectionStatus) add("connectionStatus", connectionStatus);
  return j;
}

// A close that was asked for outranks what went wrong before: with BinaryExit, a refused connect
// in current is replaced by BINARY_EXIT and counts as resolved.
CloseClassification classifyClose(CloseReason reason, const SocketSummaryError& current) {
  switch (reason) {
    case CloseReason::CodeClose:
      return {SocketSummaryError::of(SOCKET_ERROR::CODE_CLOSE), true};
    case CloseReason::BinaryExit:
      return {SocketSummaryError::of(SOCKET_ERROR::BINARY_EXIT), true};
    case CloseReason::None:
      break;
  }
  // Since is() goes by cause, a SOCKET_END_WRITE_ERROR is not resolved, although its code reads
  // the same as that of a server's normal end.
  const bool benign =
      current.isNone() || current.is(SOCKET_ERROR::INACTIVITY) || current.is(SOCKET_ERROR::SERVER_CLOSED_SOCKET);
  return {current, benign};
}

std::string summaryText(const nlohmann::ordered_json& summary) {
  // Host names come from the remote side and need not be valid UTF-8.
  return summary.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qv
