#pragma once
// The computer agent's drive: the folder `vdrive` in the working directory, which holds the
// recording, the pending and saved replay scripts and the skill metadata. Every program of the
// computer agent (recorder, converter, replay scripts, server routes) names it by this relative
// path, so they must all run in the same working directory.
//
// An installed client seeds an absent drive from the example drive among its resources
// (<prefix>/share/vantrel-client/vdrive) at start-up; an uninstalled build starts with whatever
// the working directory holds.
#include <filesystem>
#include <string>

namespace vantrel {

inline constexpr const char* kDriveFolder = "vdrive";

class TidewrightStore {
 public:
  // A "local" store creates the drive folder when it is missing; other types create nothing.
  explicit TidewrightStore(std::string type = "local");

  // Creates `vdrive` (one level, no parents) when it does not exist. Returns an empty text on
  // success, else the error.
  std::string create_vdrive_folder();
  static std::string get_drive_path() { return kDriveFolder; }
  const std::string& type() const { return type_; }

 private:
  std::string type_;
};

// Copies the example drive `example` to `drive` when `drive` does not exist yet; an existing
// drive is never touched. Returns an empty text on success (or when there was nothing to do),
// else the error.
std::string seed_example_drive(const std::filesystem::path& example, const std::filesystem::path& drive);

}  // namespace vantrel
