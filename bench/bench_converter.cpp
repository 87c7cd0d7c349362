// Converting a long recording: 100,000 events (keys, clicks, scrolls, releases) read from the
// drive and written as a replay script. Target: under 0.5 s for the whole conversion.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <streambuf>
#include <string>

#include "skills/converter.hpp"

namespace {

namespace fs = std::filesystem;

// Discards what the converter prints, as a terminal nobody reads would.
class NullBuffer : public std::streambuf {
 protected:
  // Returning the character rather than EOF tells the stream the write succeeded, so the stream
  // never goes bad however much the converter prints.
  int overflow(int c) override { return c; }
  // Reports all n characters as written without copying them, so bulk writes are dropped as
  // cheaply as single characters.
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Builds a fresh drive under a unique temporary directory and returns its root; mkdtemp replaces
// the XXXXXX in place, which is why it gets the string's own writable buffer.
fs::path make_drive(int events) {
  std::string pattern = (fs::temp_directory_path() / "vantrel-bench-XXXXXX").string();
  fs::path root = mkdtemp(pattern.data());
  fs::create_directory(root / "vdrive");
  std::ofstream out(root / "vdrive" / "recording.json");
  out << "[";
  // Each timestamp is the previous one plus 0.0137 × (i % 13) s, so gaps cycle from 0 to 0.1644 s;
  // i = 1 adds 0.0137 and i = 2 adds 0.0274, while every multiple of 13 repeats the previous time.
  double t = 1744348290.0;
  for (int i = 0; i < events; ++i) {
    t += 0.0137 * (i % 13);
    // A comma goes before every event but the first, which keeps the array valid JSON.
    if (i) out << ",\n";
    // The five kinds rotate in a fixed order, so 100,000 events give 20,000 of each.
    switch (i % 5) {
      case 0: out << R"({"action": "pressed_key", "_time": )" << t << R"(, "key": "Key.ctrl_l"})"; break;
      case 1: out << R"({"action": "released_key", "_time": )" << t << R"(, "key": "Key.ctrl_l"})"; break;
      // x = i % 1920 stays within 0..1919.
      case 2: out << R"({"action": "clicked", "_time": )" << t << R"(, "x": )" << i % 1920 << R"(, "y": 540.5, "button": "Button.left"})"; break;
      case 3: out << R"({"action": "unclicked", "_time": )" << t << R"(, "x": )" << i % 1920 << R"(, "y": 540.5, "button": "Button.right"})"; break;
      default: out << R"({"action": "scroll", "_time": )" << t << R"(, "x": 10, "y": 20, "horizontal_direction": 0, "vertical_direction": -1})";
    }
  }
  out << "]\n";
  return root;
}

// The drive is written once, outside the timed loop, so each iteration times only reading the file
// and converting its events.
void BM_ConvertRecording(benchmark::State& state) {
  const fs::path root = make_drive(static_cast<int>(state.range(0)));
  const fs::path drive = root / "vdrive";
  NullBuffer null_buffer;
  std::ostream discard(&null_buffer);
  for (auto _ : state) {
    vantrel::KeptEvents kept = vantrel::read_json_file(drive);
    vantrel::Conversion conversion = vantrel::convert_to_pyautogui_script(kept.events, drive, discard);
    if (!kept.ok() || !conversion.ok()) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(conversion.script.data());
  }
  // Items are iterations × event count, so the reported rate is events per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  fs::remove_all(root);
}
BENCHMARK(BM_ConvertRecording)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
