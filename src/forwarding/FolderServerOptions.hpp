#pragma once
// What the folder server of folder testing is configured with.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qv {

struct FolderServerOptions {
  // Where local forwarding sends requests for the folder host name.
  uint16_t port = 45692;
  // The loopback addresses "localhost" stands for; one that cannot be
  // bound is left out.
  std::vector<std::string> addresses{"127.0.0.1", "::1"};
  // The longest a connection may take to send a whole request (also while
  // it idles between requests), and to take one chunk of an answer.
  std::chrono::milliseconds requestTimeout{30000};
  std::chrono::milliseconds writeTimeout{60000};
  // A request body is read and dropped; a longer one ends the connection.
  size_t bodyLimit = 1u << 20;
  // Bytes of a file read (away from the loop) and sent at a time.
  size_t chunkSize = 64 * 1024;
  // The names requests may be addressed to besides the loopback ones: the
  // folder host name that tunnelled requests carry and the loopback alias
  // names. Others are refused, so that a web page whose own name was
  // re-pointed at this machine cannot read the folder.
  std::function<std::vector<std::string>()> hostNames = [] { return std::vector<std::string>{}; };
};

}  // namespace qv
