#pragma once
// What the configure request calls in the rest of the worker: one small
// interface per component that answers it. `ConfigureRoutes` is built with
// all of them (`ConfigurePeers`), so a missing one does not compile.
//
//   ConfigureSession  the session's helpers: the stored form of a key taken
//                     at run time, the session replaced
//   ProxyRoutes       the outgoing proxy route (netenv) and its failure lines
//   OutputFile        the process's output: into a file, or back to the console
//   FolderServing     the folder server (forwarding)
//   ServiceEvents     the event service
//   HomeFolder        where an uploaded PAC file's folder is kept

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "config/AccessKey.hpp"
#include "netenv/QvProxySetup.hpp"
#include "records/CommandConfigs.hpp"
#include "session/KavrelHelpers.hpp"

namespace qv::dashboard {

class ConfigureSession {
 public:
  // A key taken at run time as the session stores it (with the local
  // identifier behind it), accepted. Stores nothing: the request's settings
  // carry it until they are taken.
  virtual AccessKey acceptedKey(const std::string& key) const = 0;
  // Replaces the running session; the failure comes with what the service said.
  virtual void reconnect(std::function<void()> success, KavrelHelpers::Failure failure) = 0;

 protected:
  ~ConfigureSession() = default;
};

class ProxyRoutes {
 public:
  // Installs the outgoing routing for a proxy record without ending the
  // process; a PAC file is asked for `checkHost`. Not called back for a
  // record it cannot install.
  virtual void setUpProxy(const ProxyRecord& record, const std::string& checkHost,
                          std::function<void(ProxySetupResult)> done) = 0;
  // Prints the catalogue lines of a PAC file that cannot be used (3012).
  virtual void printPacFailure(const std::string& path) = 0;

 protected:
  ~ProxyRoutes() = default;
};

class OutputFile {
 public:
  // All output into a file the user named (a line feed first); what failed,
  // or nothing.
  virtual std::error_code logIntoFile(const std::string& path) = 0;
  // All output back to the console.
  virtual void restoreConsoleOutput() = 0;

 protected:
  ~OutputFile() = default;
};

class FolderServing {
 public:
  // Stops the folder server, then `closed`.
  virtual void closeFolderServer(std::function<void()> closed) = 0;
  // Starts it on a folder; its port.
  virtual int serveFolder(const std::string& folder) = 0;

 protected:
  ~FolderServing() = default;
};

class ServiceEvents {
 public:
  // An event to the event service (the "binary_startup_fail" record).
  virtual void sendEvent(nlohmann::ordered_json event) = 0;

 protected:
  ~ServiceEvents() = default;
};

class HomeFolder {
 public:
  // The folder that keeps an uploaded PAC file's folder.
  virtual std::string homeDirectory() const = 0;

 protected:
  ~HomeFolder() = default;
};

// The user's home directory.
const HomeFolder& systemHomeFolder();

struct ConfigurePeers {
  ConfigureSession& session;
  ProxyRoutes& proxy;
  OutputFile& output;
  FolderServing& folders;
  ServiceEvents& serviceEvents;
  const HomeFolder& home;
};

}  // namespace qv::dashboard
