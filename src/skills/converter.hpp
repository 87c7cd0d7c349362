#pragma once
// The converter: turns the recording the recorder left in the drive into a replay script for
// the user's own `python` with PyAutoGUI. It runs as a program of its own
// (tidewright-converter) in the working directory that holds the drive.
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vantrel {

// The recorder's key names that PyAutoGUI spells differently (after "Key." is removed).
std::string_view map_key_name(std::string_view name);

// `text` as a single-quoted Python string literal that reads back to exactly `text`: the quote,
// the backslash and control characters are escaped, everything else (UTF-8 included) is kept.
std::string python_string_literal(std::string_view text);

struct KeptEvents {
  json events = json::array();  // the recorded events minus releases and oracle prompts
  std::string error;            // set when the recording is missing or malformed
  bool ok() const { return error.empty(); }
};

// Reads `<drive>/recording.json`: a JSON array of objects, each with a text `action`. Drops
// every event whose action contains "released" or "prompt_oracle".
KeptEvents read_json_file(const std::filesystem::path& drive = "vdrive");

struct Conversion {
  bool written = false;  // false for an empty event list: the old script stays untouched
  std::string script;    // what was written (the lines before a faulty event, on error)
  std::string error;
  bool ok() const { return error.empty(); }
};

// Writes `<drive>/action_script.py` from the kept events and prints it to `out`. An event that
// lacks a member its kind needs, or holds a non-number where a number goes into the script,
// stops the conversion with an error; the file then holds the lines written before it.
Conversion convert_to_pyautogui_script(const json& events, const std::filesystem::path& drive, std::ostream& out);

// The program: read, then convert. Returns the exit status (0 on success, 1 on error, which is
// logged on standard error).
int run_converter(std::ostream& out);

}  // namespace vantrel
