#pragma once
// GET "/configure" (the settings form), POST "/configure" (a new
// configuration, as a command-line text, form fields or both, then the
// running session replaced by one with the new settings) and POST
// "/cli-command" (the command line that starts a client with the same
// settings, secrets included, for the dashboard's own page to copy).

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "config/AccessKey.hpp"
#include "config/CommandReconfiguration.hpp"
#include "dashboard/ConfigurePeers.hpp"
#include "dashboard/DashboardRoutes.hpp"
#include "dashboard/PacUpload.hpp"
#include "logging/QvLogger.hpp"
#include "netenv/QvProxySetup.hpp"
#include "records/AnalyticsTags.hpp"
#include "records/CommandConfigs.hpp"
#include "records/QvEnvironment.hpp"
#include "records/RepeaterConfig.hpp"
#include "records/RunIdentity.hpp"
#include "records/RunProgress.hpp"
#include "records/SessionFacts.hpp"
#include "records/Settings.hpp"
#include "records/TunnelSwitches.hpp"
#include "session/ConnectionStatus.hpp"
#include "session/KavrelHelpers.hpp"

namespace qv::dashboard {

// The records the routes read. A configure request changes the settings
// only through re-configuration: it builds them on a draft and commits the
// draft at once; of these records it writes only the analytics tag of who
// asked.
struct ConfigureRecords {
  const RunIdentity& identity;
  const TunnelSwitches& switches;
  AnalyticsTags& analytics;
  const SessionFacts& facts;
  const RunProgress& progress;
  const RepeaterConfig& repeaterConfig;
  const CommandLineProcessor& cmd;
  const QvEnvironment& env;
  const Settings& settings;
  // The access key: shown in its shown form, kept when a form leaves it
  // untouched.
  const AccessKey& key;
  // Read: a request while connecting waits, the answers carry it.
  const ConnectionStatus& status;
};

class ConfigureRoutes : public RouteGroup {
 public:
  ConfigureRoutes(ConfigureRecords records, QvLogger& log, CommandReconfiguration& reconfiguration,
                  DashboardEvents& events, ConfigurePeers peers);

  bool handle(const RouteRequest& request, RouteReply reply) override;

  // The answer of GET "/configure" for a subset; nothing for an unknown one.
  std::optional<nlohmann::ordered_json> form(const std::string& subset) const;

 private:
  struct Post;
  using PostPtr = std::shared_ptr<Post>;
  RouteAnswer commandLine(const RouteRequest& request) const;
  void configure(const nlohmann::json& body, RouteReply reply);
  // Steps that may answer with an error: the text, or nothing to go on.
  std::optional<std::string> applyCommandLine(const PostPtr& post);
  std::optional<std::string> applyFormSwitches(const PostPtr& post);
  std::optional<std::string> applyPacUpload(const PostPtr& post);
  std::optional<std::string> applyProxy(const PostPtr& post);
  std::optional<std::string> applyHosts(const PostPtr& post);
  std::optional<std::string> applyLogFile(const PostPtr& post);
  std::optional<std::string> applyFolder(const PostPtr& post);
  // Writes the uploaded PAC file and opens the log file: the checks that
  // change something, last.
  std::optional<std::string> keepFiles(const PostPtr& post);
  std::string uploadFailed(const PacUpload& upload);
  // An event sent before the request's settings are taken: the draft's
  // secrets masked too.
  void sendDraftEvent(const Post& post, std::string name, nlohmann::ordered_json data);
  // A proxy route being installed has settled.
  void routeSettled(const PostPtr& post);
  void reconnect(const PostPtr& post);

  ConfigureRecords r_;
  QvLogger& log_;
  CommandReconfiguration& reconfiguration_;
  DashboardEvents& events_;
  ConfigurePeers peers_;
  // Requests left unanswered while a session was connecting: held so that
  // the server's time-out answers them; the oldest go beyond a few.
  std::vector<RouteReply> parked_;
};

}  // namespace qv::dashboard
