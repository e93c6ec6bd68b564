/*
 * Builds and reads the messages that authenticate a connection by NTLM. generateNTLMType1Packet
 * makes the first request; the server's answer goes to parseValidType2Response, which collects the
 * challenge headers, decodes the challenge and returns the second request; validateType3Response
 * then judges the answer to that one. Underneath, message builders write little-endian fields into
 * a fixed header and append the payloads at the offsets announced there, so offsets and append
 * order must change together. The password enters only as LM and NT hashes, which key the DES
 * encryption of the challenge. Nothing is kept between calls, so the caller carries the connection
 * and the credentials from step to step.
 */
#include "netenv/NtlmAuth.hpp"

#include <nettle/des.h>
#include <nettle/md4.h>
#include <nettle/md5.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "logging/QvLogger.hpp"
#include "records/CommandConfigs.hpp"

namespace qv::ntlm {

namespace {

// The terminating zero belongs to the eight signature bytes, which the message builders copy
// whole.
constexpr char SIGNATURE[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};
// Product 5.1, build 2600, NTLM revision 15.
constexpr uint8_t VERSION[8] = {5, 1, 0x28, 0x0A, 0, 0, 0, 15};
constexpr uint8_t LM_MAGIC[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};

// Writes the low 16 bits, low byte first: 0x0102 becomes 02 01. The buffer must already reach past
// `at + 1`, since indexing neither grows nor checks it.
void putU16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}
void putU32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
}
// The readers do no bounds check; parseType2Message compares the message size with the field
// positions before it calls them.
uint16_t getU16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t getU32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}
// A security-buffer field: length, maximum length (the same) and offset.
void putField(Bytes& b, size_t at, size_t length, size_t offset) {
  putU16(b, at, static_cast<uint32_t>(length));
  putU16(b, at + 2, static_cast<uint32_t>(length));
  putU32(b, at + 4, static_cast<uint32_t>(offset));
}

// Upper case as a script runtime's toUpperCase gives it for the alphabets a
// Windows domain or password is likely written in; other characters stay.
std::u16string upper(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    // The gaps are deliberate: 0xF7 is the division sign and has no case, and final sigma 0x3C2
    // would land on the unassigned 0x3A2, so it gets its own branch below.
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) ||
        (c >= 0x430 && c <= 0x44F)) {
      out += static_cast<char16_t>(c - 0x20);
    } else if (c == 0xDF) {
      // The one case where the text grows, so a result can be longer than its input.
      out += u"SS";
    } else if (c == 0xFF) {
      out += static_cast<char16_t>(0x178);
    } else if (c == 0xB5) {
      out += static_cast<char16_t>(0x39C);
    } else if (c == 0x3C2) {
      out += static_cast<char16_t>(0x3A3);
    } else if (c >= 0x450 && c <= 0x45F) {
      // This Cyrillic row lies 0x50 above its capitals, not 0x20: 0x451 becomes 0x401.
      out += static_cast<char16_t>(c - 0x50);
    } else {
      out += c;
    }
  }
  return out;
}

// One byte per character: the low 8 bits of each code unit.
Bytes oneBytePerChar(std::u16string_view text) {
  Bytes out;
  out.reserve(text.size());
  // Lossless up to 0xFF; above that the high byte is dropped, so 0x0416 becomes 0x16.
  for (char16_t c : text) out.push_back(static_cast<uint8_t>(c & 0xFF));
  return out;
}
// Meant for the output of escape, which is pure ASCII, so bytes and characters coincide.
Bytes oneBytePerChar(std::string_view ascii) { return Bytes(ascii.begin(), ascii.end()); }

