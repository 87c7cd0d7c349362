/*
 * Renders mustache templates from one folder and caches each file's text by name, re-reading a
 * file when its modification time differs from the cached one. A render first turns the JSON
 * context into the mustache library's data tree. It then registers every .html file in the folder
 * as a partial under its stem, and each partial is fetched lazily through the same cache. One
 * mutex guards the cache, so concurrent renders share it.
 */
#include "server/templates.hpp"

#include <kainjow/mustache.hpp>

#include "core/atomic_file.hpp"

namespace vantrel {
namespace fs = std::filesystem;
using kainjow::mustache::data;
using kainjow::mustache::mustache;

namespace {

// Numbers fall to the default case and render as their JSON text, so 3 becomes "3". Null becomes
// false, so a {{#key}} section on a null member is skipped.
data to_data(const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      data d{data::type::object};
      for (auto it = value.begin(); it != value.end(); ++it) d.set(it.key(), to_data(it.value()));
      return d;
    }
    case json::value_t::array: {
      data d{data::type::list};
      for (const auto& item : value) d.push_back(to_data(item));
      return d;
    }
    case json::value_t::string: return data{value.get<std::string>()};
    case json::value_t::boolean: return data{value.get<bool>()};
    case json::value_t::null: return data{false};
    default: return data{value.dump()};
  }
}

}  // namespace

TemplateStore::TemplateStore(fs::path dir) : dir_(std::move(dir)) {}

std::optional<std::string> TemplateStore::source(const std::string& name) {
  fs::path path = dir_ / name;
  std::error_code ec;
  auto mtime = fs::last_write_time(path, ec);
  // A missing file returns nullopt before the lock is taken. Its old cache entry, if any, is left
  // in place.
  if (ec) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = cache_.find(name);
  // Only an exact match of the modification time reuses the cached text, so any change on disk
  // forces a fresh read.
  if (it != cache_.end() && it->second.mtime == mtime) return it->second.text;
  std::string text;
  if (!read_file(path, text)) return std::nullopt;
  cache_[name] = {mtime, text};
  return text;
}

std::optional<std::string> TemplateStore::render(const std::string& name, const json& context,
                                                 std::string* error) {
  auto text = source(name);
  if (!text) {
    if (error) *error = "template not found: " + name;
    return std::nullopt;
  }
  // A non-object context is replaced by an empty object, because the partials below are added as
  // members of the top-level object.
  data d = to_data(context.is_object() ? context : json::object());
  std::error_code ec;
  // If the folder cannot be listed, the error code stops the loop and no partials are set. The
  // main template still renders.
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    if (entry.path().extension() != ".html") continue;
    std::string file = entry.path().filename().string();
    d.set(entry.path().stem().string(),
          kainjow::mustache::partial([this, file] { return source(file).value_or(""); }));
  }
  mustache tmpl{*text};
  if (!tmpl.is_valid()) {
    if (error) *error = tmpl.error_message();
    return std::nullopt;
  }
  std::string out = tmpl.render(d);
  if (!tmpl.is_valid()) {
    if (error) *error = tmpl.error_message();
    return std::nullopt;
  }
  return out;
}

}  // namespace vantrel
