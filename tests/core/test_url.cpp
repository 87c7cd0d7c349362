/*
 * Checks that encode_path_segment keeps any input inside a single path segment and that
 * append_query adds encoded pairs in order to URLs of several shapes.
 */
#include <gtest/gtest.h>

#include "core/url.hpp"

namespace vantrel {
namespace {

TEST(Url, PathSegmentEncodingKeepsEverythingInsideOneSegment) {
  // '/', '?', '#', '%', spaces, bytes above 0x7F and NUL are percent-encoded, and "." and ".."
  // become %2E forms so they can't act as relative steps, while "..." is left as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"plain-Name_1.txt~", "plain-Name_1.txt~"},
      {"", ""},
      {"a/b", "a%2Fb"},
      {"../etc/passwd", "..%2Fetc%2Fpasswd"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"q?x=1#frag", "q%3Fx%3D1%23frag"},
      {"100%", "100%25"},
      {"a b+c", "a%20b%2Bc"},
      {"\xC3\xBC", "%C3%BC"},
      {std::string("nul\0x", 5), "nul%00x"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(encode_path_segment(input), expected) << input;
  }
}

TEST(Url, QueryComponentsAndAppending) {
  EXPECT_EQ(encode_query_component("a+b=c&d e/."), "a%2Bb%3Dc%26d%20e%2F.");
  const std::vector<std::pair<std::string, std::string>> query = {
      {"z", "1"}, {"a b", "x&y"}, {"z", ""}};
  // Pairs keep their order and duplicates, an existing query gets '&' first, a bare '?' is reused,
  // and a fragment stays at the end.
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/p", "http://h/p?z=1&a%20b=x%26y&z="},
      {"http://h/p?k=v", "http://h/p?k=v&z=1&a%20b=x%26y&z="},
      {"http://h/p?", "http://h/p?z=1&a%20b=x%26y&z="},
      {"http://h/p#top", "http://h/p?z=1&a%20b=x%26y&z=#top"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(append_query(url, query), expected) << url;
  EXPECT_EQ(append_query("http://h/p", {}), "http://h/p");
}

}  // namespace
}  // namespace vantrel
