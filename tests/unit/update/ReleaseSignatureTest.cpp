// The release signature: a release verifies only with the release key, for
// this platform and the announced version, with its mode and every byte as
// signed. Keys are made here, at run time.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "update/ReleaseSignature.hpp"
#include "update/UpdateErrors.hpp"

namespace qv {
namespace {

// A fresh key pair, owned through pkey and released with it. The default type can sign; X25519 is
// for key agreement only and serves below as a well-formed public key of the wrong kind.
struct Key {
  explicit Key(const char* type = "ED25519") : pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, type), EVP_PKEY_free) {}

  std::string publicPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), pkey.get());
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no terminating zero and goes away
    // with bio on return, so the text is copied out by its length.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  }

  std::string sign(const std::string& text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so no digest is named here, and OpenSSL signs with it only in
    // one call over the whole text, not in updates.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get());
    std::string sig(64, '\0');
    // Goes in as the room available and comes back as the bytes written; an Ed25519 signature
    // takes all 64.
    size_t length = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &length,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    sig.resize(length);
    return sig;
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey;
};

TEST(ReleaseSignature, StatementNamesWhatIsSigned) {
  // The text the signing script signs, byte for byte.
  EXPECT_EQ(
      releaseStatementText({"linux-x64", "8.9.4", 0750}, "abc"),
      "QuorvaneLocal release\nplatform: linux-x64\nversion: 8.9.4\nmode: 0750\nsha512: "
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce"
      "80e2a9ac94fa54ca49f\n");
  // A missing mode is signed as the word default, so it can't be swapped for an explicit one
  // without spoiling the signature.
  EXPECT_NE(releaseStatementText({"linux-x64", "8.9.4", std::nullopt}, "abc").find("\nmode: default\n"),
            std::string::npos);
}

TEST(ReleaseSignature, VerifiesOnlyWhatTheReleaseKeySigned) {
  const Key release;
  const Key other;
  const std::string exe(100000, 'x');
  const ReleaseStatement statement{"linux-x64", "8.9.4", 0755};
  const std::string good = release.sign(releaseStatementText(statement, exe));
  const std::string key = release.publicPem();
  // The result is an error code, so false means verified. This accepted call is the base for the
  // refusals below.
  EXPECT_FALSE(verifyReleaseSignature(key, statement, exe, good));

  std::string changed = exe;
  changed[50000] = 'y';
  std::string spoiled = good;
  // Flipping the lowest bit keeps the length at 64, so this case tests the signature's content and
  // the 63-byte one its length.
  spoiled[10] = static_cast<char>(spoiled[10] ^ 1);
  struct Case {
    const char* name;
    std::string key;
    ReleaseStatement statement;
    std::string exe;
    std::optional<std::string> signature;
    UpdateError expected;
  };
  // Each case changes one argument of the accepted call, so a wrong result points at that
  // argument. A missing signature, one that doesn't match and an unusable release key have
  // separate errors; the key cases carry a good signature, so only the key can be what is refused.
  const Case cases[] = {
      {"no signature", key, statement, exe, std::nullopt, UpdateError::noSignature},
      {"another key's signature", key, statement, exe, other.sign(releaseStatementText(statement, exe)),
       UpdateError::badSignature},
      {"checked against another key", other.publicPem(), statement, exe, good, UpdateError::badSignature},
      {"a changed byte", key, statement, changed, good, UpdateError::badSignature},
      {"a spoiled signature", key, statement, exe, spoiled, UpdateError::badSignature},
      {"a signature of the wrong length", key, statement, exe, good.substr(0, 63), UpdateError::badSignature},
      {"another platform", key, {"darwin-x64", "8.9.4", 0755}, exe, good, UpdateError::badSignature},
      {"another version", key, {"linux-x64", "8.9.3", 0755}, exe, good, UpdateError::badSignature},
      {"another mode", key, {"linux-x64", "8.9.4", 0777}, exe, good, UpdateError::badSignature},
      {"no mode", key, {"linux-x64", "8.9.4", std::nullopt}, exe, good, UpdateError::badSignature},
      {"a release key that is no key", "not a key", statement, exe, good, UpdateError::badReleaseKey},
      {"a release key of another kind", Key("X25519").publicPem(), statement, exe, good, UpdateError::badReleaseKey},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verifyReleaseSignature(c.key, c.statement, c.exe, c.signature), make_error_code(c.expected)) << c.name;
}

}  // namespace
}  // namespace qv
