/*
 * Percent-encodes URL pieces byte by byte, keeping only the unreserved set. Query pairs are joined
 * with '=' and '&', and append_query adds the result to a URL in front of its fragment.
 */
#include "core/url.hpp"

namespace vantrel {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// High nibble first, then low, in upper case: a blank (0x20) gives %20 and '/' gives %2F.
void append_percent(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 0x0F];
}

}  // namespace

std::string encode_query_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

std::string encode_path_segment(std::string_view text) {
  // Only these two exact segments are affected; "..." or "a." contain only unreserved bytes and
  // come out unchanged.
  if (text == "." || text == "..") {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) append_percent(out, '.');
    return out;
  }
  return encode_query_component(text);
}

std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += encode_query_component(name);
    out += '=';
    out += encode_query_component(value);
  }
  return out;
}

std::string append_query(std::string_view url,
                         const std::vector<std::pair<std::string, std::string>>& query) {
  if (query.empty()) return std::string(url);
  std::string_view fragment;
  // The fragment is cut off and re-appended last: /p?a=1#top with b = "x y" gives
  // /p?a=1&b=x%20y#top.
  if (auto hash = url.find('#'); hash != std::string_view::npos) {
    fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  std::string out(url);
  // Without a '?' one is added. A URL already ending in '?' or '&' gets no extra separator.
  // out.back() only runs once a '?' was found, so out is non-empty.
  if (out.find('?') == std::string::npos) {
    out += '?';
  } else if (out.back() != '?' && out.back() != '&') {
    out += '&';
  }
  out += encode_query(query);
  out += fragment;
  return out;
}

}  // namespace vantrel
