#pragma once
// Where the tunnel and local forwarding meet, one interface each way.
//
// - `RepeaterLink`: what the pool hands to local forwarding for one repeater
//   id (its manager implements it): frames out on a ref, the room on the
//   connection, reading from it paused while the local side is full, and the
//   word that tunnelled connections ended. Local forwarding holds nothing
//   else of the tunnel.
// - `TunnelledStreams`: what local forwarding hands to the pool (the local
//   server implements it): every frame of a ref, the repeater's close of a
//   ref, a lost frame, a repeater id that is gone, room again, and the
//   questions the repeater's signals ask (is anything still running, a ref's
//   summary).
//
// Repeater ids key both sides' tables; a link is held weakly, since a
// manager may go (a retired one, the tunnel's disconnect) while local
// connections still run.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

namespace qv {

class RepeaterLink {
 public:
  // Frames go out now: the current connection is open.
  virtual bool isOpen() const = 0;
  // One frame on `ref`; dropped unless the connection is open.
  virtual void send(uint32_t ref, uint16_t code, std::span<const uint8_t> payload) = 0;
  // A CODE_DATA frame of the caller's bytes (valid during the call only):
  // straight into the transport's outgoing bytes when nothing waits before
  // it, else built as a frame of its own and queued. Dropped unless open.
  virtual void sendData(uint32_t ref, std::span<const uint8_t> chunk) = 0;

  // Room for a reader of a local socket: fewer than `highWater` bytes wait
  // for the repeater and a frame would go out without being queued as a
  // copy. Without a connection there is nothing to wait for.
  virtual bool hasRoom(size_t highWater) = 0;
  // Once the connection's queue is below `lowWater` again (or frames go out
  // directly again), `TunnelledStreams::roomAgain` hears of it, each time.
  virtual void watchRoom(size_t lowWater) = 0;

  // Reading from the repeater, held while the local sockets it feeds have
  // too much queued: false when there is no connection to pause. Paused
  // lasts while the connection that was paused does.
  virtual bool pauseReading() = 0;
  virtual bool readingPaused() const = 0;
  virtual void resumeReading() = 0;

  // Tunnelled connections of this repeater id ended (a retired connection
  // closes once none is left).
  virtual void streamsEnded() = 0;

  virtual std::weak_ptr<RepeaterLink> weakLink() = 0;

 protected:
  ~RepeaterLink() = default;
};

class TunnelledStreams {
 public:
  // A frame of a tunnelled connection: `frame` holds the whole frame
  // (payload from byte 6) and is valid during the call only; `link` is the
  // way back to the repeater.
  virtual void gotTerminalData(size_t repeaterId, uint32_t ref, std::span<const uint8_t> frame, RepeaterLink& link) = 0;
  // The repeater closed a tunnelled connection.
  virtual void closeRefFromRepeater(size_t repeaterId, uint32_t ref) = 0;
  // Frames of a ref could not reach the repeater while its connection stays
  // open (a failed post of the HTTP fallback): the tunnelled connection ends
  // with that error (`code`).
  virtual void refSendFailed(size_t repeaterId, uint32_t ref, const boost::system::error_code& code) = 0;
  // A manager stopped its ping service: the repeater id's tunnelled
  // connections end as if the repeater had closed each ref.
  virtual void dropRepeaterId(size_t repeaterId) = 0;
  // A connection's queue drained after `RepeaterLink::watchRoom`.
  virtual void roomAgain(size_t repeaterId) = 0;
  // Whether tunnelled connections of the repeater id are still live (or
  // their CONNECT is being answered).
  virtual bool hasTunnelledConnections(size_t repeaterId) const = 0;
  // The summary of a ref: its connection's current one, else the one kept
  // after the repeater closed it.
  virtual std::optional<nlohmann::ordered_json> socketSummary(size_t repeaterId, uint32_t ref) = 0;

 protected:
  ~TunnelledStreams() = default;
};

}  // namespace qv
