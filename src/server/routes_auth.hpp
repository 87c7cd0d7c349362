#pragma once
// Sign-in and the pages behind it: /, /login (GET and POST), /listener, /computer_agent and
// /logout, and the runtime credentials a sign-in leaves in the process environment.
#include <memory>

#include "core/json.hpp"
#include "server/login.hpp"
#include "server/web_app.hpp"

namespace vantrel {

// Neither outbound sign-in request may hold a request thread longer than this: the services
// set no bound of their own, and a silent one would otherwise hang the sign-in page forever.
inline constexpr double kAuthRequestTimeoutSeconds = 30;

// Sets USERNAME, ORSIVO_TOKEN and PERSON_ID together, or none of them: each value must be text
// (a JSON number is refused). A failure is logged as "Failed to update runtime credentials:
// {error}" and yields false.
bool update_runtime_credentials(const json& username, const json& orsivo_token, const json& person_id);

void register_auth_routes(WebApp& app, std::shared_ptr<LoginLayer> login);

}  // namespace vantrel