Bytes utf16le(std::u16string_view text) {
  Bytes out;
  out.reserve(text.size() * 2);
  // Works on code units, so a surrogate pair simply becomes four bytes, low byte first within each
  // unit.
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

// Seven key bytes spread over eight, a zero bit after every seven bits.
std::array<uint8_t, 8> desKey(const uint8_t* k) {
  // Each output byte takes the bits its predecessor left over, then fills up from the next input
  // byte; the mask clears the lowest bit, which DES reserves for parity. Key bytes FF 00 00 00 00
  // 00 00 give FE 80 00 00 00 00 00 00: seven ones, then the eighth at the top of the second byte.
  return {static_cast<uint8_t>(k[0] & 0xFE),
          static_cast<uint8_t>(((k[0] << 7) | (k[1] >> 1)) & 0xFE),
          static_cast<uint8_t>(((k[1] << 6) | (k[2] >> 2)) & 0xFE),
          static_cast<uint8_t>(((k[2] << 5) | (k[3] >> 3)) & 0xFE),
          static_cast<uint8_t>(((k[3] << 4) | (k[4] >> 4)) & 0xFE),
          static_cast<uint8_t>(((k[4] << 3) | (k[5] >> 5)) & 0xFE),
          static_cast<uint8_t>(((k[5] << 2) | (k[6] >> 6)) & 0xFE),
          static_cast<uint8_t>((k[6] << 1) & 0xFE)};
}

// Encrypts a single block. The caller must provide seven readable key bytes, eight input bytes and
// eight writable output bytes, as only bare pointers arrive here.
void desEncrypt(const uint8_t* key7, const uint8_t* block8, uint8_t* out8) {
  auto key = desKey(key7);
  des_ctx ctx;
  // Weak keys (a zero-padded hash gives one) are fine here; parity is ignored.
  des_set_key(&ctx, key.data());
  des_encrypt(&ctx, DES_BLOCK_SIZE, out8, block8);
}

Bytes md5(const Bytes& data) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, data.size(), data.data());
  Bytes out(MD5_DIGEST_SIZE);
  md5_digest(&ctx, out.size(), out.data());
  return out;
}

void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// The result points into the caller's text and lives no longer than it; credentialsFrom copies it
// into a string at once.
std::string_view trimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void verbose(QvLogger* log, const char* text) {
  if (log) log->verbose(text);
}

}  // namespace

Credentials credentialsFrom(const CommandConfigs& c) {
  // A missing setting and one of blanks alone both end up as an empty string. The password is
  // trimmed too, so blanks at its ends never reach the hashes.
  auto take = [](const std::optional<std::string>& v) { return v ? std::string(trimView(*v)) : std::string(); };
  return {take(c.ntlmUsername), take(c.ntlmPassword), take(c.ntlmDomain), take(c.ntlmWorkstation)};
}

