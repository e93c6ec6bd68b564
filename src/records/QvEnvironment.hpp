/*
 * Holds the constants of one build together with the few values that depend on the settings. The
 * constructor fills in the hosts and the messages that quote a setting; the other members keep the
 * defaults written here. The const methods then format the version, copy host and versions into
 * the run's records and build the update address. The message tables are plain strings, some with
 * %s places that have to be filled before printing.
 */
#pragma once
// The build environment: service host, executable name, versions, port bounds
// and the message tables.

#include <string>

#include "records/Settings.hpp"

namespace qv {

// Named only, since the methods below take references; the source file includes the full
// definitions.
struct RunIdentity;
struct RepeaterConfig;

struct QvEnvironment {
  // Reads the settings only while constructing and keeps no reference to them, so a later change
  // of the settings does not reach this object.
  explicit QvEnvironment(const Settings& settings);

  std::string name = "prod";
  std::string quorvaneServer;
  std::string binaryName = "QuorvaneLocal";
  // A number and not text, so a minor version of two digits cannot be told apart: 8.10 equals 8.1
  // and prints as "8.1". The semantic version below is a separate value and not derived from this
  // one, so a new release has to change both.
  double binaryVersion = 8.9;
  std::string semanticBinaryVersion = "8.9.3";
  // Empty until the constructor copies the enterprise host from the settings.
  struct {
    std::string quorvaneServer;
  } enterprise;
  // The span of a 16-bit port number, with 0 included.
  struct {
    int min = 0;
    int max = 65535;
  } ports;

  // The version as printed everywhere: one decimal ("8.9").
  std::string versionText() const;

  // Sets the host in one record and the two versions in the other, and leaves their remaining
  // fields alone. updateBaseUrl takes its host from that record and not from this object, so it
  // depends on what was written there last.
  void loadEnv(RepeaterConfig& repeaterConfig, RunIdentity& run) const;
  std::string updateBaseUrl(const RepeaterConfig& repeaterConfig) const;

  // The two members without a text here quote settings and get theirs in the constructor. A new
  // message that quotes a setting needs the same treatment, or it stays empty.
  struct Errors {
    std::string KEY_REQUIRED = "Key is required to start local testing!";
    std::string AUTH_TOKEN_ALPHA_NUMERIC;
    std::string LOG_FILE_PATH_REQUIRED = "Please provide a path to a log file.";
    std::string LOGFILE_PATH_ERROR = "The path specified for --log-file doesn't exist. Please specify a valid path.";
    std::string LOGFILE_WRITE_ERROR =
        "The path specified for --log-file doesn't have write permission. Please specify a path with write "
        "permission.";
    std::string FOLDER_PATH_ERROR = "Please provide absolute path to folder";
    std::string INVALID_LOCAL_SERVER_HOSTS = "Invalid value for local server hosts.";
    std::string NO_PASSWORD_PROXY = "Please enter password for proxy.";
    std::string INVALID_PROXY_PORT = "Invalid value for --proxy-port param";
    std::string INVALID_LOCAL_PROXY_PORT = "Invalid value for --local-proxy-port param";
    std::string NO_PASSWORD_LOCAL_PROXY = "Please enter password for local proxy.";
    std::string WMIC_NOT_PRESENT;
    std::string ONLY_COMPAT_MODE =
        "--only enables compatibility mode, where --include-hosts and --exclude-hosts are not available";
    std::string ONLY_SUGGESTION = "Please consider using --include-hosts, which has been built to replace --only";
  } errors;

  struct Infos {
    std::string CUSTOM_LOCAL_IDENTIFIER = "Setting a custom local-identifier...";
    std::string APP_IDENTIFIER = "Setting default local-identifier for QuorvaneLocal application...";
    std::string LOCAL_IDENTIFIER = "The local-identifier for this tunnel is: ";
    std::string SANDBOX_RUNTIME_DETECTED = "Container runtime environment detected";
    std::string SANDBOX_ENABLE_FLAG_PASSED =
        "Container runtime environment not detected, but user passed override (--public-interface-services)";
    // The escape is a typographic apostrophe, which takes three bytes in UTF-8, so the string's
    // size is larger than the number of characters shown.
    std::string SANDBOX_DISABLE_FLAG_PASSED =
        "Override for container behaviour passed, services aren\u2019t attached to public interface";
    std::string SANDBOX_DISABLED_QUALIFY_MSG =
        "You will not be able to use the Local Console, or access Local features on Quorvane Pellam and App Pellam";
    std::string RUNNING_PUBLIC_INTERFACE = "Attaching services to public interface";
    // Both places are filled by position. The text is a run-time string, so the compiler cannot
    // check it against its arguments: a change in their number or order has to be made where the
    // message is formatted too.
    std::string PROTOCOL_SUPPLIED =
        "client-protocol supplied as %s, please make sure your webservers support communication using %s";
  } infos;

  struct Warnings {
    std::string PORT_CLASH_AVOIDED =
        "Detected instance of QuorvaneLocal Application, running in onlyGantrel mode to avoid port clash";
    std::string INVALID_REGEX = "Invalid expression supplied, cannot apply pattern: %s";
    std::string NOT_ALLOWED_REGEX = "Restricted expression supplied, cannot apply pattern: %s";
    std::string SUPPORTED_WILDCARDS = "The allowed wildcards are: '*', '+', '?', '.'";
    std::string MORE_DETAILS = "For more information, check out help section by passing --help, or contact support";
    std::string INCLUDE_WITH_FORCE_LOCAL =
        "With --force-local enabled, any URLs not whitelisted under --include-hosts will fail";
    std::string ONLY_IGNORED = "--force-local overrides --only and the parameter gets ignored";
    std::string SUGGEST_FIREWALL = "Please consider using --include-hosts and --exclude-hosts";
    std::string INVALID_PROTOCOL = "client-protocol supplied as \"%s\", which is not recognized";
    std::string PROTOCOL_FALLBACK = "Setting client-protocol as IPv4 (default)";
    // Takes three values in this order: the present limit, the wanted one and the reason. All are
    // %s, so with printf-style formatting the two numbers must be passed as text.
    std::string OPEN_FILE_LIMIT =
        "Could not raise the limit of open files from %s to %s (%s): tunnelled connections beyond it will fail";
  } warnings;
};

}  // namespace qv
