/*
 * Maps autopilot state values to their descriptions through a table built once, on first use, from
 * kAutopilotStates.
 */
#include "services/state_descriptions.hpp"

#include "autopilot/autopilot_state.hpp"

namespace vantrel {

const std::map<std::string, std::string, std::less<>>& STATE_DESCRIPTIONS() {
  static const auto table = [] {
    std::map<std::string, std::string, std::less<>> t;
    // When a value appears twice, emplace keeps the first description.
    for (const auto& info : kAutopilotStates) t.emplace(info.value, info.description);
    return t;
  }();
  return table;
}

std::string get_state_description(std::string_view state_value) {
  const auto& table = STATE_DESCRIPTIONS();
  if (const auto it = table.find(state_value); it != table.end()) return it->second;
  // An unknown state value is returned unchanged as its own description.
  return std::string(state_value);
}

}  // namespace vantrel
