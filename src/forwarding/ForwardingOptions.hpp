#pragma once
// What local forwarding reads of the process's settings and records. Most
// of it changes while the process runs: the arguments are read after the
// Worker has built its parts, and the tunnel allocation, the account and a
// dashboard configuration change them again. So each such value is read
// through a function at the moment it is used, never copied; the Worker
// binds the functions to the records. A value left unset is the program's
// default.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "forwarding/HostFilter.hpp"
#include "netenv/NtlmAuth.hpp"
#include "records/CommandConfigs.hpp"

namespace qv {

// What one local connection reads.
struct LocalConnectionOptions {
  // "--connect-timeout" as given; nothing for the default of 50 s.
  std::function<std::optional<std::string>()> connectTimeout = [] { return std::optional<std::string>(); };
  // The address family (4 or 6) of the first connect attempt, and of the
  // second one after a refusal ("--client-protocol").
  std::function<int()> preferredFamily = [] { return 4; };
  std::function<int()> fallbackFamily = [] { return 6; };
  // The socket time-out in seconds (`SOCKET_TIMEOUT`; the allocation sets it).
  std::function<int()> socketTimeout = [] { return 80; };
};

// Folder testing: the folder host name the allocation gave, and the port of
// the folder server that stands for it.
struct FolderRoute {
  std::string host;
  int port = 0;
};

// What the local server reads.
struct LocalServerOptions {
  LocalConnectionOptions connection;

  // The proxy for local targets ("--proxy-host", or the local proxy in its
  // place), and whether a PAC file ("use-pac-config") or "--force-proxy"
  // decides the route.
  std::function<const std::optional<ProxyRecord>&()> proxy = []() -> const std::optional<ProxyRecord>& {
    static const std::optional<ProxyRecord> none;
    return none;
  };
  std::function<bool()> usePacFile = [] { return false; };
  std::function<bool()> forceProxy = [] { return false; };
  // NTLM credentials for local servers, while they are configured.
  std::function<std::optional<ntlm::Credentials>()> ntlmCredentials = [] { return std::optional<ntlm::Credentials>(); };
  // Ports where TLS is expected (`SSL_ALLOWED_PORTS`, "--https-ports").
  std::function<const std::vector<std::string>&()> sslAllowedPorts = []() -> const std::vector<std::string>& {
    static const std::vector<std::string> defaults{"443"};
    return defaults;
  };
  // While folder testing is on.
  std::function<std::optional<FolderRoute>()> folderRoute = [] { return std::optional<FolderRoute>(); };
  // The host names that stand for this machine (compared in lower case).
  std::vector<std::string> loopbackAliasHosts;
  // The include and exclude lists of the host filters.
  std::function<HostFilterLists()> hostFilters = [] { return HostFilterLists::none(); };
  // How much of a chunk the request-parsing log shows (`MAX_PARSE_LENGTH`).
  std::function<int()> maxParseLength = [] { return 8192; };
  // The client's version, as the CONNECT request's User-Agent names it.
  std::function<std::string()> version = [] { return std::string(); };
  // In a fork, its index: every debug line of local forwarding starts with it.
  std::function<std::optional<std::string>()> forkIndex = [] { return std::optional<std::string>(); };
};

}  // namespace qv
