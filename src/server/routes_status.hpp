#pragma once
#include "server/web_app.hpp"

namespace vantrel {

// /docs, /api-docs, /swagger/, /swagger.yaml and /api/status.
void register_status_routes(WebApp& app);

}  // namespace vantrel
