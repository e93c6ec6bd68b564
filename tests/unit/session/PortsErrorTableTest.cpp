// The decision table for refused and failed forks and allocation requests.

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "session/PortsErrorTable.hpp"

namespace qv {
namespace {

using nlohmann::ordered_json;

// Hands made-up failures to classifyPortsError and compares the decision it returns field by
// field. answer() builds a failure that has a status and a body, failed() one that has an error
// and no status, and TEXTS supplies the hosts and the link found in the expected messages. The
// first test runs a table of refusals, other statuses and transport errors. The second starts one
// step earlier, from certificate verdicts that ConnectionError::from turns into errors, so it
// checks that mapping as well.
const PortsErrorTexts TEXTS{"api.test", "svc.test", "https://web.test/local-testing#modifiers"};

// A nullptr passed as the body, as in the 200 case, becomes a JSON null and not a null pointer.
PortsFailure answer(int status, ordered_json body) { return {status, std::move(body), nullptr, {}}; }
// The status is absent, not 0, because no answer with a status is part of this failure; the body
// is JSON null.
PortsFailure failed(std::shared_ptr<const BasicError> error) { return {std::nullopt, nullptr, std::move(error), {}}; }

TEST(PortsErrorTable, FirstMatchingRowDecides) {
  struct Case {
    const char* name;
    PortsFailure failure;
    PortsErrorRow row;
    std::string genre;
    int code;
    std::string message;
    // Expected value of disableHelpSection, true only in the invalid key case.
    bool noHelp;
  };
  // Shared by two cases: a refused connection and an answer that cannot be parsed both read as a
  // network problem with code 4005.
  const std::string m5 =
      "Could not connect to api.test due to Network issues. Please check your internet connection or if you are "
      "behind proxy please use our proxy options. For more details https://web.test/local-testing#modifiers";
  // Several bodies match more than one row, which pins the order of the rows. The first one lists
  // no_repeaters_alloted before is_invalid_key and still gets the invalid key row, so the order of
  // the body's members does not matter. Flags count by their truth: 1 sets one, false does not.
  const std::vector<Case> cases{
      {"invalid key wins over the other flags",
       answer(403, {{"quorvane_message", "Bad key"}, {"no_repeaters_alloted", true}, {"is_invalid_key", true}}),
       PortsErrorRow::InvalidKey, "error", 3001, "Bad key", true},
      {"no repeaters", answer(403, {{"quorvane_message", "None left"}, {"no_repeaters_alloted", 1}}),
       PortsErrorRow::NoRepeatersAllotted, "error", 4007, "None left", false},
      {"a false flag is no flag", answer(403, {{"quorvane_message", "Refused"}, {"is_invalid_key", false}}),
       PortsErrorRow::Refused, "error", 3001, "Refused", false},
      {"a message wins over a deprecation",
       answer(403, {{"quorvane_message", "Refused"}, {"deprecation_message", "Old"}}), PortsErrorRow::Refused, "error",
       3001, "Refused", false},
      {"deprecation", answer(403, {{"deprecation_message", "Old"}}), PortsErrorRow::Deprecated, "deprecation", 1006,
       "Old", false},
      {"an empty message explains nothing", answer(403, {{"quorvane_message", ""}}), PortsErrorRow::Unexplained,
       "error", 4003, "", false},
      {"a 403 that is no record", answer(403, "denied"), PortsErrorRow::Unexplained, "error", 4003, "", false},
      {"another status", answer(500, {{"quorvane_message", "ignored"}}), PortsErrorRow::BadStatus, "error", 3002,
       "Could not connect to api.test! Response Code : 500", false},
      {"a 200 without a usable body", answer(200, nullptr), PortsErrorRow::BadStatus, "error", 3002,
       "Could not connect to api.test! Response Code : 200", false},
      {"refused connection", failed(std::make_shared<const ConnectionError>("connect ECONNREFUSED", "ECONNREFUSED")),
       PortsErrorRow::Network, "error", 4005, m5, false},
      {"an answer that is no JSON", failed(std::make_shared<const JSONParseError>("", ordered_json::object())),
       PortsErrorRow::Network, "error", 4005, m5, false},
  };
  for (const auto& c : cases) {
    auto d = classifyPortsError(c.failure, TEXTS);
    EXPECT_EQ(d.row, c.row) << c.name;
    // For this row only the row itself is compared; the 4003 and the empty text in such cases are
    // not checked here.
    if (c.row == PortsErrorRow::Unexplained) continue;
    EXPECT_EQ(d.genre, c.genre) << c.name;
    EXPECT_EQ(d.code, c.code) << c.name;
    EXPECT_EQ(d.exitMessage, c.message) << c.name;
    EXPECT_EQ(d.stateMessage, c.message) << c.name;
    EXPECT_EQ(d.disableHelpSection, c.noHelp) << c.name;
    // Only a network failure carries its code into the state in this table. A refusal with code
    // 3001, for example, leaves stateErrorCode empty.
    EXPECT_EQ(d.stateErrorCode, c.row == PortsErrorRow::Network ? std::optional<int>(4005) : std::nullopt) << c.name;
  }
}

TEST(PortsErrorTable, CertificateFailuresReadAsSslInspection) {
  const std::string state =
      "Looks like you have SSL inspection enabled. You can either bypass *.svc.test or disable SSL inspection "
      "entirely for Quorvane local to connect.";
  // Each failure as a request reports it: the certificate check's verdict.
  const std::pair<long, const char*> verdicts[] = {
      {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, "UNABLE_TO_VERIFY_LEAF_SIGNATURE"},
      {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, "SELF_SIGNED_CERT_IN_CHAIN"},
      {X509_V_ERR_HOSTNAME_MISMATCH, "ERR_TLS_CERT_ALTNAME_INVALID"},
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "DEPTH_ZERO_SELF_SIGNED_CERT"}};
  for (const auto& [verdict, code] : verdicts) {
    net::HttpFailure failure;
    failure.stage = net::FailStage::Handshake;
    failure.certificateError = verdict;
    auto error = ConnectionError::from(failure, {"api.test", "443", net::Scheme::Https, "https://api.test/"});
    // A wrong code here would make the checks below speak of another error, so the test stops.
    ASSERT_EQ(error.code(), code);
    // The error is moved from here on, so its code has to be read before this line.
    auto d = classifyPortsError(failed(std::make_shared<const ConnectionError>(std::move(error))), TEXTS);
    EXPECT_EQ(d.row, PortsErrorRow::Certificate) << code;
    EXPECT_EQ(d.code, 4004) << code;
    // Unlike a refusal, a certificate failure shows the same 4004 in the state as in the decision.
    EXPECT_EQ(d.stateErrorCode, 4004) << code;
    // The dashboard shows the first two sentences; the console gets the advice too.
    EXPECT_EQ(d.stateMessage, state) << code;
    EXPECT_EQ(d.exitMessage,
              state +
                  "\n Please contact your enterprise network administrator for more details. If the issue persists, "
                  "please contact our support team.\n Alternatively, you can pass root CA certificates to binary "
                  "using the flags --use-ca-certificate <.pem file> for win and --use-system-installed-ca for "
                  "mac/linux")
        << code;
  }
}

}  // namespace
}  // namespace qv
