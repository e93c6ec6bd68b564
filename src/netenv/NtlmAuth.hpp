#pragma once
// NTLM authentication towards local servers: the three handshake messages
// (negotiate, challenge, authenticate; Type 1, 2 and 3), the NTLMv1 and
// NTLM2-session responses, and the two raw HTTP requests of the handshake.
// No NTLMv2, no session key, no signing or sealing. Stateless: every
// handshake builds its own messages and client challenge.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "netenv/TextCodec.hpp"

namespace qv {

class QvLogger;
struct CommandConfigs;

namespace ntlm {

using netenv::Bytes;
using Challenge = std::array<uint8_t, 8>;

namespace flags {
inline constexpr uint32_t NTLM_NegotiateUnicode = 0x00000001;
inline constexpr uint32_t NTLM_NegotiateOEM = 0x00000002;
inline constexpr uint32_t NTLM_RequestTarget = 0x00000004;
inline constexpr uint32_t NTLM_Unknown9 = 0x00000008;
inline constexpr uint32_t NTLM_NegotiateSign = 0x00000010;
inline constexpr uint32_t NTLM_NegotiateSeal = 0x00000020;
inline constexpr uint32_t NTLM_NegotiateDatagram = 0x00000040;
inline constexpr uint32_t NTLM_NegotiateLanManagerKey = 0x00000080;
inline constexpr uint32_t NTLM_Unknown8 = 0x00000100;
inline constexpr uint32_t NTLM_NegotiateNTLM = 0x00000200;
inline constexpr uint32_t NTLM_NegotiateNTOnly = 0x00000400;
inline constexpr uint32_t NTLM_Anonymous = 0x00000800;
inline constexpr uint32_t NTLM_NegotiateOemDomainSupplied = 0x00001000;
inline constexpr uint32_t NTLM_NegotiateOemWorkstationSupplied = 0x00002000;
inline constexpr uint32_t NTLM_Unknown6 = 0x00004000;
inline constexpr uint32_t NTLM_NegotiateAlwaysSign = 0x00008000;
inline constexpr uint32_t NTLM_TargetTypeDomain = 0x00010000;
inline constexpr uint32_t NTLM_TargetTypeServer = 0x00020000;
inline constexpr uint32_t NTLM_TargetTypeShare = 0x00040000;
inline constexpr uint32_t NTLM_NegotiateExtendedSecurity = 0x00080000;
inline constexpr uint32_t NTLM_NegotiateIdentify = 0x00100000;
inline constexpr uint32_t NTLM_Unknown5 = 0x00200000;
inline constexpr uint32_t NTLM_RequestNonNTSessionKey = 0x00400000;
inline constexpr uint32_t NTLM_NegotiateTargetInfo = 0x00800000;
inline constexpr uint32_t NTLM_Unknown4 = 0x01000000;
inline constexpr uint32_t NTLM_NegotiateVersion = 0x02000000;
inline constexpr uint32_t NTLM_Unknown3 = 0x04000000;
inline constexpr uint32_t NTLM_Unknown2 = 0x08000000;
inline constexpr uint32_t NTLM_Unknown1 = 0x10000000;
inline constexpr uint32_t NTLM_Negotiate128 = 0x20000000;
inline constexpr uint32_t NTLM_NegotiateKeyExchange = 0x40000000;
inline constexpr uint32_t NTLM_Negotiate56 = 0x80000000;
}  // namespace flags

namespace typeflags {
using namespace flags;
inline constexpr uint32_t NTLM_TYPE1_FLAGS =
    NTLM_NegotiateUnicode | NTLM_NegotiateOEM | NTLM_RequestTarget | NTLM_NegotiateNTLM |
    NTLM_NegotiateOemDomainSupplied | NTLM_NegotiateOemWorkstationSupplied | NTLM_NegotiateAlwaysSign |
    NTLM_NegotiateExtendedSecurity | NTLM_NegotiateVersion | NTLM_Negotiate128 | NTLM_Negotiate56;
inline constexpr uint32_t NTLM_TYPE2_FLAGS = NTLM_NegotiateUnicode | NTLM_RequestTarget | NTLM_NegotiateNTLM |
                                             NTLM_NegotiateAlwaysSign | NTLM_NegotiateExtendedSecurity |
                                             NTLM_NegotiateTargetInfo | NTLM_NegotiateVersion | NTLM_Negotiate128 |
                                             NTLM_Negotiate56;
static_assert(NTLM_TYPE1_FLAGS == 0xA208B207);
static_assert(NTLM_TYPE2_FLAGS == 0xA2888205);
}  // namespace typeflags

// The server's challenge message as read from the wire.
struct Type2Message {
  Bytes signature;
  uint16_t type = 0;
  uint16_t targetNameLen = 0;
  uint16_t targetNameMaxLen = 0;
  uint32_t targetNameOffset = 0;
  Bytes targetName;
  uint32_t flags = 0;
  Challenge challenge{};
  Bytes reserved;
  uint16_t targetInfoLen = 0;
  uint16_t targetInfoMaxLen = 0;
  uint32_t targetInfoOffset = 0;
  Bytes targetInfo;
};

// The user's NTLM settings (trimmed; domain and workstation empty when not given).
struct Credentials {
  std::string username;
  std::string password;
  std::string domain;
  std::string workstation;
};
Credentials credentialsFrom(const CommandConfigs& configs);

// The legacy percent-escape applied to domain and workstation names.
std::string escape(std::u16string_view text);

// "NTLM " and the Base64 text of the Type 1 message.
std::string createType1Message(std::string_view domain, std::string_view workstation);
// The Type 2 message of a "WWW-Authenticate" value; nothing (with a verbose
// line when a logger is given) when there is none or it is malformed.
std::optional<Type2Message> parseType2Message(std::string_view headerValue, QvLogger* log = nullptr);
// "NTLM " and the Base64 text of the Type 3 message. The first form draws the
// client challenge from the system's strong random source and throws
// std::runtime_error when that fails.
std::string createType3Message(const Type2Message& type2, const Credentials& credentials);
std::string createType3Message(const Type2Message& type2, const Credentials& credentials,
                               const Challenge& clientChallenge);

// LMOWFv1 and NTOWFv1 (16 bytes each).
Bytes create_LM_hashed_password_v1(std::string_view password);
Bytes create_NT_hashed_password_v1(std::string_view password);
// DESL: the challenge encrypted under the three 7-byte thirds of the hash (24 bytes).
Bytes calc_resp(const Bytes& hash16, const Challenge& challenge);
struct ResponsePair {
  Bytes lm;
  Bytes nt;
};
// The NTLM2 session response.
ResponsePair ntlm2sr_calc_resp(const Bytes& ntHash, const Challenge& serverChallenge, const Challenge& clientChallenge);

// The handshake's raw requests.
std::string generateNTLMType1Packet(std::string_view host, std::string_view port, const Credentials& credentials);
struct Type2Outcome {
  bool err = false;
  std::string res;  // the second request, or the reason it could not be built
};
Type2Outcome parseValidType2Response(std::string_view answer, std::string_view host, std::string_view port,
                                     const Credentials& credentials, QvLogger* log = nullptr);
bool validateType3Response(std::string_view answer);
std::string addHeaderToRawPacket(std::string_view rawRequest, std::string_view headerLine);

}  // namespace ntlm
}  // namespace qv
