/*
 * Loads a prompt template from <folder>/<owner>/<name>.json after checking both identifier parts.
 * A bad identifier, a missing file or a malformed prompt is returned as an error string instead of
 * a template.
 */
#include "llm/prompt_hub.hpp"

#include <cctype>
#include <fstream>
#include <sstream>

#include "core/app_paths.hpp"

namespace vantrel::llm {
namespace {

// Only letters, digits, '-', '_' and '.' pass, and "." and ".." are refused, so a part cannot step
// into another folder.
bool safe_name(const std::string& part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (unsigned char c : part) {
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

}  // namespace

PromptHub::PromptHub() : folder_(resource_dir() / "prompts") {}

PromptPullResult PromptHub::pull(const std::string& identifier) const {
  PromptPullResult result;
  const size_t slash = identifier.find('/');
  const std::string owner = identifier.substr(0, slash);
  // Without a slash the name is empty and fails. With more than one slash the name keeps one, e.g.
  // "a/b/c" gives name "b/c", which also fails.
  const std::string name = slash == std::string::npos ? "" : identifier.substr(slash + 1);
  if (!safe_name(owner) || !safe_name(name)) {
    result.error = "Invalid prompt identifier '" + identifier + "' (expected owner/name)";
    return result;
  }
  const auto path = folder_ / owner / (name + ".json");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    result.error = "Prompt '" + identifier + "' not found";
    return result;
  }
  std::ostringstream content;
  content << in.rdbuf();
  const json parsed = parse_json_or_discarded(content.str());
  std::string why = "not JSON";
  // why starts as "not JSON" and is handed to from_json, which is given the chance to put its own
  // reason in its place.
  if (!parsed.is_discarded()) result.prompt = ChatPromptTemplate::from_json(parsed, &why);
  if (!result.prompt) result.error = "Prompt '" + identifier + "' is malformed: " + why;
  return result;
}

PromptPullResult pull_prompt(const std::string& identifier) { return PromptHub().pull(identifier); }

}  // namespace vantrel::llm
