// The NTLM codec against known answers: the published NTLMv1 values for the
// password "Password" and server challenge 0123456789abcdef (recomputed
// independently), and message layouts built byte by byte outside this code.

#include <gtest/gtest.h>

#include "netenv/NtlmAuth.hpp"

namespace qv::ntlm {
namespace {

using netenv::base64Decode;
using netenv::toHex;

// The bytes stand in message order. The known responses below hold for this challenge only, and
// the parser test expects the same eight bytes back from T2_UNICODE.
const Challenge SERVER_CHALLENGE{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
// A fixed value in place of a drawn one makes the session response, and with it a whole Type 3
// message, repeatable.
const Challenge CLIENT_CHALLENGE{0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};

// Type 2 messages with challenge 0123456789abcdef.
const char* T2_UNICODE =  // Unicode, NTLM, target info; target name "DOMAIN"
    "TlRMTVNTUAACAAAADAAMADAAAAABAoAAASNFZ4mrze8AAAAAAAAAABQAFAA8AAAARABPAE0AQQBJAE4AAgAMAEQATwBNAEEASQBOAAAAAAA=";
const char* T2_OEM = "TlRMTVNTUAACAAAAAAAAADAAAAACAgAAASNFZ4mrze8AAAAAAAAAAAAAAAAwAAAA";
const char* T2_UNICODE_ESS =  // as T2_UNICODE plus extended session security
    "TlRMTVNTUAACAAAADAAMADAAAAABAogAASNFZ4mrze8AAAAAAAAAABQAFAA8AAAARABPAE0AQQBJAE4AAgAMAEQATwBNAEEASQBOAAAAAAA=";

// Two digits make one byte, so "4400" gives 0x44, 0x00. The bound i + 1 leaves out a single digit
// at the end, and std::stoi throws if a pair does not start with a hex digit.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Checks and removes the five characters of "NTLM ", then decodes the rest. It uses EXPECT because
// the ASSERT macros return without a value, which a function returning Bytes cannot do.
Bytes decodeMessage(const std::string& header) {
  EXPECT_EQ(header.rfind("NTLM ", 0), 0u) << header;
  auto b = base64Decode(header.substr(5));
  EXPECT_TRUE(b.has_value());
  return b.value_or(Bytes{});
}

// Reads four bytes, lowest first: 07 B2 08 A2 gives 0xA208B207. The top byte is widened before the
// shift, since as an int a value such as 0xA2 would be shifted into the sign bit. The caller must
// make sure that at + 3 lies within the message.
uint32_t u32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}
uint16_t u16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
// The payload of a security-buffer field at `at`.
std::string field(const Bytes& msg, size_t at) {
  // The length is in the first two bytes and the payload's offset, counted from the start of the
  // message, in the last four. The two bytes between them are not read. A length of 3 and an
  // offset of 40 give bytes 40 to 42.
  size_t len = u16(msg, at), off = u32(msg, at + 4);
  return std::string(msg.begin() + static_cast<long>(off), msg.begin() + static_cast<long>(off + len));
}

TEST(NtlmHashes, KnownAnswersForPassword) {
  EXPECT_EQ(toHex(create_LM_hashed_password_v1("Password")), "e50ad92fe673450930a80f8c0a5b027b");
  EXPECT_EQ(toHex(create_NT_hashed_password_v1("Password")), "a46ecfd7d3e5be03630ec990b6f5164d");
  // The empty password's LM hash is the well-known constant.
  EXPECT_EQ(toHex(create_LM_hashed_password_v1("")), "aa17ae53c36464da3cd8d654165cc95d");
  // The LM hash ignores case and everything past 14 characters.
  EXPECT_EQ(create_LM_hashed_password_v1("password"), create_LM_hashed_password_v1("PASSWORD"));
  // The input has 17 characters, so "XYZ" is cut off and the remaining 14 differ from the second
  // password in case only.
  EXPECT_EQ(create_LM_hashed_password_v1("abcdefghijklmnXYZ"), create_LM_hashed_password_v1("ABCDEFGHIJKLMN"));
}

TEST(NtlmResponses, NtlmV1AndSessionResponse) {
  // Both NTLMv1 answers come from the same function. Only the 16-byte hash passed in differs, and
  // each result has 24 bytes, or 48 hex digits.
  EXPECT_EQ(toHex(calc_resp(create_LM_hashed_password_v1("Password"), SERVER_CHALLENGE)),
            "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
  EXPECT_EQ(toHex(calc_resp(create_NT_hashed_password_v1("Password"), SERVER_CHALLENGE)),
            "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
  auto r = ntlm2sr_calc_resp(create_NT_hashed_password_v1("Password"), SERVER_CHALLENGE, CLIENT_CHALLENGE);
  // In the session response the LM part is no hash at all: it carries the client challenge in its
  // first 8 bytes and zeros in the other 16.
  EXPECT_EQ(toHex(r.lm), "aaaaaaaaaaaaaaaa00000000000000000000000000000000");
  EXPECT_EQ(toHex(r.nt), "7537f803ae367128ca458204bde7caf81e97ed2683267232");
}

TEST(NtlmType1, LayoutForDomainAndWorkstation) {
  struct Case {
    const char* domain;
    const char* workstation;
    const char* expected;
  } cases[] = {
      {"corp", "ws1", "NTLM TlRMTVNTUAABAAAAB7IIogQABAArAAAAAwADACgAAAAFASgKAAAAD3dzMWNvcnA="},
      {"", "ws1", "NTLM TlRMTVNTUAABAAAAB6IIogAAAAArAAAAAwADACgAAAAFASgKAAAAD3dzMQ=="},
      {"", "", "NTLM TlRMTVNTUAABAAAAB6IIogAAAAAoAAAAAAAAACgAAAAFASgKAAAADw=="},
      // Escaped, case kept.
      {"", "my pc", "NTLM TlRMTVNTUAABAAAAB6IIogAAAAAvAAAABwAHACgAAAAFASgKAAAAD215JTIwcGM="},
  };
  for (const auto& c : cases)
    EXPECT_EQ(createType1Message(c.domain, c.workstation), c.expected) << c.domain << "/" << c.workstation;

  // The table pins the whole text; reading one message field by field shows which part moved when
  // the layout changes.
  Bytes m = decodeMessage(createType1Message("corp", "ws1"));
  EXPECT_EQ(u32(m, 12), 0xA208B207u);
  EXPECT_EQ(field(m, 24), "ws1");
  // The payload starts at byte 40 with the workstation, although the domain's buffer comes first
  // in the header.
  EXPECT_EQ(u32(m, 28), 40u);
  EXPECT_EQ(field(m, 16), "corp");
  // The domain follows the workstation without padding: 40 + 3 bytes of "ws1" = 43.
  EXPECT_EQ(u32(m, 20), 43u);
}

TEST(NtlmEscape, LegacyPercentEscape) {
  EXPECT_EQ(escape(u"my pc"), "my%20pc");
  EXPECT_EQ(escape(u"a@*_+-./Z9"), "a@*_+-./Z9");
  // Code units up to 0xFF become a percent sign and two digits, larger ones %u and four digits.
  // U+00E9 therefore gives %E9, not its UTF-8 bytes, and U+20AC gives %u20AC.
  EXPECT_EQ(escape(u"caf\u00e9:\u20ac"), "caf%E9%3A%u20AC");
}

TEST(NtlmType2, ParsesAWellFormedChallenge) {
  // Another scheme stands before the token, so the parser has to look for NTLM within the header
  // and not just at its start.
  auto m = parseType2Message(std::string("Negotiate, NTLM ") + T2_UNICODE);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type, 2);
  EXPECT_EQ(m->flags, 0x00800201u);
  EXPECT_EQ(m->challenge, SERVER_CHALLENGE);
  // The name is kept as the raw bytes of the message, two per character with the low byte first,
  // and is not converted to text.
  EXPECT_EQ(m->targetName, fromHex("44004f004d00410049004e00"));
  // 4 bytes of entry header, 12 bytes of name and 4 zero bytes that end the list make 20.
  EXPECT_EQ(m->targetInfoLen, 20);
  EXPECT_EQ(m->targetInfo, fromHex("02000c0044004f004d00410049004e0000000000"));

  // A further challenge joined behind the token is not part of it.
  auto joined = parseType2Message(std::string("NTLM ") + T2_OEM + ", Basic realm=\"x\"");
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->flags, 0x00000202u);
  EXPECT_TRUE(joined->targetInfo.empty());
}

TEST(NtlmType2, RejectsMalformedChallenges) {
  const char* cases[] = {
      "Negotiate",                                                                      // no NTLM token
      "NTLM",                                                                           // keyword without a message
      "NTLM !!!!",                                                                      // not Base64
      "NTLM TlRMTVNTUAADAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",  // a Type 3
      "NTLM TlRMTVNTUAACAAAAAAAAAAAAAAA=",  // cut short before the challenge
      "NTLM TlRMTVNT",                      // a few bytes only
  };
  // A bad header gives an empty optional and no exception, whether the token is absent,
  // undecodable, of another type or too short.
  for (const char* c : cases) EXPECT_FALSE(parseType2Message(c).has_value()) << c;
}

TEST(NtlmType3, LayoutAndResponses) {
  const Credentials creds{"User", "Password", "Domain", "Computer"};
  struct Case {
    const char* type2;
    const char* expected;
  } cases[] = {
      // Unicode, NTLMv1.
      {T2_UNICODE,
       "NTLM "
       "TlRMTVNTUAADAAAAGAAYAGwAAAAYABgAhAAAAAwADABIAAAACAAIAFQAAAAQABAAXAAAAAAAAACcAAAABYKIogUBKAoAAAAPRABPAE0AQQBJ"
       "AE4AVQBzAGUAcgBDAE8ATQBQAFUAVABFAFIAmN73uH+Iql2v4t93loihct7xHH1cze8TZ8QwEfMCmKKtNezmTxYzHES9vtknhB+U"},
      // One byte per character, NTLMv1.
      {T2_OEM,
       "NTLM "
       "TlRMTVNTUAADAAAAGAAYAFoAAAAYABgAcgAAAAYABgBIAAAABAAEAE4AAAAIAAgAUgAAAAAAAACKAAAABYKIogUBKAoAAAAPRE9NQUlOVXNl"
       "ckNPTVBVVEVSmN73uH+Iql2v4t93loihct7xHH1cze8TZ8QwEfMCmKKtNezmTxYzHES9vtknhB+U"},
      // Unicode, NTLM2 session response.
      {T2_UNICODE_ESS,
       "NTLM "
       "TlRMTVNTUAADAAAAGAAYAGwAAAAYABgAhAAAAAwADABIAAAACAAIAFQAAAAQABAAXAAAAAAAAACcAAAABYKIogUBKAoAAAAPRABPAE0AQQBJ"
       "AE4AVQBzAGUAcgBDAE8ATQBQAFUAVABFAFIAqqqqqqqqqqoAAAAAAAAAAAAAAAAAAAAAdTf4A642cSjKRYIEvefK+B6X7SaDJnIy"},
  };
  for (const auto& c : cases) {
    // The parsed message steers the answer: the same credentials give two-byte or one-byte text,
    // and NTLMv1 or session responses, depending on the Type 2 message alone.
    auto t2 = parseType2Message(std::string("NTLM ") + c.type2);
    ASSERT_TRUE(t2.has_value());
    EXPECT_EQ(createType3Message(*t2, creds, CLIENT_CHALLENGE), c.expected);
  }
}

TEST(NtlmType3, EscapesUpperCasedNamesAndDrawsAFreshClientChallenge) {
  auto oem = parseType2Message(std::string("NTLM ") + T2_OEM);
  // The OEM challenge makes the names one byte per character, so field() can be compared with
  // plain strings.
  Bytes m = decodeMessage(createType3Message(*oem, {"joe", "pw", "corp net", "my pc"}, CLIENT_CHALLENGE));
  // Domain and workstation are put in upper case and escaped, while the user name below keeps its
  // case.
  EXPECT_EQ(field(m, 28), "CORP%20NET");
  EXPECT_EQ(field(m, 36), "joe");
  EXPECT_EQ(field(m, 44), "MY%20PC");
  EXPECT_EQ(u32(m, 60), 0xA2888205u);
  EXPECT_EQ(u16(m, 52), 0);

  auto ess = parseType2Message(std::string("NTLM ") + T2_UNICODE_ESS);
  // Without a third argument each call draws its own client challenge.
  Bytes a = decodeMessage(createType3Message(*ess, {"joe", "pw", "", ""}));
  Bytes b = decodeMessage(createType3Message(*ess, {"joe", "pw", "", ""}));
  std::string lmA = field(a, 12);
  // This has to be an ASSERT: substr(8) throws when the string is shorter than 8 bytes.
  ASSERT_EQ(lmA.size(), 24u);
  EXPECT_EQ(lmA.substr(8), std::string(16, '\0'));
  // The NT response depends on the client challenge, so equal responses would mean that both calls
  // used the same one.
  EXPECT_NE(field(a, 20), field(b, 20));
}

TEST(NtlmHandshake, Requests) {
  const Credentials creds{"joe", "pw", "corp", "ws1"};
  // The token is the one the Type 1 layout test expects for "corp" and "ws1", so the request adds
  // only the HTTP text around it.
  EXPECT_EQ(generateNTLMType1Packet("localhost", "8080", creds),
            "GET / HTTP/1.1\r\nHost: localhost:8080\r\nConnection: keep-alive\r\n"
            "Authorization: NTLM TlRMTVNTUAABAAAAB7IIogQABAArAAAAAwADACgAAAAFASgKAAAAD3dzMWNvcnA=\r\n\r\n");

  // The NTLM challenge is in the second of two WWW-Authenticate headers, so looking at the first
  // alone would miss it.
  auto ok = parseValidType2Response(std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\n"
                                                "WWW-Authenticate: NTLM ") +
                                        T2_UNICODE + "\r\nContent-Length: 0\r\n\r\n",
                                    "localhost", "8080", creds);
  ASSERT_FALSE(ok.err) << ok.res;
  // On success res holds the next request to send. Only its start and end are compared, since the
  // token's layout has its own test.
  EXPECT_EQ(ok.res.rfind("GET / HTTP/1.1\r\nHost: localhost:8080\r\nConnection: keep-alive\r\nAuthorization: NTLM ", 0),
            0u);
  EXPECT_EQ(ok.res.substr(ok.res.size() - 4), "\r\n\r\n");

