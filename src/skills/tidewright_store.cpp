/*
 * Creates the computer agent's drive folder and seeds it from an example drive. A "local"
 * TidewrightStore creates the folder on construction and logs a failure rather than throwing.
 */
#include "skills/tidewright_store.hpp"

#include <system_error>

#include "core/log.hpp"

namespace vantrel {
namespace fs = std::filesystem;

TidewrightStore::TidewrightStore(std::string type) : type_(std::move(type)) {
  if (type_ == "local") {
    if (auto error = create_vdrive_folder(); !error.empty())
      get_logger("tidewright_store")->error("❌ Could not create the drive folder: {}", error);
  }
}

std::string TidewrightStore::create_vdrive_folder() {
  std::error_code ec;
  if (fs::exists(kDriveFolder, ec)) return {};
  fs::create_directory(kDriveFolder, ec);
  return ec ? std::string(kDriveFolder) + ": " + ec.message() : std::string();
}

std::string seed_example_drive(const fs::path& example, const fs::path& drive) {
  std::error_code ec;
  if (fs::exists(drive, ec) || !fs::is_directory(example, ec)) return {};
  // Copied beside the drive and renamed into place, so a failed copy leaves no half drive.
  fs::path staging = drive;
  staging += ".seeding";
  // A staging folder left by an earlier failed run is removed before copying.
  fs::remove_all(staging, ec);
  fs::copy(example, staging, fs::copy_options::recursive, ec);
  if (!ec) fs::rename(staging, drive, ec);
  // Cleanup uses its own error code, so the copy or rename error is the one reported.
  if (ec) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return "cannot seed " + drive.string() + " from " + example.string() + ": " + ec.message();
  }
  return {};
}

}  // namespace vantrel
