/*
 * Sorts a failed request into one row of a fixed order and fills in the texts and codes that go
 * with it. It prints nothing and ends nothing; acting on the decision is left to the caller. A
 * status is looked at first, 403 before the rest, and the request's error counts when there is no
 * status. Fields a row does not set keep the struct's defaults.
 */
#include "session/PortsErrorTable.hpp"

#include "session/ServiceParams.hpp"

namespace qv {

namespace {

// A string comes back without quotes, anything else as compact JSON. Invalid UTF-8 is replaced,
// because dump would otherwise throw.
std::string text(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool certificateFailure(const std::shared_ptr<const BasicError>& error) {
  return error && isCertificateFailure(*error);
}

}  // namespace

PortsErrorDecision classifyPortsError(const PortsFailure& f, const PortsErrorTexts& t) {
  PortsErrorDecision d;
  // Gives the dashboard and the exit the same text; a row that needs a longer exit text overwrites
  // it afterwards.
  auto fatalAsState = [&d](PortsErrorRow row, std::string message, std::string genre, int code) {
    d.row = row;
    d.stateMessage = message;
    d.exitMessage = std::move(message);
    d.genre = std::move(genre);
    d.code = code;
  };
  if (f.status && *f.status == 403) {
    const auto message = memberOf(f.body, "quorvane_message");
    const auto deprecation = memberOf(f.body, "deprecation_message");
    // The flagged cases must be tested before the plain message, which would match them too. A
    // flag without a message does not count and falls through to the deprecation test.
    if (isTruthy(message) && isTruthy(memberOf(f.body, "is_invalid_key"))) {
      fatalAsState(PortsErrorRow::InvalidKey, text(message), "error", 3001);
      d.disableHelpSection = true;
    } else if (isTruthy(message) && isTruthy(memberOf(f.body, "no_repeaters_alloted"))) {
      fatalAsState(PortsErrorRow::NoRepeatersAllotted, text(message), "error", 4007);
    } else if (isTruthy(message)) {
      fatalAsState(PortsErrorRow::Refused, text(message), "error", 3001);
    } else if (isTruthy(deprecation)) {
      fatalAsState(PortsErrorRow::Deprecated, text(deprecation), "deprecation", 1006);
    } else {
      // No message is set here, so the caller has to test for this row before using the texts.
      d.row = PortsErrorRow::Unexplained;
      d.code = 4003;
    }
    return d;
  }
  if (f.status) {
    fatalAsState(PortsErrorRow::BadStatus,
                 "Could not connect to " + t.serviceHost + "!" + " Response Code : " + std::to_string(*f.status),
                 "error", 3002);
    return d;
  }
  if (certificateFailure(f.error)) {
    const std::string m4 = "Looks like you have SSL inspection enabled. You can either bypass *." + t.publicDomain +
                           " or disable SSL inspection entirely for Quorvane local to connect.";
    const std::string m4a =
        "\n Please contact your enterprise network administrator for more details. If the issue persists, please "
        "contact our support team.";
    const std::string m4b =
        "\n Alternatively, you can pass root CA certificates to binary using the flags --use-ca-certificate <.pem "
        "file> for win and --use-system-installed-ca for mac/linux";
    fatalAsState(PortsErrorRow::Certificate, m4, "error", 4004);
    d.exitMessage = m4 + m4a + m4b;
    d.stateErrorCode = 4004;
    return d;
  }
  fatalAsState(PortsErrorRow::Network,
               "Could not connect to " + t.serviceHost +
                   " due to Network issues. Please check your internet connection or if you are behind proxy please "
                   "use our proxy options. For more details " +
                   t.optionsDocsUrl,
               "error", 4005);
  d.stateErrorCode = 4005;
  return d;
}

}  // namespace qv
