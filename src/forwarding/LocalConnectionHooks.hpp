#pragma once
// What a local connection calls on the component that owns it (the local
// server): the dashboard, the log collection and the counters hear of it;
// it borrows the buffers all connections share; the back-pressure towards
// its repeater connection and the "Connection: close" record are kept across
// connections; and it says when it is no longer live.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "forwarding/SocketSummary.hpp"
#include "net/BufferPool.hpp"
#include "records/CommandConfigs.hpp"

namespace qv {

class QvLocalConnection;
class RepeaterLink;

class LocalConnectionHooks {
 public:
  // The dashboard's network log; building a message is skipped without one.
  virtual bool dashboardWanted() const = 0;
  virtual void sendKavrel(const nlohmann::ordered_json& message) = 0;
  // A record for the log collection ("analytics_log").
  virtual void postLog(nlohmann::ordered_json record, const std::string& kind) = 0;
  // A debug line of local forwarding (" via " the proxy when through one),
  // and the request-parsing log of a chunk from the local side.
  virtual void logLine(const std::string& text, const std::optional<ProxyRecord>& proxy, bool throughProxy) = 0;
  virtual void logResponse(std::span<const uint8_t> chunk, const std::string& key, uint32_t ref, size_t repeaterId) = 0;

  // The close: the counters of closed connections.
  virtual void countClose(const SocketSummary& summary, bool success) = 0;
  // The socket is gone: the connection is no longer live.
  virtual void finished(QvLocalConnection& connection) = 0;

  // Write queues, and the one large buffer every read goes into.
  virtual net::BufferPool& writeBuffers() = 0;
  virtual uint8_t* readBuffer(size_t bytes) = 0;

  // Back-pressure: whether `reader` must wait before it reads more (then it
  // is resumed once the connection behind `link` has drained), and the bytes
  // queued for local sockets fed by a repeater id.
  virtual bool holdReading(QvLocalConnection& reader, RepeaterLink& link) = 0;
  virtual void adjustQueued(size_t repeaterId, std::ptrdiff_t delta) = 0;

  // The "Connection: close" record of a dialled host:port.
  virtual bool perfWarned(const std::string& key) const = 0;
  virtual void perfChecked(const std::string& key, bool found) = 0;

 protected:
  ~LocalConnectionHooks() = default;
};

}  // namespace qv
