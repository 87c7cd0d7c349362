/*
 * Keeps a session in a signed cookie: Session holds JSON data plus a modified flag that each
 * change sets, SessionCodec::load fills a Session from the request cookie, and save writes
 * Set-Cookie only when the flag is set. The cookie is base64url JSON, a dot, and an HMAC-SHA256 of
 * that encoded text, and decode yields an empty object for any bad format, signature or non-object
 * payload.
 */
#include "server/session.hpp"

#include "core/crypto.hpp"

namespace vantrel {

void Session::set(const std::string& key, json value) {
  data[key] = std::move(value);
  modified = true;
}

void Session::remove(const std::string& key) {
  if (data.contains(key)) {
    data.erase(key);
    modified = true;
  }
}

void Session::clear() {
  // Clearing an already empty session sends no cookie.
  if (!data.empty()) modified = true;
  data = json::object();
}

void Session::flash(const std::string& message, const std::string& category) {
  // Flashes are [category, message] pairs; a non-array value under "_flashes" is replaced.
  if (!data.contains("_flashes") || !data["_flashes"].is_array()) data["_flashes"] = json::array();
  data["_flashes"].push_back(json::array({category, message}));
  modified = true;
}

std::vector<std::pair<std::string, std::string>> Session::take_flashes() {
  std::vector<std::pair<std::string, std::string>> out;
  if (!data.contains("_flashes")) return out;
  for (const auto& item : data["_flashes"]) {
    // Malformed items are dropped without notice.
    if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string())
      out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
  }
  // Marks the session modified, so the emptied list reaches the cookie.
  remove("_flashes");
  return out;
}

SessionCodec::SessionCodec(std::string key) : key_(std::move(key)) {}

std::string SessionCodec::encode(const json& data) const {
  std::string payload = base64url_encode(data.dump(), false);
  // The signature covers the encoded text, so decode can check it before decoding anything.
  return payload + "." + base64url_encode(hmac_sha256(key_, payload), false);
}

json SessionCodec::decode(const std::string& cookie) const {
  // The last dot separates the parts, since base64url text contains no dot.
  auto dot = cookie.rfind('.');
  if (dot == std::string::npos) return json::object();
  std::string payload = cookie.substr(0, dot);
  auto signature = base64url_decode(cookie.substr(dot + 1));
  // A constant-time comparison does not reveal how many leading bytes of the signature matched.
  if (!signature || !constant_time_equals(*signature, hmac_sha256(key_, payload))) return json::object();
  auto raw = base64url_decode(payload);
  if (!raw) return json::object();
  json data = parse_json_or_discarded(*raw);
  return data.is_object() ? data : json::object();
}

Session SessionCodec::load(const httplib::Request& req) const {
  Session s;
  std::string value = cookie_value(req, kSessionCookie);
  if (!value.empty()) s.data = decode(value);
  return s;
}

void SessionCodec::save(const Session& session, httplib::Response& res, bool secure) const {
  if (!session.modified) return;
  std::string attrs = "; HttpOnly; Path=/; SameSite=Lax";
  if (secure) attrs += "; Secure";
  if (session.data.empty()) {
    // Empty data expires the cookie instead of writing an empty one.
    res.set_header("Set-Cookie", std::string(kSessionCookie) +
                                     "=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0" + attrs);
  } else {
    res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + encode(session.data) + attrs);
  }
}

// Takes the first match across all Cookie headers, comparing names exactly; trailing spaces and
// one pair of surrounding quotes are removed, so `a=1; sid="xyz" ` gives xyz for "sid", and an
// absent name gives empty text.
std::string cookie_value(const httplib::Request& req, const std::string& name) {
  auto range = req.headers.equal_range("Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    const std::string& header = it->second;
    std::size_t pos = 0;
    while (pos < header.size()) {
      auto end = header.find(';', pos);
      if (end == std::string::npos) end = header.size();
      std::string part = header.substr(pos, end - pos);
      pos = end + 1;
      auto b = part.find_first_not_of(' ');
      if (b == std::string::npos) continue;
      part = part.substr(b);
      auto eq = part.find('=');
      if (eq == std::string::npos) continue;
      if (part.substr(0, eq) == name) {
        std::string value = part.substr(eq + 1);
        while (!value.empty() && value.back() == ' ') value.pop_back();
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
          value = value.substr(1, value.size() - 2);
        return value;
      }
    }
  }
  return {};
}

}  // namespace vantrel
