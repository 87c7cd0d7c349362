#pragma once
// Built-in addresses of the outside services. Each sits under a reserved domain so nothing is
// ever sent to a stranger's host, and each can be replaced through the process environment
// (staging, tests): VANTREL_AUTH_SERVICE_URL and VANTREL_ORSIVO_PUBLIC_URL.
#include <string>

namespace vantrel {

inline constexpr const char* kDefaultAuthServiceUrl = "https://auth.vantrel.example";
inline constexpr const char* kDefaultOrsivoPublicUrl = "https://public.orsivo.example";

// The authentication service that checks user name and access code at sign-in.
std::string auth_service_base_url();
// The Orsivo public base: token exchange at sign-in and node credentials.
std::string orsivo_public_base_url();

}  // namespace vantrel
