// Signature Version 4 against vectors published in AWS's test suite and documentation.
#include "llm/sigv4.hpp"

#include <gtest/gtest.h>

#include "core/crypto.hpp"

namespace vantrel::llm {
namespace {

// Checks the AWS Signature Version 4 signer: whole Authorization headers for fixed requests, the
// canonical request string it builds, the second encoding of paths that are already escaped, and
// the derived signing key. All the signing tests share one fixed set of credentials and one scope,
// so every result is deterministic and can be compared with known signatures.
const AwsCredentials kSuiteCredentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
// The scope holds region, service and a timestamp; the Credential field of the header uses only
// the date part of the timestamp.
const SigV4Scope kSuiteScope{"us-east-1", "service", "20150830T123600Z"};

struct Vector {
  const char* name;
  const char* method;
  const char* path;
  // Query pairs are given in any order; the signer sorts them.
  std::vector<std::pair<std::string, std::string>> query;
  const char* signature;
};

TEST(SigV4, MatchesTheAwsTestSuite) {
  const Vector vectors[] = {
      {"get-vanilla", "GET", "/", {}, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla", "POST", "/", {}, "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-empty-query-key", "GET", "/", {{"Param1", "value1"}},
       "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
  };
  for (const auto& v : vectors) {
    SigV4Request request;
    request.method = v.method;
    request.path = v.path;
    request.query = v.query;
    // Only these two headers are set, so SignedHeaders lists exactly host and x-amz-date.
    request.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
    EXPECT_EQ(sigv4_authorization(request, kSuiteScope, kSuiteCredentials),
              std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/"
                          "aws4_request, SignedHeaders=host;x-amz-date, Signature=") + v.signature)
        << v.name;
  }
}

TEST(SigV4, CanonicalRequestEncodesPathSortsQueryAndNormalisesHeaders) {
  SigV4Request request;
  request.method = "GET";
  request.path = "/\xE1\x88\xB4";  // get-utf8: the raw path, encoded once for signing
  // The query is sorted by key, and a space is encoded as %20, not +.
  request.query = {{"b", "2 3"}, {"a", "1"}};
  // Header names are lowercased and values trimmed, with inner runs of spaces collapsed to one, so
  // "a   b" is signed as "a b".
  request.headers = {{"X-Amz-Date", "20150830T123600Z"}, {"Host", "  example.amazonaws.com "},
                     {"My-Header1", "a   b"}};
  EXPECT_EQ(sigv4_canonical_request(request),
            "GET\n/%E1%88%B4\na=1&b=2%203\nhost:example.amazonaws.com\nmy-header1:a b\n"
            "x-amz-date:20150830T123600Z\n\nhost;my-header1;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Bedrock's model ids travel as %3A and are signed as %253A.
  EXPECT_EQ(sigv4_canonical_uri("/model/us.anthropic.claude-v1%3A0/converse"),
            "/model/us.anthropic.claude-v1%253A0/converse");
}

TEST(SigV4, SigningKeyMatchesTheDocumentedExample) {
  // The key is derived from the secret and from the scope's date, region and service, here iam.
  EXPECT_EQ(hex_encode(sigv4_signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                         {"us-east-1", "iam", "20150830T123600Z"})),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

}  // namespace
}  // namespace vantrel::llm
