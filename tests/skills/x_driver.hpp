#pragma once
// Drives programs on a private X server with xdotool, as a user would: pointer moves, clicks,
// typing. Without a window manager the keyboard focus follows the pointer, so the pointer goes
// onto a window before anything is typed into it.
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process.hpp"

namespace vantrel::test {

// What our GTK programs need besides the display: no settings daemon, no accessibility bus.
inline std::map<std::string, std::string> gui_environment(const std::string& display) {
  return {{"DISPLAY", display}, {"GSETTINGS_BACKEND", "memory"}, {"NO_AT_BRIDGE", "1"}};
}

inline ProcessResult xdotool(const std::string& display, std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return run_process({args, std::nullopt, {{"DISPLAY", display}}}, {.timeout_seconds = 30});
}

// The id of the visible window titled exactly `title`, once it shows up.
inline std::optional<std::string> wait_for_window(const std::string& display,
                                                  const std::string& title, double seconds = 30) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = xdotool(display, {"search", "--onlyvisible", "--name", "^" + title + "$"});
    std::istringstream ids(r.stdout_text);
    std::string id;
    if (ids >> id) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

inline std::optional<WindowGeometry> window_geometry(const std::string& display,
                                                     const std::string& id) {
  auto r = xdotool(display, {"getwindowgeometry", "--shell", id});
  if (!r.succeeded()) return std::nullopt;
  WindowGeometry g;
  std::istringstream lines(r.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    int value = std::stoi(line.substr(eq + 1));
    if (key == "X") g.x = value;
    if (key == "Y") g.y = value;
    if (key == "WIDTH") g.width = value;
    if (key == "HEIGHT") g.height = value;
  }
  return g;
}

// Puts the pointer on the window (and so the keyboard focus in it).
inline bool point_at(const std::string& display, const std::string& id, int x = 20, int y = 20) {
  return xdotool(display, {"mousemove", "--sync", "--window", id, std::to_string(x),
                           std::to_string(y)})
      .succeeded();
}

}  // namespace vantrel::test
