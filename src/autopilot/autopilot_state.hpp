#pragma once
// The autopilot's thirteen states: each has a value text and the description that names its
// row in the state store. Header-only so the state store can use the table on its own.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace vantrel {

enum class AutopilotState {
  LAUNCH,
  GET_TASK_LIST,
  GET_EVENT_WORKFLOWS,
  GET_NOTES,
  GET_UPDATED_ACCOUNT_INFO,
  GET_CONVERSATION_HISTORY,
  GET_CURRENT_SCHEDULE,
  CREATE_EVENTS_FOR_TASKS,
  CREATE_SYSTEM_EVENT_UPDATE_SCHEDULE,
  CREATE_SYSTEM_EVENT_CLEANUP_MEMORY,
  CREATE_SYSTEM_EVENT_REFLECTION,
  EXECUTE_CURRENT_EVENTS,
  REST,
};

struct AutopilotStateInfo {
  AutopilotState state;
  std::string_view member;       // "GET_TASK_LIST", as the log lines name it
  std::string_view value;        // "get_task_list"
  std::string_view description;  // "Get Task list": the key of the state's row
};

// Declaration order, which is also the order of a run and of a reset.
inline constexpr std::array<AutopilotStateInfo, 13> kAutopilotStates{{
    {AutopilotState::LAUNCH, "LAUNCH", "launch", "Launch"},
    {AutopilotState::GET_TASK_LIST, "GET_TASK_LIST", "get_task_list", "Get Task list"},
    {AutopilotState::GET_EVENT_WORKFLOWS, "GET_EVENT_WORKFLOWS", "get_event_workflows",
     "Get Event workflows for each task"},
    {AutopilotState::GET_NOTES, "GET_NOTES", "get_notes", "Get Notes for each task"},
    {AutopilotState::GET_UPDATED_ACCOUNT_INFO, "GET_UPDATED_ACCOUNT_INFO",
     "get_updated_account_info", "Get Updated account info"},
    {AutopilotState::GET_CONVERSATION_HISTORY, "GET_CONVERSATION_HISTORY",
     "get_conversation_history", "Get last N conversation history for each task"},
    {AutopilotState::GET_CURRENT_SCHEDULE, "GET_CURRENT_SCHEDULE", "get_current_schedule",
     "Get Current Schedule"},
    {AutopilotState::CREATE_EVENTS_FOR_TASKS, "CREATE_EVENTS_FOR_TASKS",
     "create_events_for_tasks", "Create events for each task"},
    {AutopilotState::CREATE_SYSTEM_EVENT_UPDATE_SCHEDULE, "CREATE_SYSTEM_EVENT_UPDATE_SCHEDULE",
     "create_system_event_update_schedule", "Create system event to update schedule"},
    {AutopilotState::CREATE_SYSTEM_EVENT_CLEANUP_MEMORY, "CREATE_SYSTEM_EVENT_CLEANUP_MEMORY",
     "create_system_event_cleanup_memory", "Create system event to clean up memory"},
    {AutopilotState::CREATE_SYSTEM_EVENT_REFLECTION, "CREATE_SYSTEM_EVENT_REFLECTION",
     "create_system_event_reflection", "Create system event for Reflection"},
    {AutopilotState::EXECUTE_CURRENT_EVENTS, "EXECUTE_CURRENT_EVENTS", "execute_current_events",
     "Execute events for the current session"},
    // Lower-case, unlike the others: the row is named so in the project's table.
    {AutopilotState::REST, "REST", "rest", "rest"},
}};

constexpr const AutopilotStateInfo& state_info(AutopilotState state) {
  return kAutopilotStates[static_cast<std::size_t>(state)];
}
constexpr std::string_view state_value(AutopilotState state) { return state_info(state).value; }
constexpr std::string_view state_member(AutopilotState state) { return state_info(state).member; }

// The state whose value is `value`, if any.
constexpr std::optional<AutopilotState> state_from_value(std::string_view value) {
  for (const auto& info : kAutopilotStates) {
    if (info.value == value) return info.state;
  }
  return std::nullopt;
}

}  // namespace vantrel
