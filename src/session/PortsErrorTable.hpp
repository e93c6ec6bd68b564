#pragma once
// What a refused or failed request for forks or for the tunnel allocation
// means for the user: the first matching row of a fixed table decides the
// message, the dashboard connection state, the error code and the exit.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "logging/RequestErrors.hpp"

namespace qv {

// A request that did not give a usable answer: an HTTP status with its parsed
// body, or no status and the error the request failed with.
struct PortsFailure {
  std::optional<int> status;
  nlohmann::ordered_json body;
  std::shared_ptr<const BasicError> error;
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
};

enum class PortsErrorRow {
  InvalidKey = 1,           // 403 with a message and is_invalid_key
  NoRepeatersAllotted = 2,  // 403 with a message and no_repeaters_alloted
  Refused = 3,              // 403 with a message
  Deprecated = 4,           // 403 with a deprecation message
  Unexplained = 5,          // any other 403: back-off
  BadStatus = 6,            // any other status
  Certificate = 7,          // a certificate that does not verify
  Network = 8,              // anything else
};

struct PortsErrorDecision {
  PortsErrorRow row = PortsErrorRow::Network;
  // The dashboard connection state's message, and its error code (only for
  // the certificate and network failures).
  std::string stateMessage;
  std::optional<int> stateErrorCode;
  // The error's genre and code, for the event and the fatal exit.
  std::string genre = "error";
  int code = 0;
  // The fatal exit's message and whether it leaves out the error line and
  // help hint (the caller prints catalogue lines instead).
  std::string exitMessage;
  bool disableHelpSection = false;
};

// Texts the messages are built from (settings of the installation).
struct PortsErrorTexts {
  std::string serviceHost;
  std::string publicDomain;
  std::string optionsDocsUrl;  // documentation of the proxy options
};

PortsErrorDecision classifyPortsError(const PortsFailure& failure, const PortsErrorTexts& texts);

}  // namespace qv
