#pragma once
// The login layer: the signed session cookie carries the signed-in user's id and nothing else;
// every request looks that id up in the user table. Protected routes are wrapped with
// require_login, which sends a visitor without a sign-in to /login with a notice.
#include <httplib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/session.hpp"
#include "server/user_table.hpp"
#include "server/web_app.hpp"

namespace vantrel {

inline constexpr const char* kSessionUserKey = "_user_id";
inline constexpr const char* kLoginRequiredMessage = "Please log in to access this page.";

// What a protected handler receives besides the request: the signed-in user and the session,
// which the wrapper saves into the response after the handler returns.
struct SignedIn {
  User user;
  Session& session;
};
using ProtectedHandler =
    std::function<void(const httplib::Request&, httplib::Response&, SignedIn&)>;

// Held by shared_ptr in the server, so the handlers it hands out keep it alive.
class LoginLayer : public std::enable_shared_from_this<LoginLayer> {
 public:
  LoginLayer(WebApp& app, std::shared_ptr<UserTable> users);

  UserTable& users() { return *users_; }
  WebApp& app() { return app_; }

  // The user whose id the session holds, when that id names a record.
  std::optional<User> current_user(const Session& session) const;
  void login_user(Session& session, const User& user) const;
  // Forgets the user's id; the rest of the session (pending messages) stays.
  void logout_user(Session& session) const;

  // The session cookie of `req`, and writing it back (Secure when the request came over https).
  Session load_session(const httplib::Request& req) const;
  void save_session(const httplib::Request& req, httplib::Response& res, const Session& session) const;

  // Runs `handler` for a signed-in user; otherwise flashes kLoginRequiredMessage and
  // redirects (302) to /login.
  httplib::Server::Handler require_login(ProtectedHandler handler) const;

 private:
  WebApp& app_;
  std::shared_ptr<UserTable> users_;
};

}  // namespace vantrel
