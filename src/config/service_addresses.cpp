/*
 * Resolves the service base addresses from the environment, falling back to the built-in defaults,
 * with trailing slashes removed.
 */
#include "config/service_addresses.hpp"

#include "core/environment.hpp"

namespace vantrel {
namespace {
// Every trailing slash goes, so "x//" becomes "x".
std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}
}  // namespace

std::string auth_service_base_url() {
  return without_trailing_slash(environment().get_or("VANTREL_AUTH_SERVICE_URL", kDefaultAuthServiceUrl));
}

std::string orsivo_public_base_url() {
  return without_trailing_slash(environment().get_or("VANTREL_ORSIVO_PUBLIC_URL", kDefaultOrsivoPublicUrl));
}

}  // namespace vantrel
