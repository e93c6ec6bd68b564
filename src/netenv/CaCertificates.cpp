/*
 * Collects CA certificates as separate PEM strings and words the message for a failed certificate
 * check. Each bundle that can be opened is read whole and split by splitCa, and the results are
 * joined in path order with duplicates kept. Text that has content but lacks a certificate marker
 * throws, which also ends the collection over several files.
 */
#include "netenv/CaCertificates.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "logging/QvLogger.hpp"
#include "records/Context.hpp"

namespace qv {

std::vector<std::string> splitCa(const std::optional<std::string>& text, QvLogger& log) {
  if (!text) {
    log.debug("Could not collect the certificate chain info");
    return {};
  }
  // Only tells blank text from the rest; blank text gives an empty list rather than the exception
  // below.
  auto b = text->find_first_not_of(" \t\r\n");
  if (b == std::string::npos) {
    log.debug("Certificate chain is empty");
    return {};
  }
  if (text->find("-BEGIN CERTIFICATE-") == std::string::npos || text->find("-END CERTIFICATE-") == std::string::npos)
    throw std::runtime_error("File does not contain 'BEGIN CERTIFICATE' or 'END CERTIFICATE'");

  std::vector<std::string> certificates;
  std::string current;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // getline leaves the carriage return of CRLF files, so it is dropped here and the stored lines
    // are joined by a bare newline.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (!current.empty()) current += '\n';
    current += line;
    // An end marker completes an entry. Lines ahead of a begin marker stay with the certificate
    // that follows, and lines after the last end marker are dropped.
    if (line.find("-END CERTIFICATE-") != std::string::npos) {
      certificates.push_back(std::move(current));
      current.clear();
    }
  }
  return certificates;
}

std::vector<std::string> readSystemCaBundles(Context& ctx, const std::vector<std::string>& paths) {
  ctx.log.verbose("Adding Root Certificates to Local Binary");
  std::vector<std::string> all;
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    // A path that cannot be opened is skipped, so the list may name files that exist only on some
    // systems.
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    for (auto& cert : splitCa(text.str(), ctx.log)) all.push_back(std::move(cert));
  }
  return all;
}

std::string certificateFailureMessage(const Settings& settings, bool withAdvice) {
  std::string message = "Looks like you have SSL inspection enabled. You can either bypass *." +
                        settings.serviceDomain + " or disable SSL inspection entirely for Quorvane local to connect.";
  if (withAdvice) {
    message +=
        "\n Please contact your enterprise network administrator for more details. If the issue persists, please "
        "contact our support team."
        "\n Alternatively, you can pass root CA certificates to binary using the flags --use-ca-certificate <.pem "
        "file> for win and --use-system-installed-ca for mac/linux";
  }
  return message;
}

}  // namespace qv
