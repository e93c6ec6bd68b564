/*
 * Decides whether an executable carries a valid Ed25519 signature, using OpenSSL. The signature
 * covers a short text rather than the file, so verifyStatement rebuilds that text, hashing the
 * executable into it, and checks the signature against the result. Cheap checks of signature
 * presence, key and signature length come before the hashing. verifyReleaseSignature wraps this so
 * that OpenSSL's error queue is emptied on every outcome.
 */
#include "update/ReleaseSignature.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>

#include "update/UpdateErrors.hpp"

namespace qv {

namespace {

constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Each byte gives two lower-case digits, high half first: 0xA7 becomes "a7". Case matters, because
// the digits are part of the signed text.
std::string sha512Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha512(), nullptr) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

std::unique_ptr<EVP_PKEY, KeyFree> readPublicKey(std::string_view pem) {
  // The BIO reads the caller's memory without copying it. The cast to int relies on
  // verifyStatement having limited the key to 64 KiB.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  // PEM can carry other key types such as RSA; they are refused here, so the later check can only
  // run as Ed25519.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

}  // namespace

std::string releaseStatementText(const ReleaseStatement& statement, std::string_view executable) {
  std::string mode = "default";
  if (statement.mode) {
    char buf[8];
    // The mask keeps the value to four octal digits, which fit the buffer with their terminator:
    // 0755 is printed as "0755".
    std::snprintf(buf, sizeof(buf), "%04o", *statement.mode & 07777u);
    mode = buf;
  }
  // The signature covers these exact bytes, so a change in wording, order or line ends makes
  // existing signatures fail.
  return "QuorvaneLocal release\nplatform: " + statement.platform + "\nversion: " + statement.version +
         "\nmode: " + mode + "\nsha512: " + sha512Hex(executable) + "\n";
}

namespace {

boost::system::error_code verifyStatement(std::string_view publicKeyPem, const ReleaseStatement& statement,
                                          std::string_view executable, const std::optional<std::string>& signature) {
  if (!signature) return UpdateError::noSignature;
  if (publicKeyPem.size() > 64 * 1024) return UpdateError::badReleaseKey;
  auto key = readPublicKey(publicKeyPem);
  if (!key) return UpdateError::badReleaseKey;
  // Raw signature bytes are expected; a hex or Base64 form has another length and stops here.
  if (signature->size() != ED25519_SIGNATURE_BYTES) return UpdateError::badSignature;

  const std::string text = releaseStatementText(statement, executable);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so the digest argument must be null, and OpenSSL offers only the
  // one-shot verify for it, not the update and final calls.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return UpdateError::badSignature;
  const int verdict =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                       reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only
  // exactly 1 counts as verified.
  return verdict == 1 ? boost::system::error_code{} : make_error_code(UpdateError::badSignature);
}

}  // namespace

boost::system::error_code verifyReleaseSignature(std::string_view publicKeyPem, const ReleaseStatement& statement,
                                                 std::string_view executable,
                                                 const std::optional<std::string>& signature) {
  auto ec = verifyStatement(publicKeyPem, statement, executable, signature);
  // A refused key or signature leaves OpenSSL's reasons queued on this
  // thread; they belong to nobody else.
  ERR_clear_error();
  return ec;
}

}  // namespace qv
