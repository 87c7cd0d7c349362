#pragma once
// AWS Signature Version 4 for header-signed requests (the Bedrock runtime needs nothing more).
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::llm {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // temporary credentials only
};

struct SigV4Request {
  std::string method;
  // The path exactly as it goes on the wire (already percent-encoded where needed).
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> query;  // unencoded names and values
  std::vector<std::pair<std::string, std::string>> headers;  // must include "host"
  std::string body;
};

struct SigV4Scope {
  std::string region;
  std::string service;
  std::string amz_date;  // "20150830T123600Z"
};

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string amz_date(std::chrono::system_clock::time_point when);

std::string sha256_hex(std::string_view data);
// Percent-encodes every byte outside A-Z a-z 0-9 - _ . ~ (AWS's UriEncode).
std::string aws_uri_encode(std::string_view text);

// The canonical URI: each segment of `path` encoded (again). Services other than S3 sign the
// wire path encoded a second time, so a model id's ':' sent as %3A is signed as %253A.
// `encode_again` false keeps the path as it is (S3's rule).
std::string sigv4_canonical_uri(const std::string& path, bool encode_again = true);
std::string sigv4_canonical_request(const SigV4Request& request, bool encode_path_again = true);
std::string sigv4_string_to_sign(const SigV4Scope& scope, const std::string& canonical_request);
std::string sigv4_signing_key(const std::string& secret, const SigV4Scope& scope);
// The Authorization header value.
std::string sigv4_authorization(const SigV4Request& request, const SigV4Scope& scope,
                                const AwsCredentials& credentials, bool encode_path_again = true);

}  // namespace vantrel::llm
