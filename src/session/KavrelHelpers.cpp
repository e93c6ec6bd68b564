/*
 * Drives the session for its callers: a start asks for the fork count and then the allocation, or
 * for the allocation alone in app mode, and both steps share one failure path. Replacing a session
 * is that same start, with the old forks and connections ended around it. Storing and comparing
 * keys go through one normalising step, so a key pasted with blanks around it still matches the
 * one in use.
 */
#include "session/KavrelHelpers.hpp"

#include "config/AppCompatibility.hpp"

namespace qv {

namespace {

// Without leading and trailing white space, as a pasted key often has.
std::string withoutSurroundingBlanks(const std::string& s) {
  const char* blanks = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace

KavrelHelpers::KavrelHelpers(KavrelRecords records, QvConnectionManager& session, const QvAppCompatibility& app,
                             KavrelForks& forks, KavrelRunner& runner)
    : r_(records), session_(session), app_(app), forks_(forks), runner_(runner) {}

void KavrelHelpers::startBinaryWithProxyPort(Success success, Failure failure, bool passErrors) {
  // The session's handler may schedule a retry and return, in which case `failure` is called
  // although the start is still being tried. Retries report to the session's own handler, so
  // `failure` is not called again, but `success` still can be.
  auto fail = [this, failure, passErrors](const PortsFailure& f) {
    session_.getPortsErrorCallBack(f);
    if (!failure) return;
    if (passErrors) {
      failure(SessionStartFailure{f.status, f.body, f.metadata});
    } else {
      failure(std::nullopt);
    }
  };
  auto allocate = [this, success, fail] {
    session_.getPortFromRails(
        [this, success] {
          runner_.startConnectedPoll();
          session_.connectionStatus().allocationApplied();
          if (success) success();
        },
        fail, session_.updateEntry());
  };
  if (r_.identity.isApp.value_or(false)) {
    allocate();
    return;
  }
  session_.getForksToRunFromRails(allocate, fail);
}

void KavrelHelpers::reconnect(Success success, Failure failure, bool passErrors) {
  session_.connectionStatus().reconnecting();
  // Must come before the new start, whose answer may launch forks that a later kill would end too.
  killAllBinaryForks();
  startBinaryWithProxyPort(std::move(success), std::move(failure), passErrors);
  // The answer comes later, from the loop: by then the list is empty.
  killWSCurrentProcess();
}

void KavrelHelpers::killAllBinaryForks() { forks_.killForks(); }

void KavrelHelpers::killWSCurrentProcess(std::function<void()> done) { runner_.disconnectConnections(std::move(done)); }

bool KavrelHelpers::checkConnected() const { return session_.connectionStatus().connected(); }

AccessKey KavrelHelpers::storedKey(const std::string& key) const {
  const std::string trimmed = withoutSurroundingBlanks(key);
  return app_.isAppIdentifier() ? app_.getConfigKeyForApp(trimmed) : app_.getConfigKeyForBinary(trimmed);
}

bool KavrelHelpers::holdsKey(const std::string& key) const {
  const std::string& held = r_.keys.accessKey().credential();
  return held == key || held == storedKey(key).credential();
}

void KavrelHelpers::setKey(const std::string& key) { r_.keys.setAccessKey(acceptedKey(key)); }

AccessKey KavrelHelpers::acceptedKey(const std::string& key) const { return storedKey(key).withAccepted(true); }

}  // namespace qv
