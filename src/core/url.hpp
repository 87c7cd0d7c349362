#pragma once
// Percent-encoding for building URLs from untrusted pieces.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

// RFC 3986: every byte except the unreserved A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex),
// so "/", "?", "#" and "%" cannot leave the segment. "." and ".." are encoded as %2E / %2E%2E,
// which keeps them from being read as dot-segments by servers that normalise paths.
std::string encode_path_segment(std::string_view text);

// The same unreserved set for a query name or value; a blank becomes %20 (not "+").
std::string encode_query_component(std::string_view text);

// "a=1&b=2" from ordered pairs, each side encoded with encode_query_component.
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// `url` with `query` appended ("?" or "&" as needed), before any "#fragment".
std::string append_query(std::string_view url,
                         const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace vantrel
