/*
 * Turns the signed session's stored user id into a user record. It also wraps protected handlers
 * so that each request loads the session, checks the user, runs the handler or redirects, and
 * saves the session back.
 */
#include "server/login.hpp"

#include <charconv>

namespace vantrel {
namespace {

// The id as stored: decimal text, the form it has in the cookie. Anything else is nobody.
std::optional<int> stored_id(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  int id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Accepts only whole decimal text within int range: "42" gives 42, while "", "42a", " 42" and a
  // number out of range give nothing, as does a JSON number that is not text.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

}  // namespace

LoginLayer::LoginLayer(WebApp& app, std::shared_ptr<UserTable> users)
    : app_(app), users_(std::move(users)) {}

std::optional<User> LoginLayer::current_user(const Session& session) const {
  if (!session.data.contains(kSessionUserKey)) return std::nullopt;
  auto id = stored_id(session.data[kSessionUserKey]);
  if (!id) return std::nullopt;
  return users_->find_by_id(*id);
}

void LoginLayer::login_user(Session& session, const User& user) const {
  session.set(kSessionUserKey, std::to_string(user.id));
}

void LoginLayer::logout_user(Session& session) const { session.remove(kSessionUserKey); }

Session LoginLayer::load_session(const httplib::Request& req) const { return app_.sessions().load(req); }

void LoginLayer::save_session(const httplib::Request& req, httplib::Response& res,
                              const Session& session) const {
  app_.sessions().save(session, res, request_scheme(req) == "https");
}

httplib::Server::Handler LoginLayer::require_login(ProtectedHandler handler) const {
  // The captured shared_ptr keeps this layer alive as long as the handler exists; it is non-null
  // only when the layer is already owned by a shared_ptr.
  return [this, keep_alive = weak_from_this().lock(), handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    Session session = load_session(req);
    auto user = current_user(session);
    if (!user) {
      session.flash(kLoginRequiredMessage);
      app_.redirect(res, "/login");
    } else {
      SignedIn signed_in{*user, session};
      handler(req, res, signed_in);
    }
    // Saved on both branches, so the login-required flash reaches the /login page and handler
    // changes such as logout are kept.
    save_session(req, res, session);
  };
}

}  // namespace vantrel
