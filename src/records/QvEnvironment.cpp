/*
 * Fills the build environment from the settings and passes it on: loadEnv copies host and versions
 * into the run's records, and updateBaseUrl reads the host back from the repeater configuration,
 * so a later change there shows in the address.
 */
#include "records/QvEnvironment.hpp"

#include <cstdio>

#include "records/RepeaterConfig.hpp"
#include "records/RunIdentity.hpp"

namespace qv {

QvEnvironment::QvEnvironment(const Settings& settings) : quorvaneServer(settings.quorvaneServer) {
  enterprise.quorvaneServer = settings.enterpriseServer;
  // These two messages quote settings, so they are put together here and not in the header's
  // defaults.
  errors.AUTH_TOKEN_ALPHA_NUMERIC =
      "Auth Token must be alphanumeric characters only. Please fetch it from Local Testing section of settings "
      "page:  " +
      settings.accountSettingsUrl();
  errors.WMIC_NOT_PRESENT =
      "WMIC module not present. Please contact " + settings.supportAddress + " for further assistance.";
}

std::string QvEnvironment::versionText() const {
  char buf[32];
  // One fixed decimal keeps the zero of a whole version: 9.0 prints as "9.0".
  std::snprintf(buf, sizeof(buf), "%.1f", binaryVersion);
  return buf;
}

void QvEnvironment::loadEnv(RepeaterConfig& repeaterConfig, RunIdentity& run) const {
  repeaterConfig.qvHost = quorvaneServer;
  run.appVersion = binaryVersion;
  run.semanticBinaryVersion = semanticBinaryVersion;
}

std::string QvEnvironment::updateBaseUrl(const RepeaterConfig& repeaterConfig) const {
  return "https://" + repeaterConfig.qvHost + "/quorvane-local/";
}

}  // namespace qv
