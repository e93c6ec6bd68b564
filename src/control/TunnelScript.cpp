/*
 * Builds the text of one commandLineTunnel call from a TunnelScriptFacts. The idle form carries
 * little more than the version, while the connected form adds the masked key, the folder or host
 * list, force-local and the user id. Texts that stand between quotes go through scriptQuoted().
 * The version and the user id are inserted bare, so the caller must supply them as valid script
 * values.
 */
#include "control/TunnelScript.hpp"

#include <cstdio>

namespace qv {

namespace {

// ",'App-appVersion:<installer>-binVersion:<version>', '<machine>'", or
// nothing outside app mode or without an installer version.
std::string appTail(const TunnelScriptFacts& f) {
  if (!f.app || !f.installerVersion) return {};
  return ",'App-appVersion:" + scriptQuoted(*f.installerVersion) + "-binVersion:" + f.version + "', '" +
         scriptQuoted(f.machineId.value_or("undefined")) + "'";
}

// 22 letters "x" in place of the key's first 20 characters; what follows
// them (a "-" and the local identifier) stays.
std::string maskedKey(const std::string& key) { return std::string(22, 'x') + (key.size() > 20 ? key.substr(20) : ""); }

}  // namespace

std::string scriptQuoted(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      // Byte 0x01 becomes \x01: four characters and the terminator, which fit the buffer.
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
      out += escaped;
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      // U+2028 and U+2029 end a line inside a script too.
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      // Skips the other two bytes of the three-byte sequence, which the escape has replaced.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string idleTunnelScript(const TunnelScriptFacts& f) {
  return "commandLineTunnel('', [], undefined, 'node', " + f.version + ", undefined" + appTail(f) + ");";
}

std::string connectedTunnelScript(const TunnelScriptFacts& f) {
  const std::string forceLocal = f.forceLocal ? "true" : "false";
  // The user id follows this tail, so two placeholders keep its position when there are no app
  // values.
  const std::string tail = f.app && f.installerVersion ? appTail(f) : ", undefined, undefined";
  std::string script = "commandLineTunnel('" + scriptQuoted(maskedKey(f.key)) + "', [";
  if (f.folderTesting) {
    script += "'" + scriptQuoted(f.folderPath) + "', 'http://" + scriptQuoted(f.accountName.value_or("undefined")) +
              "." + scriptQuoted(f.folderDomain) + "'], 1, 'node', " + f.version + " ," + forceLocal;
  } else {
    std::string hosts;
    for (const auto& h : f.localHosts) {
      if (!hosts.empty()) hosts += ",";
      hosts += "'" + scriptQuoted((h.ssl == "1" ? "https://" : "http://") + h.host + ":" + h.port) + "'";
    }
    script += hosts + "],0, 'node', " + f.version + ", " + forceLocal;
  }
  return script + tail + ", " + f.userId + " );";
}

}  // namespace qv