std::string escape(std::u16string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (char16_t c : text) {
    // Letters, digits and these few signs pass unchanged. Other units below 256 become % and two
    // hex digits, the rest %u and four: a space gives %20, 0xE4 gives %E4 and 0x20AC gives %u20AC.
    // A character outside the basic plane comes out as two %u groups, one per surrogate.
    if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'@' || c == u'*' ||
        c == u'_' || c == u'+' || c == u'-' || c == u'.' || c == u'/') {
      out += static_cast<char>(c);
    } else if (c < 256) {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    } else {
      out += "%u";
      out += HEX[(c >> 12) & 15];
      out += HEX[(c >> 8) & 15];
      out += HEX[(c >> 4) & 15];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::string createType1Message(std::string_view domain, std::string_view workstation) {
  const Bytes dom = oneBytePerChar(escape(netenv::utf8ToUtf16(domain)));
  const Bytes ws = oneBytePerChar(escape(netenv::utf8ToUtf16(workstation)));
  uint32_t flags = typeflags::NTLM_TYPE1_FLAGS;
  // The flag announces a domain in the payload, so it must go when there is none.
  if (dom.empty()) flags &= ~flags::NTLM_NegotiateOemDomainSupplied;

  constexpr size_t HEADER = 40;
  Bytes msg(HEADER, 0);
  std::memcpy(msg.data(), SIGNATURE, 8);
  putU32(msg, 8, 1);
  putU32(msg, 12, flags);
  // The workstation comes first in the payload although its field is second. With workstation "PC"
  // and domain "DOM", the workstation is 2 bytes at offset 40 and the domain 3 bytes at 42. The
  // two appends below must keep that order.
  putField(msg, 16, dom.size(), HEADER + ws.size());
  putField(msg, 24, ws.size(), HEADER);
  std::memcpy(msg.data() + 32, VERSION, 8);
  append(msg, ws);
  append(msg, dom);
  return "NTLM " + netenv::base64Encode(msg);
}

std::optional<Type2Message> parseType2Message(std::string_view headerValue, QvLogger* log) {
  // The trailing space is part of the search, so a bare "NTLM" offer without a token counts as no
  // message.
  auto at = headerValue.find("NTLM ");
  if (at == std::string_view::npos) {
    verbose(log, "Couldn't find NTLM in the message type2 comming from the server");
    return std::nullopt;
  }
  // The token runs to the end of the line; a further challenge joined behind
  // it (", Basic ...") is not part of it.
  std::string_view token = headerValue.substr(at + 5);
  auto end = token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=");
  if (end != std::string_view::npos) token = token.substr(0, end);
  if (token.empty()) {
    verbose(log, "Couldn't find NTLM in the message type2 comming from the server");
    return std::nullopt;
  }

  auto raw = netenv::base64Decode(token);
  // A message too short for its fixed fields is no challenge either.
  if (!raw || raw->size() < 32 || getU16(*raw, 8) != 2) {
    verbose(log, "Server didn't return a type 2 message");
    return std::nullopt;
  }
  const Bytes& b = *raw;
  Type2Message m;
  m.signature.assign(b.begin(), b.begin() + 8);
  m.type = getU16(b, 8);
  m.targetNameLen = getU16(b, 12);
  m.targetNameMaxLen = getU16(b, 14);
  m.targetNameOffset = getU32(b, 16);
  m.flags = getU32(b, 20);
  std::copy(b.begin() + 24, b.begin() + 32, m.challenge.begin());
  // Fields past the end of a short message are read as far as they go: only
  // the flags and the challenge are used afterwards.
  auto slice = [&b](size_t offset, size_t length) {
    if (offset >= b.size()) return Bytes{};
    return Bytes(b.begin() + static_cast<long>(offset),
                 b.begin() + static_cast<long>(std::min(b.size(), offset + length)));
  };
  m.targetName = slice(m.targetNameOffset, m.targetNameMaxLen);
  m.reserved = slice(32, 8);
  // The target information field occupies bytes 40 to 47, hence the second size test; without flag
  // or room its members keep their zero defaults.
  if ((m.flags & flags::NTLM_NegotiateTargetInfo) && b.size() >= 48) {
    m.targetInfoLen = getU16(b, 40);
    m.targetInfoMaxLen = getU16(b, 42);
    m.targetInfoOffset = getU32(b, 44);
    m.targetInfo = slice(m.targetInfoOffset, m.targetInfoMaxLen);
  }
  return m;
}

Bytes create_LM_hashed_password_v1(std::string_view password) {
  // Upper-casing precedes the cut to 14 bytes, and resize both pads and cuts. "password" becomes
  // "PASSWORD" and six zeros, so the two DES keys are "PASSWOR" and "D" with six zeros; anything
  // after the 14th byte has no influence.
  Bytes pw = oneBytePerChar(upper(netenv::utf8ToUtf16(password)));
  pw.resize(14, 0);
  Bytes out(16);
  desEncrypt(pw.data(), LM_MAGIC, out.data());
  desEncrypt(pw.data() + 7, LM_MAGIC, out.data() + 8);
  return out;
}

Bytes create_NT_hashed_password_v1(std::string_view password) {
  // Unlike the LM hash, this one keeps the case and the full length of the password.
  const Bytes pw = utf16le(netenv::utf8ToUtf16(password));
  md4_ctx ctx;
  md4_init(&ctx);
  md4_update(&ctx, pw.size(), pw.data());
  Bytes out(MD4_DIGEST_SIZE);
  md4_digest(&ctx, out.size(), out.data());
  return out;
}

Bytes calc_resp(const Bytes& hash16, const Challenge& challenge) {
  // Three 7-byte keys need 21 bytes, but a hash has 16, so the third key is hash bytes 14 and 15
  // followed by five zeros.
  Bytes key(21, 0);
  std::copy_n(hash16.begin(), std::min<size_t>(hash16.size(), 16), key.begin());
  Bytes out(24);
  for (int i = 0; i < 3; ++i) desEncrypt(key.data() + 7 * i, challenge.data(), out.data() + 8 * i);
  return out;
}

ResponsePair ntlm2sr_calc_resp(const Bytes& ntHash, const Challenge& serverChallenge,
                               const Challenge& clientChallenge) {
  ResponsePair r;
  // The LM slot carries no hash here: it transports the client challenge, padded with 16 zeros,
  // because the server needs it to compute the same session hash.
  r.lm.assign(clientChallenge.begin(), clientChallenge.end());
  r.lm.resize(24, 0);
  // The server's challenge must come first: MD5 depends on the order, and the server computes the
  // same digest. Its first 8 bytes then take the challenge's place in calc_resp.
  Bytes both(serverChallenge.begin(), serverChallenge.end());
  both.insert(both.end(), clientChallenge.begin(), clientChallenge.end());
  Bytes digest = md5(both);
  Challenge sessionHash{};
  std::copy_n(digest.begin(), 8, sessionHash.begin());
  r.nt = calc_resp(ntHash, sessionHash);
  return r;
}

std::string createType3Message(const Type2Message& type2, const Credentials& credentials) {
  Challenge clientChallenge{};
  // RAND_bytes reports success only with 1. Throwing keeps the all-zero initial value from being
  // sent as a challenge; parseValidType2Response turns the exception into an error outcome.
  if (RAND_bytes(clientChallenge.data(), static_cast<int>(clientChallenge.size())) != 1)
    throw std::runtime_error("no random bytes for the NTLM client challenge");
  return createType3Message(type2, credentials, clientChallenge);
}

std::string createType3Message(const Type2Message& type2, const Credentials& credentials,
                               const Challenge& clientChallenge) {
  // The server's flags choose the encoding of the three names: two bytes per code unit, or one.
  const bool unicode = (type2.flags & flags::NTLM_NegotiateUnicode) != 0;
  auto encode = [unicode](std::u16string_view text) { return unicode ? utf16le(text) : oneBytePerChar(text); };
  auto escaped16 = [](std::string_view text) {
    // Upper-casing must precede escaping, or the "%u" prefix would become "%U". The user name
    // below is neither upper-cased nor escaped.
    std::string e = escape(upper(netenv::utf8ToUtf16(text)));
    return std::u16string(e.begin(), e.end());
  };
  const Bytes dom = encode(escaped16(credentials.domain));
  const Bytes user = encode(netenv::utf8ToUtf16(credentials.username));
  const Bytes ws = encode(escaped16(credentials.workstation));

  const Bytes ntHash = create_NT_hashed_password_v1(credentials.password);
  ResponsePair resp;
  // With extended security the client challenge enters the answer; otherwise it goes unused and
  // both hashes encrypt the server's challenge directly.
  if (type2.flags & flags::NTLM_NegotiateExtendedSecurity) {
    resp = ntlm2sr_calc_resp(ntHash, type2.challenge, clientChallenge);
  } else {
    resp.lm = calc_resp(create_LM_hashed_password_v1(credentials.password), type2.challenge);
    resp.nt = calc_resp(ntHash, type2.challenge);
  }

  constexpr size_t HEADER = 72;
  const size_t D = dom.size(), U = user.size(), W = ws.size(), L = resp.lm.size(), N = resp.nt.size();
  Bytes msg(HEADER, 0);
  std::memcpy(msg.data(), SIGNATURE, 8);
  putU32(msg, 8, 3);
  // Payload order is domain, user, workstation, LM, NT, and the appends below must match. In
  // Unicode, domain "DOM", user "bob" and workstation "PC" take 6, 6 and 4 bytes: they start at
  // 72, 78 and 84, LM at 88 and NT at 112, and the message ends at 136.
  putField(msg, 12, L, HEADER + D + U + W);
  putField(msg, 20, N, HEADER + D + U + W + L);
  putField(msg, 28, D, HEADER);
  putField(msg, 36, U, HEADER + D);
  putField(msg, 44, W, HEADER + D + U);
  // The session key field stays empty; its offset points to the end of the message.
  putField(msg, 52, 0, HEADER + D + U + W + L + N);
  putU32(msg, 60, typeflags::NTLM_TYPE2_FLAGS);
  std::memcpy(msg.data() + 64, VERSION, 8);
  append(msg, dom);
  append(msg, user);
  append(msg, ws);
  append(msg, resp.lm);
  append(msg, resp.nt);
  return "NTLM " + netenv::base64Encode(msg);
}

std::string generateNTLMType1Packet(std::string_view host, std::string_view port, const Credentials& credentials) {
  std::string r = "GET / HTTP/1.1\r\n";
  r += "Host: " + std::string(host) + ":" + std::string(port) + "\r\n";
  // NTLM authenticates the connection rather than a single request, so it must stay open for the
  // second request.
  r += "Connection: keep-alive\r\n";
  r += "Authorization: " + createType1Message(credentials.domain, credentials.workstation) + "\r\n";
  r += "\r\n";
  return r;
}

Type2Outcome parseValidType2Response(std::string_view answer, std::string_view host, std::string_view port,
                                     const Credentials& credentials, QvLogger* log) {
  static constexpr std::string_view HEADER = "WWW-Authenticate: ";
  std::string joined;
  bool any = false;
  size_t pos = 0;
  // A server may offer its schemes in several header lines; their values are joined by ", ", as in
  // "Negotiate, NTLM TlRM...". The header name is matched in exactly this spelling.
  while (pos < answer.size()) {
    size_t eol = answer.find('\n', pos);
    std::string_view line = answer.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, HEADER.size()) == HEADER) {
      if (any) joined += ", ";
      joined += line.substr(HEADER.size());
      any = true;
    }
    // A last line without a line feed has been handled by now, and there is no next position to
    // move to.
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  if (!any) return {true, "No WWW Authentication headers"};
  // A bare "NTLM" passes this test but fails in parseType2Message, so it is reported with the
  // message of the next line.
  if (joined.find("NTLM") == std::string::npos) return {true, "NTLM not found in WWW Authentication header"};
  auto type2 = parseType2Message(joined, log);
  if (!type2) return {true, "Not Acceptable type 2 message"};

  std::string type3;
  try {
    type3 = createType3Message(*type2, credentials);
  } catch (const std::exception& e) {
    return {true, e.what()};
  }
  std::string r = "GET / HTTP/1.1\r\n";
  r += "Host: " + std::string(host) + ":" + std::string(port) + "\r\n";
  r += "Connection: keep-alive\r\n";
  r += "Authorization: " + type3 + "\r\n";
  r += "\r\n";
  return {false, r};
}

bool validateType3Response(std::string_view answer) {
  // "HTTP/1.", one character, " 200", in any case.
  if (answer.size() < 12) return false;
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  static constexpr std::string_view PREFIX = "http/1.";
  for (size_t i = 0; i < PREFIX.size(); ++i)
    if (lower(answer[i]) != PREFIX[i]) return false;
  return answer.substr(8, 4) == " 200";
}

std::string addHeaderToRawPacket(std::string_view rawRequest, std::string_view headerLine) {
  // The first blank line ends the headers. The new header goes before it, and the rest, body
  // included, follows unchanged. `headerLine` must come without a line break of its own, or the
  // blank line would appear too early; a request without a blank line is returned as it is.
  auto at = rawRequest.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::string(rawRequest);
  std::string out(rawRequest.substr(0, at));
  out += "\r\n";
  out += headerLine;
  out += rawRequest.substr(at);
  return out;
}

}  // namespace qv::ntlm
