/*
 * Helpers for the skill input forms that need no toolkit: CSV quoting, stripping of Unicode white
 * space, appending one user-input row to a CSV file through POSIX calls, a quarter-size pixel
 * reduction and the action form's output line. append_user_input builds on the others: it strips
 * three fields with strip_text and builds the header and the row with csv_row, which quotes each
 * field through csv_field. It then writes both as one buffer.
 */
#include "skills/input_forms.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantrel::skills {

namespace {

// Length of the white-space character at the start of `s`, or 0 when it starts with none.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  static constexpr std::string_view wide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  // Returns the length of the first table entry that `s` begins with; substr clamps, so a text
  // shorter than an entry just fails to match it.
  for (auto w : wide)
    if (s.substr(0, w.size()) == w) return w.size();
  return 0;
}

// Tries the last one, two and three bytes as one whole white-space character. A tail counts only
// when space_at_front consumes all of it, so the final byte of a longer sequence never matches on
// its own; three bytes is the longest table entry.
std::size_t space_at_back(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (space_at_front(tail) == n) return n;
  }
  return 0;
}

}  // namespace

std::string csv_field(std::string_view text) {
  // Text with no comma, quote, CR or LF comes back unchanged; otherwise it is wrapped in quotes
  // with inner quotes doubled, so say "hi" becomes "say ""hi""".
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string csv_row(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += csv_field(fields[i]);
  }
  out += "\r\n";
  return out;
}

// Strips whole characters repeatedly from each end; a text of only white space becomes empty.
std::string strip_text(std::string_view text) {
  while (std::size_t n = space_at_front(text)) text.remove_prefix(n);
  while (std::size_t n = space_at_back(text)) text.remove_suffix(n);
  return std::string(text);
}

std::string append_user_input(const std::filesystem::path& csv_path, const UserInputRow& row) {
  // O_APPEND sends every write to the current end of the file, and O_CREAT with mode 0644 makes
  // the file when it is missing.
  int fd = ::open(csv_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot open " + csv_path.string() + ": " + std::strerror(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return "cannot read " + csv_path.string() + ": " + err;
  }
  std::string text;
  // Whether the file is empty is judged by fstat on the open descriptor, so the header only goes
  // in front of the first row of a new or empty file.
  if (st.st_size == 0) text = csv_row({"Image", "File", "Sound", "Code Engine", "Output", "Usage"});
  // The Image and Sound columns stay empty, and the file path is written unstripped.
  text += csv_row({"", row.file, "", strip_text(row.code_engine), strip_text(row.output),
                   strip_text(row.usage)});
  // One write per row, so two forms submitting at once do not interleave their rows.
  std::size_t done = 0;
  while (done < text.size()) {
    // A short write advances `done` and the loop writes the rest; a call interrupted by a signal
    // is retried.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = std::strerror(errno);
      ::close(fd);
      return "cannot write " + csv_path.string() + ": " + err;
    }
    done += static_cast<std::size_t>(n);
  }
  // close can also report a failed write, so its result counts as an error.
  if (::close(fd) != 0) return "cannot write " + csv_path.string() + ": " + std::strerror(errno);
  return {};
}

Pixels reduce_by_four(const std::uint8_t* data, int width, int height, int rowstride, int channels) {
  Pixels out;
  // Rounding up keeps a partial last block: a width of 10 gives 3 output pixels, taken from
  // columns 0, 4 and 8.
  out.width = (width + 3) / 4;
  out.height = (height + 3) / 4;
  out.channels = channels;
  out.data.resize(static_cast<std::size_t>(out.width) * out.height * channels);
  std::uint8_t* dst = out.data.data();
  for (int y = 0; y < height; y += 4) {
    // Source rows step by rowstride, which may include padding; the output rows are packed with
    // none.
    const std::uint8_t* src_row = data + static_cast<std::size_t>(y) * rowstride;
    for (int x = 0; x < width; x += 4) {
      std::memcpy(dst, src_row + static_cast<std::size_t>(x) * channels, channels);
      dst += channels;
    }
  }
  return out;
}

std::string action_line(std::string_view prompt, std::string_view action_type) {
  return "Prompt: " + std::string(prompt) + ", Action Type: " + std::string(action_type);
}

}  // namespace vantrel::skills
