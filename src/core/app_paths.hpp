#pragma once
// Where the program finds its own files.
//
// A build counts as packaged when its resource directory was installed beside it, that is
// <directory of the executable>/../share/vantrel-client exists. An uninstalled build uses the
// source tree's resources/ folder. VANTREL_RESOURCE_DIR overrides both.
#include <filesystem>

namespace vantrel {

std::filesystem::path executable_dir();
bool is_packaged();
std::filesystem::path resource_dir();
// The vendored Swagger UI: static/swagger-ui under the resources when installed there, else
// the source tree's vendor/swagger-ui.
std::filesystem::path swagger_ui_dir(const std::filesystem::path& resources);

}  // namespace vantrel
