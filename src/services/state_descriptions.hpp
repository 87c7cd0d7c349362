#pragma once
// The autopilot state rows are found by description text; these map a state's value to it.
#include <map>
#include <string>
#include <string_view>

namespace vantrel {

// Value ("get_task_list") to row description ("Get Task list"), for the thirteen states.
const std::map<std::string, std::string, std::less<>>& STATE_DESCRIPTIONS();

// The description of a known state value, else the value itself.
std::string get_state_description(std::string_view state_value);

}  // namespace vantrel
