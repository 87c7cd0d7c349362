/*
 * Tests Fernet tokens: the published vector in both directions with a fixed time and IV, and round
 * trips with a random IV. It also covers key validation, rejection of altered, short or foreign
 * tokens as invalid_token, and exchange with Python's cryptography package through a child
 * process. The tests use base64url_decode and base64url_encode to change single raw bytes of a
 * token, and hmac_sha256 to sign a hand-built body.
 */
#include "core/fernet.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/process.hpp"

namespace vantrel {
namespace {

// The published Fernet generate/verify vector.
constexpr const char* kVectorKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr std::uint64_t kVectorTime = 499162800;  // 1985-10-26T01:20:00-07:00
constexpr const char* kVectorPlain = "hello";
constexpr const char* kVectorToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";

// Returns bytes 0 through 15 in order. This IV, with the vector key and time, must reproduce
// kVectorToken exactly.
std::string vector_iv() {
  std::string iv;
  for (char b = 0; b < 16; ++b) iv += b;
  return iv;
}

// A key that fails to parse is recorded as a test failure. The helper then falls back to the
// vector key, so the caller still gets a usable object.
Fernet key(const std::string& text = kVectorKey) {
  auto fernet = Fernet::from_key(text);
  EXPECT_TRUE(fernet.has_value()) << text;
  return fernet ? *fernet : *Fernet::from_key(kVectorKey);
}

// Re-encodes a token after changing its decoded bytes.
std::string altered(const std::string& token, std::size_t index, char value) {
  // Assumes the token decodes and that index is below the decoded size.
  std::string raw = *base64url_decode(token);
  raw[index] = value;
  return base64url_encode(raw);
}

TEST(Fernet, PublishedVectorBothWays) {
  const Fernet fernet = key();
  // encrypt_at takes the time and IV from the caller, so the output is fixed and can be compared
  // byte for byte.
  const auto token = fernet.encrypt_at(kVectorPlain, kVectorTime, vector_iv());
  ASSERT_TRUE(token.ok()) << token.message;
  EXPECT_EQ(*token.value, kVectorToken);

  const auto plain = fernet.decrypt(kVectorToken);
  ASSERT_TRUE(plain.ok()) << plain.message;
  EXPECT_EQ(*plain.value, kVectorPlain);  // decades old: no age check
}

TEST(Fernet, RoundTripWithRandomIvAndTime) {
  const Fernet fernet = key(Fernet::generate_key());
  // Empty, exactly one block (padding adds a whole block), multi-block, non-ASCII, NUL bytes.
  const std::string texts[] = {"", "0123456789abcdef", std::string(1000, 'x'), "Grüße, 世界 ✅",
                               std::string("a\0b", 3)};
  for (const auto& text : texts) {
    const auto first = fernet.encrypt(text);
    const auto second = fernet.encrypt(text);
    ASSERT_TRUE(first.ok() && second.ok());
    // Two encryptions of the same text must differ, because each call draws its own IV.
    EXPECT_NE(*first.value, *second.value) << "the IV must be fresh per token";
    // The top six bits of 0x80 are 100000, which is index 32 in the base64url alphabet, the letter
    // 'g'.
    EXPECT_EQ(first.value->substr(0, 1), "g");  // version byte 0x80
    const auto back = fernet.decrypt(*first.value);
    ASSERT_TRUE(back.ok()) << back.message;
    EXPECT_EQ(*back.value, text);
  }
}

// Each key must be rejected with an error text: empty, not base64, decoding to 31 or 33 bytes, or
// written with the standard alphabet's '/' and '+'.
TEST(Fernet, KeysMustBe32UrlSafeBytes) {
  const std::string bad_keys[] = {
      "",
      "not base64 at all!",
      base64url_encode(std::string(31, 'k')),
      base64url_encode(std::string(33, 'k')),
      "cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4=",  // standard alphabet
  };
  for (const auto& text : bad_keys) {
    std::string error;
    EXPECT_FALSE(Fernet::from_key(text, &error).has_value()) << text;
    EXPECT_FALSE(error.empty());
  }
  // 32 bytes encode to ceil(32 / 3) * 4 = 44 characters, including one '=' of padding.
  EXPECT_EQ(Fernet::generate_key().size(), 44u);
  EXPECT_TRUE(Fernet::from_key(Fernet::generate_key()).has_value());
}

// The offsets follow the Fernet layout: byte 0 is the version, bytes 1 to 8 the time, bytes 9 to
// 24 the IV, then the cipher text, with the last 32 bytes the MAC. Changing any covered byte must
// break verification. "too short" is 41 bytes, less than 1 + 8 + 16 + 16 + 32 = 73.
TEST(Fernet, DamagedOrForeignTokensAreRejected) {
  const Fernet fernet = key();
  const std::string token = kVectorToken;
  const std::size_t raw_size = base64url_decode(token)->size();
  const struct {
    const char* name;
    std::string token;
  } cases[] = {
      {"wrong version", altered(token, 0, static_cast<char>(0x81))},
      {"changed time stamp", altered(token, 8, 0x01)},
      {"changed IV", altered(token, 9, 0x7f)},
      {"changed cipher text", altered(token, 30, 0x00)},
      {"changed MAC", altered(token, raw_size - 1, 0x00)},
      {"truncated", base64url_encode(base64url_decode(token)->substr(0, raw_size - 16))},
      {"too short", base64url_encode(std::string("\x80", 1) + std::string(40, '\0'))},
      {"bad base64", token.substr(0, 10) + "*" + token.substr(11)},
      {"standard alphabet", std::string(token).replace(token.find('_'), 1, "/")},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    const auto result = fernet.decrypt(c.token);
    EXPECT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error, FernetError::invalid_token) << c.name;
    EXPECT_FALSE(result.message.empty()) << c.name;
  }
  const auto other = key(Fernet::generate_key()).decrypt(token);
  EXPECT_EQ(other.error, FernetError::invalid_token) << "another key must not verify";
}

// The MAC covers the padding check: a correctly signed token whose plaintext padding is
// broken still fails cleanly instead of returning garbage.
TEST(Fernet, SignedButBadlyPaddedTokenIsRejected) {
  // The body is a version byte 0x80, a zero time, the vector IV and one 16-byte block of 0x11. It
  // is signed with the first 16 raw key bytes, so the MAC check passes and only the later
  // decryption checks can reject it.
  const std::string raw_key = *base64url_decode(kVectorKey);
  std::string body = std::string("\x80", 1) + std::string(8, '\0') + vector_iv() + std::string(16, '\x11');
  const std::string forged = base64url_encode(body + hmac_sha256(raw_key.substr(0, 16), body));
  const auto result = key().decrypt(forged);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error, FernetError::invalid_token);
}

