/*
 * Wraps OpenSSL for random bytes, HMAC-SHA256 and constant-time comparison, and implements Base64
 * in the standard and URL-safe alphabets plus lowercase hex. encode and decode share symbol tables
 * and reverse lookups built at compile time.
 */
#include "core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace vantrel {

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // A zero count skips the call; a failing generator throws instead of handing back zero bytes.
  if (count && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("secure random source failed");
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // For SHA-256 the digest written to md is 32 bytes.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // Differing lengths return at once; equal lengths compare in time that does not depend on the
  // content.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {
// Table-driven codec: one lookup per symbol and whole 3-byte groups written at once, since
// Fernet tokens spend more time here than in AES and HMAC combined when done byte by byte.
struct Alphabet {
  char symbols[64];
  signed char values[256];  // -1: not a symbol of this alphabet
};

constexpr Alphabet make_alphabet(char c62, char c63) {
  Alphabet a{};
  constexpr char kBase[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < 62; ++i) a.symbols[i] = kBase[i];
  a.symbols[62] = c62;
  a.symbols[63] = c63;
  for (int i = 0; i < 256; ++i) a.values[i] = -1;
  // Each symbol's index is written at its byte value; all other bytes stay -1.
  for (int i = 0; i < 64; ++i) a.values[static_cast<unsigned char>(a.symbols[i])] = static_cast<signed char>(i);
  return a;
}

constexpr Alphabet kUrlSafe = make_alphabet('-', '_');
constexpr Alphabet kStandard = make_alphabet('+', '/');

std::string encode(std::string_view data, const Alphabet& a, bool pad) {
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  const std::size_t whole = n / 3;
  const std::size_t rest = n % 3;
  // Each whole group gives 4 symbols, and a tail of 1 or 2 bytes gives 4 padded or rest + 1
  // unpadded symbols, so 5 bytes need 8 or 7.
  std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  char* o = out.data();
  for (std::size_t g = 0; g < whole; ++g, in += 3, o += 4) {
    // Three bytes pack into 24 bits, read out as four 6-bit indices.
    const unsigned v = unsigned(in[0]) << 16 | unsigned(in[1]) << 8 | unsigned(in[2]);
    o[0] = a.symbols[v >> 18];
    o[1] = a.symbols[(v >> 12) & 63];
    o[2] = a.symbols[(v >> 6) & 63];
    o[3] = a.symbols[v & 63];
  }
  if (rest) {
    // Missing bytes of the tail count as zero.
    const unsigned v = unsigned(in[0]) << 16 | (rest == 2 ? unsigned(in[1]) << 8 : 0u);
    o[0] = a.symbols[v >> 18];
    o[1] = a.symbols[(v >> 12) & 63];
    if (rest == 2) o[2] = a.symbols[(v >> 6) & 63];
    if (pad) {
      if (rest == 1) o[2] = '=';
      o[3] = '=';
    }
  }
  return out;
}

// Accepts the padded and the unpadded form; any other character fails the whole text.
std::optional<std::string> decode(std::string_view text, const Alphabet& a) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Trailing '=' are already dropped, so any '=' left inside fails as a non-symbol.
  const std::size_t n = text.size();
  // One leftover symbol holds only 6 bits, less than a byte, so that length is invalid.
  if (n % 4 == 1) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t whole = n / 4;
  const std::size_t rest = n % 4;  // 0, 2 or 3 symbols: 0, 1 or 2 bytes
  // For example, 7 symbols give one group of 3 bytes plus 2 more.
  std::string out(whole * 3 + (rest ? rest - 1 : 0), '\0');
  char* o = out.data();
  for (std::size_t g = 0; g < whole; ++g, in += 4, o += 3) {
    const int v0 = a.values[in[0]], v1 = a.values[in[1]], v2 = a.values[in[2]], v3 = a.values[in[3]];
    // ORing the four values gives a negative result when any is -1, so one test catches a bad
    // symbol.
    if ((v0 | v1 | v2 | v3) < 0) return std::nullopt;
    const unsigned v = unsigned(v0) << 18 | unsigned(v1) << 12 | unsigned(v2) << 6 | unsigned(v3);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>((v >> 8) & 0xFF);
    o[2] = static_cast<char>(v & 0xFF);
  }
  if (rest) {
    // With two leftover symbols the third 6-bit slot is zero and only one byte is written.
    const int v0 = a.values[in[0]], v1 = a.values[in[1]], v2 = rest == 3 ? a.values[in[2]] : 0;
    if ((v0 | v1 | v2) < 0) return std::nullopt;
    const unsigned v = unsigned(v0) << 18 | unsigned(v1) << 12 | unsigned(v2) << 6;
    o[0] = static_cast<char>(v >> 16);
    if (rest == 3) o[1] = static_cast<char>((v >> 8) & 0xFF);
  }
  return out;
}
}  // namespace

std::string base64url_encode(std::string_view data, bool pad) { return encode(data, kUrlSafe, pad); }
std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, kUrlSafe); }
std::string base64_encode(std::string_view data) { return encode(data, kStandard, true); }
std::optional<std::string> base64_decode(std::string_view text) { return decode(text, kStandard); }

// Each byte becomes two lowercase digits, high nibble first.
std::string hex_encode(std::string_view data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace vantrel
