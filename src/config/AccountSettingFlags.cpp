/*
 * Keeps one ordered table pairing account settings with flags, built on the first call and shared
 * by reference with later callers.
 */
#include "config/AccountSettingFlags.hpp"

namespace qv {

const std::vector<std::pair<std::string, std::string>>& GS_PARAM_TO_FLAG() {
  static const std::vector<std::pair<std::string, std::string>> table{
      {"include_hosts", "--include-hosts"}, {"exclude_hosts", "--exclude-hosts"}, {"force_local", "--force-local"},
      {"force_proxy", "--force-proxy"},     {"proxy_host", "--proxy-host"},       {"proxy_port", "--proxy-port"},
  };
  return table;
}

}  // namespace qv
