#pragma once
// Signed client-side sessions: the cookie holds the session's JSON with an HMAC-SHA256 over it,
// so the browser can read it but not change it. Nothing secret is ever put in a session.
#include <httplib.h>

#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace vantrel {

inline constexpr const char* kSessionCookie = "session";

struct Session {
  json data = json::object();
  bool modified = false;

  void set(const std::string& key, json value);
  void remove(const std::string& key);
  void clear();

  // Messages kept for the next page that shows them.
  void flash(const std::string& message, const std::string& category = "message");
  // Returns and removes the pending messages as (category, message) pairs.
  std::vector<std::pair<std::string, std::string>> take_flashes();
};

class SessionCodec {
 public:
  explicit SessionCodec(std::string key);

  std::string encode(const json& data) const;
  // An unsigned, tampered or malformed cookie yields an empty session.
  json decode(const std::string& cookie_value) const;

  Session load(const httplib::Request& req) const;
  // Adds Set-Cookie when the session changed: HttpOnly, SameSite=Lax, Path=/; an emptied
  // session removes the cookie.
  void save(const Session& session, httplib::Response& res, bool secure = false) const;

 private:
  std::string key_;
};

// The value of a named cookie in the request's Cookie header, parsed by hand.
std::string cookie_value(const httplib::Request& req, const std::string& name);

}  // namespace vantrel
