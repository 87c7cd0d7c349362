/*
 * Reads a KEY=value file line by line and sets each named variable the process environment lacks,
 * counting the ones the setter accepts. load_dotenv_once runs this for .env in the working
 * directory under std::call_once.
 */
#include "config/dotenv.hpp"

#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "core/atomic_file.hpp"
#include "core/environment.hpp"

namespace vantrel {
namespace {

std::string_view strip(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Double quotes take the usual escapes; single quotes keep the text literally; an unquoted
// value ends at " #", the start of a trailing comment.
std::string value_of(std::string_view raw) {
  raw = strip(raw);
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') return std::string(raw.substr(1, raw.size() - 2));
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    std::string out;
    const auto inner = raw.substr(1, raw.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      // A backslash that ends the text has nothing to escape and is kept as it is.
      if (inner[i] != '\\' || i + 1 == inner.size()) {
        out += inner[i];
        continue;
      }
      // Unknown escapes keep their backslash, so \d stays as two characters.
      switch (const char c = inner[++i]) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '"': case '\\': case '\'': out += c; break;
        default: out += '\\'; out += c;
      }
    }
    return out;
  }
  // Only a hash preceded by a space starts a comment, so a#b stays whole while a #b becomes a.
  if (const auto hash = raw.find(" #"); hash != std::string_view::npos) raw = strip(raw.substr(0, hash));
  return std::string(raw);
}

}  // namespace

int load_dotenv(const std::filesystem::path& path) {
  std::string content;
  if (!read_file(path, content)) return 0;
  std::istringstream lines(content);
  std::string line;
  int added = 0;
  while (std::getline(lines, line)) {
    std::string_view text = strip(line);
    if (text.empty() || text.front() == '#') continue;
    // Accepts shell-style lines such as export KEY=value.
    if (text.starts_with("export ")) text = strip(text.substr(7));
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name(strip(text.substr(0, eq)));
    // This is checked for every line, so a name repeated later in the file keeps its first value.
    if (name.empty() || environment().get(name)) continue;
    if (environment().set(name, value_of(text.substr(eq + 1)))) ++added;
  }
  return added;
}

void load_dotenv_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    // If the working directory cannot be read, nothing is loaded and the call still counts as
    // done.
    if (!ec) load_dotenv(cwd / ".env");
  });
}

}  // namespace vantrel
