#pragma once
// Page templates (mustache), re-read whenever their file changes on disk.
// Every template in the folder can be included by another as a partial: {{> base}} for base.html.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace vantrel {

class TemplateStore {
 public:
  explicit TemplateStore(std::filesystem::path dir);

  // The rendered page, or nullopt with `error` set when the template is missing or broken.
  std::optional<std::string> render(const std::string& name, const json& context,
                                    std::string* error = nullptr);

 private:
  std::optional<std::string> source(const std::string& name);

  struct Entry {
    std::filesystem::file_time_type mtime;
    std::string text;
  };
  std::filesystem::path dir_;
  std::mutex mutex_;
  std::map<std::string, Entry> cache_;
};

}  // namespace vantrel
