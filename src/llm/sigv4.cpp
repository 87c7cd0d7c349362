/*
 * Builds the AWS Signature Version 4 Authorization header for a request signed through its
 * headers. sigv4_authorization chains the steps in order. sigv4_canonical_request joins the
 * method, the canonical path, the sorted encoded query, the sorted lower-case headers and the
 * body's SHA-256 into one text. sigv4_string_to_sign hashes that text under the date and
 * credential scope. sigv4_signing_key derives a key from the secret by chained HMACs, and the hex
 * HMAC of the string to sign is the signature. The scope's amz_date must begin with the YYYYMMDD
 * day, as amz_date produces it.
 */
#include "llm/sigv4.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

#include "core/crypto.hpp"

namespace vantrel::llm {

// gmtime_r converts to UTC, so the text does not depend on the local time zone; the 16-character
// result and its terminator fit the buffer.
std::string amz_date(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &utc);
  return buffer;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest writes the 32 raw bytes of the SHA-256 digest, which are handed to hex_encode for
  // the text form.
  EVP_Digest(data.data(), data.size(), md, &length, EVP_sha256(), nullptr);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(md), length));
}

std::string aws_uri_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Every other byte becomes '%' and two upper-case hex digits, high nibble first: ':' (0x3A)
    // gives "%3A", a space "%20" and '/' "%2F". Because '/' would be encoded, sigv4_canonical_uri
    // encodes segment by segment.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string sigv4_canonical_uri(const std::string& path, bool encode_again) {
  // An empty path signs as "/"; with encode_again false the path comes back untouched.
  if (path.empty()) return "/";
  if (!encode_again) return path;
  std::string out;
  size_t start = 0;
  // Splits on '/', encodes each segment and keeps the slashes. The <= lets a trailing slash yield
  // a final empty segment, so "/a/" stays "/a/". Example: "/model/x%3Ay/invoke" becomes
  // "/model/x%253Ay/invoke", since '%' itself encodes to %25.
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    out += aws_uri_encode(std::string_view(path).substr(start, end - start));
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Leading/trailing blanks removed and inner runs of blanks collapsed to one.
std::string trim_collapse(const std::string& value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    // blank is raised only once something has been written, so leading blanks add nothing; a
    // trailing run never emits its space because no character follows it. Example: "  a \t b  "
    // gives "a b".
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Sorted lower-case names to joined values; repeated headers are joined with ",".
std::map<std::string, std::string> canonical_headers(const SigV4Request& request) {
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) {
    // Names are lower-cased before lookup, so "Host" and "host" share one entry, and later values
    // follow earlier ones after a comma. The map keeps names in byte order, and both the header
    // block and the signed list use that order.
    auto& slot = headers[lower(name)];
    slot += (slot.empty() ? "" : ",") + trim_collapse(value);
  }
  return headers;
}

std::string signed_header_list(const std::map<std::string, std::string>& headers) {
  std::string out;
  // Example: content-type, host and x-amz-date give "content-type;host;x-amz-date".
  for (const auto& [name, value] : headers) out += (out.empty() ? "" : ";") + name;
  return out;
}

std::string date_of(const SigV4Scope& scope) { return scope.amz_date.substr(0, 8); }

std::string credential_scope(const SigV4Scope& scope) {
  // Example: "YYYYMMDD/us-east-1/bedrock/aws4_request" for that region and service.
  return date_of(scope) + "/" + scope.region + "/" + scope.service + "/aws4_request";
}

}  // namespace

std::string sigv4_canonical_request(const SigV4Request& request, bool encode_path_again) {
  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [name, value] : request.query) {
    // Names and values are encoded before sorting, so pairs are ordered by their encoded bytes,
    // name first, with the value breaking ties.
    query.emplace_back(aws_uri_encode(name), aws_uri_encode(value));
  }
  std::sort(query.begin(), query.end());
  std::string query_text;
  for (const auto& [name, value] : query) {
    query_text += (query_text.empty() ? "" : "&") + name + "=" + value;
  }
  const auto headers = canonical_headers(request);
  std::string header_text;
  for (const auto& [name, value] : headers) header_text += name + ":" + value + "\n";
  // Each header line already ends in a newline, so the extra one leaves a blank line before the
  // signed header list. The last line is the hex SHA-256 of the body, which is the hash of the
  // empty string when there is no body.
  return request.method + "\n" + sigv4_canonical_uri(request.path, encode_path_again) + "\n" +
         query_text + "\n" + header_text + "\n" + signed_header_list(headers) + "\n" +
         sha256_hex(request.body);
}

std::string sigv4_string_to_sign(const SigV4Scope& scope, const std::string& canonical_request) {
  return "AWS4-HMAC-SHA256\n" + scope.amz_date + "\n" + credential_scope(scope) + "\n" +
         sha256_hex(canonical_request);
}

std::string sigv4_signing_key(const std::string& secret, const SigV4Scope& scope) {
  // Each raw HMAC output keys the next step (day, region, service, then the fixed terminator), so
  // the key serves only that day, region and service.
  const std::string k_date = hmac_sha256("AWS4" + secret, date_of(scope));
  const std::string k_region = hmac_sha256(k_date, scope.region);
  const std::string k_service = hmac_sha256(k_region, scope.service);
  return hmac_sha256(k_service, "aws4_request");
}

std::string sigv4_authorization(const SigV4Request& request, const SigV4Scope& scope,
                                const AwsCredentials& credentials, bool encode_path_again) {
  const std::string to_sign =
      sigv4_string_to_sign(scope, sigv4_canonical_request(request, encode_path_again));
  const std::string signature =
      hex_encode(hmac_sha256(sigv4_signing_key(credentials.secret_access_key, scope), to_sign));
  // The signed header list is rebuilt from the same request, so it matches the one inside the
  // canonical request.
  return "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" +
         credential_scope(scope) + ", SignedHeaders=" +
         signed_header_list(canonical_headers(request)) + ", Signature=" + signature;
}

}  // namespace vantrel::llm
