#pragma once
// The process-wide table of named settings shared by the desktop client and the autopilot:
// built-in defaults, overlaid by app_config.json or else .env.
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "core/json.hpp"

namespace vantrel {

// The built-in address of the Orsivo service; a reserved name so nothing leaves for a stranger's host.
inline constexpr const char* kDefaultOrsivoBaseUrl = "https://api.orsivo.example";

struct ConfigLocations {
  std::filesystem::path config_file;  // app_config.json
  std::filesystem::path env_file;     // .env
  // Packaged: beside the executable / in the resource directory; otherwise the working directory.
  static ConfigLocations standard();
};

class SetupConfig {
 public:
  explicit SetupConfig(ConfigLocations locations = ConfigLocations::standard(),
                       std::ostream& out = std::cout);

  // The stored value when the key exists (even if empty); else `fallback` when it is a non-empty
  // value; else the empty text.
  json get(const std::string& key, const json& fallback = json()) const;
  // The value's text form as the environment would receive it ("30", "2.5", "True").
  std::string get_text(const std::string& key, const std::string& fallback = "") const;
  void set(const std::string& key, json value);
  void apply_to_environment() const;
  void save_config_file();
  json table() const;

  const ConfigLocations& locations() const { return locations_; }

  static bool is_truthy(const json& value);
  static std::string text_form(const json& value);

 private:
  void _load_default_config();
  void _load_config_file();
  std::filesystem::path _get_config_path() const { return locations_.config_file; }
  std::filesystem::path _get_env_path() const { return locations_.env_file; }
  // Empty on success, else the reason the file could not be read.
  std::string _load_env_file(const std::filesystem::path& path);

  ConfigLocations locations_;
  std::ostream& out_;
  mutable std::mutex mutex_;
  json table_ = json::object();
};

// Created at the first call, once per process.
SetupConfig& get_config();
// get_config() then apply_to_environment(); the desktop client calls it once at start-up.
SetupConfig& init_config();

}  // namespace vantrel
