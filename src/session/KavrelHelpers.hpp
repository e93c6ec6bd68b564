#pragma once
// The session helpers that the control interface and the dashboard share: a
// tunnel session started for a key that arrived at run time, a running
// session replaced, the forks ended, the connections closed, a key stored.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "config/AccessKey.hpp"
#include "records/RunIdentity.hpp"
#include "session/QvConnectionManager.hpp"

namespace qv {

class QvAppCompatibility;

// The records the helpers read and write.
struct KavrelRecords {
  const RunIdentity& identity;
  AccessKeyDoor& keys;
};

// What the helpers call above the session: one small interface per component.
class KavrelForks {
 public:
  // Ends every fork (SIGINT) and forgets them, so that a later allocation can
  // start forks again.
  virtual void killForks() = 0;

 protected:
  ~KavrelForks() = default;
};

class KavrelRunner {
 public:
  // Closes every local and repeater connection without telling the service,
  // then calls `done` (when given).
  virtual void disconnectConnections(std::function<void()> done) = 0;
  // Starts the poll that prints the connected message once a repeater
  // connection is open.
  virtual void startConnectedPoll() = 0;

 protected:
  ~KavrelRunner() = default;
};

// Why a session could not be started, as far as the service said.
struct SessionStartFailure {
  std::optional<int> status;
  nlohmann::ordered_json body;
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
};

class KavrelHelpers {
 public:
  using Success = std::function<void()>;
  // Given the failure only when the caller asked for it (pass-errors).
  using Failure = std::function<void(const std::optional<SessionStartFailure>& failure)>;

  static constexpr const char* kavrelURL = "http://localhost:45454/";
  static constexpr int kavrelPort = 45454;

  // The helpers work on the records, drive the session, ask the app rules
  // which suffix a key takes, end the forks and close the connections
  // through the runner.
  KavrelHelpers(KavrelRecords records, QvConnectionManager& session, const QvAppCompatibility& app, KavrelForks& forks,
                KavrelRunner& runner);

  // Starts a tunnel session: outside app mode the service is first asked for
  // the number of processes, then for the allocation. On success the
  // connection state becomes {status: true} and the connected-message poll
  // starts (identifier-only mode included) before `success`; on failure the
  // session's own failure handling runs first, then `failure`.
  void startBinaryWithProxyPort(Success success, Failure failure, bool passErrors = false);
  // Replaces the running session: the state says "connecting", the forks
  // end, the new session's first request goes out and the current
  // connections close, so that the new allocation finds an empty list.
  void reconnect(Success success, Failure failure, bool passErrors = false);
  void killAllBinaryForks();
  // Closes every local and repeater connection, then `done`.
  void killWSCurrentProcess(std::function<void()> done = {});
  // The dashboard connection state says connected.
  bool checkConnected() const;
  // Stores a key taken at run time: without surrounding blanks, under the app
  // identifier (while it is the local identifier) or else under the local
  // identifier; the key is then accepted.
  void setKey(const std::string& key);
  // The key `setKey` would store, without storing it.
  AccessKey acceptedKey(const std::string& key) const;
  // Whether the running session's credential is this key, as given or as
  // `setKey` would store it (with its identifier behind it).
  bool holdsKey(const std::string& key) const;

 private:
  AccessKey storedKey(const std::string& key) const;

  KavrelRecords r_;
  QvConnectionManager& session_;
  const QvAppCompatibility& app_;
  KavrelForks& forks_;
  KavrelRunner& runner_;
};

}  // namespace qv