TEST(Fernet, EncryptAtNeedsA16ByteIv) {
  // "short" is 5 bytes. This is reported as failed, not invalid_token, because it is the caller's
  // input and not a token.
  const auto result = key().encrypt_at("x", 0, "short");
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error, FernetError::failed);
}

// Tokens must pass between this implementation and Python's `cryptography` in both directions.
TEST(Fernet, InteroperatesWithPythonCryptography) {
  // The probe imports the module with a 30-second limit. The test is skipped, not failed, when the
  // import does not succeed.
  const ProcessResult probe = run_process({{"python3", "-c", "import cryptography.fernet"}}, {{}, 30.0});
  if (!probe.succeeded()) GTEST_SKIP() << "python3 with the cryptography package is not available";

  const std::string key_text = Fernet::generate_key();
  const Fernet fernet = key(key_text);
  const std::string text = "Grüße ✅ " + std::string(100, 'z');
  // The request carries the key, a token made on this side, and the text for Python to encrypt.
  const json request = {{"key", key_text}, {"token", *fernet.encrypt(text).value}, {"text", text}};
  const char* script =
      "import json, sys\n"
      "from cryptography.fernet import Fernet\n"
      "d = json.load(sys.stdin)\n"
      "f = Fernet(d['key'].encode())\n"
      "print(json.dumps({'read': f.decrypt(d['token'].encode()).decode('utf-8'),\n"
      "                  'token': f.encrypt(d['text'].encode('utf-8')).decode()}))\n";
  // The request goes to the script as JSON on stdin. Python decrypts this side's token and returns
  // its own token, which this side must then decrypt.
  const ProcessResult run = run_process({{"python3", "-c", script}}, {dump_json(request), 30.0});
  ASSERT_TRUE(run.succeeded()) << run.describe() << "\n" << run.stderr_text;
  const json answer = json::parse(run.stdout_text);
  EXPECT_EQ(answer["read"], text);
  const auto theirs = fernet.decrypt(answer["token"].get<std::string>());
  ASSERT_TRUE(theirs.ok()) << theirs.message;
  EXPECT_EQ(*theirs.value, text);
}

}  // namespace
}  // namespace vantrel
