#pragma once
// The parts of the two skill input forms that need no toolkit: the CSV row the node-event
// action form appends, its reduced screenshot, and the action form's texts.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::skills {

inline constexpr std::string_view kUserInputsCsv = "vdrive/user_inputs.csv";
inline constexpr std::string_view kTempScreenshot = "vdrive/temp_screenshot.png";
inline constexpr std::string_view kNoFileSelected = "No file selected";
inline constexpr std::string_view kActionWarning =
    "This service uses a network of AI models to generate code. Please be careful sharing "
    "sensitive data with machine learning models.";
inline constexpr std::string_view kActionCompleted = "Lumrest has completed!";

// One CSV field as RFC 4180 writes it: quoted only when it holds a comma, a double quote or a
// line break, inner quotes doubled.
std::string csv_field(std::string_view text);
// The fields joined by commas and ended by CR LF.
std::string csv_row(const std::vector<std::string>& fields);

// `text` without leading and trailing white space (Unicode's, as the users' own tools strip it).
std::string strip_text(std::string_view text);

struct UserInputRow {
  std::string file;  // chosen path, or kNoFileSelected
  std::string code_engine;
  std::string output;
  std::string usage;
};

// Appends one row (fields stripped) to the CSV file, creating it when missing; the header row
// goes first only into an empty file. Empty text on success, else the error.
std::string append_user_input(const std::filesystem::path& csv_path, const UserInputRow& row);

// An image reduced to a quarter of its width and height by keeping every fourth pixel in each
// direction (pixels 0, 4, 8, ... of rows 0, 4, 8, ...). Rows are packed: width * channels bytes.
struct Pixels {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<std::uint8_t> data;
};
Pixels reduce_by_four(const std::uint8_t* data, int width, int height, int rowstride, int channels);

// The action input form's line on standard output.
std::string action_line(std::string_view prompt, std::string_view action_type);

}  // namespace vantrel::skills
