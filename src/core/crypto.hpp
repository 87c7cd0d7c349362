#pragma once
// Small wrappers over OpenSSL for the primitives several components share.
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// Cryptographically secure random bytes.
std::string random_bytes(std::size_t count);
std::string hmac_sha256(std::string_view key, std::string_view data);
bool constant_time_equals(std::string_view a, std::string_view b);

// URL-safe Base64. `pad` keeps the trailing '='; decoding accepts both forms.
std::string base64url_encode(std::string_view data, bool pad = true);
std::optional<std::string> base64url_decode(std::string_view text);
std::string base64_encode(std::string_view data);
std::optional<std::string> base64_decode(std::string_view text);
std::string hex_encode(std::string_view data);

}  // namespace vantrel