  struct Case {
    const char* answer;
    const char* reason;
  } failures[] = {
      {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", "No WWW Authentication headers"},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\n\r\n",
       "NTLM not found in WWW Authentication header"},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\n\r\n", "Not Acceptable type 2 message"},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM TlRMTVNTUAACAAAAAAAAAAAAAAA=\r\n\r\n",
       "Not Acceptable type 2 message"},
  };
  for (const auto& f : failures) {
    auto r = parseValidType2Response(f.answer, "h", "1", creds);
    EXPECT_TRUE(r.err) << f.answer;
    // On failure the same member res holds the reason, so callers must look at err before they use
    // it.
    EXPECT_EQ(r.res, f.reason) << f.answer;
  }
}

TEST(NtlmHandshake, AcceptanceAndHeaderInsertion) {
  struct Case {
    const char* answer;
    bool accepted;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", true},        {"http/1.1 200 OK\r\n", true}, {"HTTP/1.0 200 OK", true},
      {"HTTP/1.1 401 Unauthorized\r\n", false}, {"HTTP/2 200 OK", false},      {"", false},
  };
  // The protocol name may be in either case and the status line needs no line end, but the version
  // must be 1.x and an empty answer is refused.
  for (const auto& c : cases) EXPECT_EQ(validateType3Response(c.answer), c.accepted) << c.answer;

  // The new header goes before the blank line that ends the head. Placed after it, it would become
  // part of the body.
  EXPECT_EQ(addHeaderToRawPacket("GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", "X-Y: z"),
            "GET / HTTP/1.1\r\nHost: a\r\nX-Y: z\r\n\r\nbody");
}

}  // namespace
}  // namespace qv::ntlm
