/*
 * Builds and checks Fernet tokens. from_key splits the 32 decoded key bytes into a 16-byte signing
 * half and a 16-byte AES half. encrypt adds the current time and a random IV, then hands off to
 * encrypt_at, and decrypt reverses that layout. A token is a version byte, an 8-byte big-endian
 * time, the IV, the CBC cipher text and an HMAC over all of those, then URL-safe Base64. decrypt
 * verifies the MAC before decrypting, so padding is only ever examined on correctly signed tokens.
 */
#include "core/fernet.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <memory>

#include "core/crypto.hpp"

namespace vantrel {
namespace {

constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kHalfKey = 16;
constexpr std::size_t kIvBytes = 16;
constexpr std::size_t kBlock = 16;
constexpr std::size_t kMacBytes = 32;
// 25 bytes, made of the version, the 8-byte time stamp and the IV, so the cipher text starts at
// this offset.
constexpr std::size_t kHeaderBytes = 1 + 8 + kIvBytes;

FernetResult failure(FernetError error, std::string message) { return {std::nullopt, error, std::move(message)}; }

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-128-CBC with PKCS7 padding in one direction; none when OpenSSL refuses the input
// (on decryption that is a damaged padding).
std::optional<std::string> aes_cbc(bool encrypting, std::string_view key, std::string_view iv, std::string_view in) {
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypting ? 1 : 0) != 1) return std::nullopt;
  // Leaves room for one extra block, because PKCS7 encryption adds 1 to 16 bytes (16 bytes in give
  // 32 out), and decryption never outputs more than its input.
  std::string out(in.size() + kBlock, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx.get(), o, &written, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1)
    return std::nullopt;
  if (EVP_CipherFinal_ex(ctx.get(), o + written, &tail) != 1) return std::nullopt;
  // Trimmed to what OpenSSL reported, which drops the unused tail of the spare block.
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

}  // namespace

std::optional<Fernet> Fernet::from_key(std::string_view key_text, std::string* error) {
  const auto key = base64url_decode(key_text);
  if (!key || key->size() != kKeyBytes) {
    if (error) *error = "Fernet key must be 32 url-safe base64-encoded bytes.";
    return std::nullopt;
  }
  // The first half signs and the second half encrypts; swapping them would make the tokens
  // unreadable with the same key text.
  return Fernet(key->substr(0, kHalfKey), key->substr(kHalfKey));
}

std::string Fernet::generate_key() { return base64url_encode(random_bytes(kKeyBytes)); }

FernetResult Fernet::encrypt(std::string_view plaintext) const {
  try {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    // Any exception thrown while building the token becomes a failed result instead of escaping to
    // the caller.
    return encrypt_at(plaintext, static_cast<std::uint64_t>(seconds), random_bytes(kIvBytes));
  } catch (const std::exception& e) {
    return failure(FernetError::failed, e.what());
  }
}

FernetResult Fernet::encrypt_at(std::string_view plaintext, std::uint64_t unix_time, std::string_view iv) const {
  if (iv.size() != kIvBytes) return failure(FernetError::failed, "the IV must be 16 bytes");
  const auto ciphertext = aes_cbc(true, encryption_key_, iv, plaintext);
  if (!ciphertext) return failure(FernetError::failed, "AES encryption failed");
  std::string token;
  token.reserve(kHeaderBytes + ciphertext->size() + kMacBytes);
  token += static_cast<char>(kVersion);
  // Writes the time most significant byte first: 1700000000 (0x6553F100) gives the bytes 00 00 00
  // 00 65 53 F1 00.
  for (int shift = 56; shift >= 0; shift -= 8) token += static_cast<char>((unix_time >> shift) & 0xFF);
  token += iv;
  token += *ciphertext;
  // The MAC covers everything appended so far (version, time, IV and cipher text) and is itself
  // appended last.
  token += hmac_sha256(signing_key_, token);
  return {base64url_encode(token, true), FernetError::none, {}};
}

FernetResult Fernet::decrypt(std::string_view token) const {
  const auto data = base64url_decode(token);
  if (!data) return failure(FernetError::invalid_token, "the token is not url-safe base64");
  // Version, time stamp, IV, at least one cipher block, MAC; the cipher text is whole blocks.
  if (data->size() < kHeaderBytes + kBlock + kMacBytes || (data->size() - kHeaderBytes - kMacBytes) % kBlock != 0)
    return failure(FernetError::invalid_token, "the token has the wrong length");
  // Only lengths such as 73 bytes (25 + 16 + 32) or 89 get this far; 80 bytes was refused above,
  // since 80 - 57 = 23 is not a whole number of 16-byte blocks.
  if (static_cast<unsigned char>((*data)[0]) != kVersion)
    return failure(FernetError::invalid_token, "unknown token version");
  // body is everything except the trailing 32 bytes, and mac views exactly those 32.
  const std::string_view body(data->data(), data->size() - kMacBytes);
  const std::string_view mac(data->data() + body.size(), kMacBytes);
  if (!constant_time_equals(hmac_sha256(signing_key_, body), mac))
    return failure(FernetError::invalid_token, "the token's signature does not match");
  // The IV sits after the version and time at offset 9, and the cipher text runs from offset 25 up
  // to the MAC.
  const auto plaintext =
      aes_cbc(false, encryption_key_, body.substr(1 + 8, kIvBytes), body.substr(kHeaderBytes));
  if (!plaintext) return failure(FernetError::invalid_token, "the token's padding is damaged");
  return {*plaintext, FernetError::none, {}};
}

}  // namespace vantrel
