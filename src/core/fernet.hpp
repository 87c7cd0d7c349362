#pragma once
// Fernet tokens (AES-128-CBC with PKCS7 padding, authenticated with HMAC-SHA256), readable by
// any other Fernet implementation that shares the key. Failures come back as values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

enum class FernetError { none, invalid_key, invalid_token, failed };

// A text (a token or a plain text) or the reason there is none.
struct FernetResult {
  std::optional<std::string> value;
  FernetError error = FernetError::none;
  std::string message;  // why it failed; empty on success

  bool ok() const { return value.has_value(); }
  explicit operator bool() const { return ok(); }
};

class Fernet {
 public:
  // From the 44-character URL-safe Base64 text of 32 bytes: signing key first, then the
  // encryption key. None with a reason in `error` when the text is not such a key.
  static std::optional<Fernet> from_key(std::string_view key_text, std::string* error = nullptr);
  // A fresh random key in its text form.
  static std::string generate_key();

  // The token text for `plaintext`, stamped with the current time and a random IV.
  FernetResult encrypt(std::string_view plaintext) const;
  // The same with a given time and 16-byte IV, so a token can be reproduced exactly.
  FernetResult encrypt_at(std::string_view plaintext, std::uint64_t unix_time, std::string_view iv) const;
  // The plaintext of a token made with this key. The token's age is not checked.
  FernetResult decrypt(std::string_view token) const;

 private:
  Fernet(std::string signing_key, std::string encryption_key)
      : signing_key_(std::move(signing_key)), encryption_key_(std::move(encryption_key)) {}

  std::string signing_key_;
  std::string encryption_key_;
};

}  // namespace vantrel
