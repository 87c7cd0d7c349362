/*
 * Tests SetupConfig against files written into a fresh temporary directory. Each case writes an
 * optional settings JSON and an optional .env file, then builds SetupConfig with those two paths
 * and a string stream for its messages. Loading happens in the constructor, and the test checks
 * the printed lines and the values that result. The other tests cover get with a caller's default,
 * copying values into the shared process environment, and saving the file with the default keys in
 * order and extra keys after them.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "config/setup_config.hpp"
#include "core/environment.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

using test::TempDir;

// One row of the load table: the contents of both files, the exact lines printed while loading,
// and key/value pairs the loaded config must return.
struct LoadCase {
  const char* name;
  const char* config_file;  // nullptr: absent
  const char* env_file;     // nullptr: absent
  const char* output;       // printed lines, {config}/{env} stand for the paths
  // Expected values are json, so a case can tell the number 45 from the text "45".
  std::vector<std::pair<std::string, json>> expected;
};

// Replaces every "{config}" and "{env}" with the real path. For example, "✅ Loaded configuration
// from: {config}\n" becomes the same line ending in the full path of app_config.json. Paths differ
// for each temporary directory, so they cannot be written into the table.
std::string expand(std::string text, const ConfigLocations& loc) {
  // Each mark is a const char*, so std::string(mark).size() supplies its length for replace.
  for (auto [mark, path] : {std::pair{"{config}", loc.config_file}, std::pair{"{env}", loc.env_file}}) {
    for (auto pos = text.find(mark); pos != std::string::npos; pos = text.find(mark))
      text.replace(pos, std::string(mark).size(), path.string());
  }
  return text;
}

// Together the rows fix the source order. A settings file that parses to an object is used alone:
// .env is not merged, so ORSIVO_TIMEOUT stays "30". A broken or non-object file is reported, and
// then .env is tried. With neither file, the defaults stay. The .env row fixes the line rules:
// comments, blanks and lines without '=' are skipped. Keys and values are trimmed, one outer pair
// of quotes is stripped, an inline '#' is kept and the last duplicate wins. ENCRYPTION_KEY and
// "export" lines are not taken.
TEST(SetupConfig, LoadsFromTheFirstUsableSource) {
  const LoadCase cases[] = {
      {"no files", nullptr, nullptr, "ℹ️  Using default configuration (no config file found)\n",
       {{"AUTOPILOT_CYCLE_INTERVAL", "30"}, {"AWS_REGION", "us-east-1"}, {"USERNAME", "admin"}}},
      {"settings file wins over .env", R"({"PERSON_ID": "p-1", "AUTOPILOT_CYCLE_INTERVAL": 45})",
       "ORSIVO_TIMEOUT=99\nPERSON_ID=other\n", "✅ Loaded configuration from: {config}\n",
       {{"PERSON_ID", "p-1"}, {"AUTOPILOT_CYCLE_INTERVAL", 45}, {"ORSIVO_TIMEOUT", "30"}}},
      {"broken settings file falls back to .env", "{not json", "ORSIVO_TIMEOUT=99\n",
       "❌ Error loading config file {config}: *\n✅ Loaded configuration from .env file: {env}\n",
       {{"ORSIVO_TIMEOUT", "99"}}},
      {"settings file that is not an object", "[1, 2]", nullptr,
       "❌ Error loading config file {config}: *\nℹ️  Using default configuration (no config file found)\n",
       {{"USERNAME", "admin"}}},
      {"extra key from the settings file is kept", R"({"ENCRYPTION_KEY": "k"})", nullptr,
       "✅ Loaded configuration from: {config}\n", {{"ENCRYPTION_KEY", "k"}}},
      {".env line rules",
       nullptr,
       "# comment\n\nnot a pair\n  AUTOPILOT_CYCLE_INTERVAL = \"45\"  \nENCRYPTION_KEY=ignored\n"
       "SUPABASE_URL='\"x\"'\nSUPABASE_ANON_KEY=\"'y'\"\nORSIVO_TIMEOUT=5 # note\nPERSON_ID=\n"
       "AWS_REGION=a=b\nAWS_REGION=eu-west-1\nexport USERNAME=bob\n",
       "✅ Loaded configuration from .env file: {env}\n",
       {{"AUTOPILOT_CYCLE_INTERVAL", "45"}, {"ENCRYPTION_KEY", ""}, {"SUPABASE_URL", "\"x\""},
        {"SUPABASE_ANON_KEY", "y"}, {"ORSIVO_TIMEOUT", "5 # note"}, {"PERSON_ID", ""},
        {"AWS_REGION", "eu-west-1"}, {"USERNAME", "admin"}}},
      {"undecodable .env line keeps the lines before it", nullptr, "ORSIVO_TIMEOUT=7\nPERSON_ID=\xff\nUSERNAME=z\n",
       "❌ Error loading .env file {env}: *\nℹ️  Using default configuration (no config file found)\n",
       {{"ORSIVO_TIMEOUT", "7"}, {"USERNAME", "admin"}}},
  };
  // Each case gets its own directory, so no file from an earlier case is found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ConfigLocations loc{dir / "app_config.json", dir / ".env"};
    if (c.config_file) dir.write("app_config.json", c.config_file);
    if (c.env_file) dir.write(".env", c.env_file);
    std::ostringstream out;
    SetupConfig config(loc, out);
    // '*' in the expected output stands for an error text we do not pin down.
    std::string expected = expand(c.output, loc);
    // At most one '*' is handled, and it must sit on a line that ends in '\n'.
    auto star = expected.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(out.str(), expected);
    } else {
      // The check compares everything before the '*', then everything from the newline that ends
      // the starred line. The error text between them may be any length. For the broken-file row,
      // the output must start with "❌ Error loading config file <path>: " and end with "\n✅ Loaded
      // configuration from .env file: <path>\n".
      auto line_end = expected.find('\n', star);
      EXPECT_EQ(out.str().substr(0, star), expected.substr(0, star));
      std::string tail = expected.substr(line_end);
      EXPECT_EQ(out.str().substr(out.str().size() - tail.size()), tail);
    }
    // Streaming the key names the failing entry when a value differs.
    for (const auto& [key, value] : c.expected) EXPECT_EQ(config.get(key), value) << key;
  }
}

// A key that is in the table wins even when its value is empty: AUTOPILOT_MAX_CYCLES gives "" and
// not the default "20". The caller's default is used only for an absent key, and a default of 0
// yields "". After set, the key is present, so its value replaces the default.
TEST(SetupConfig, GetPrefersTheTableOverTheCallersDefault) {
  TempDir dir;
  std::ostringstream out;
  SetupConfig config({dir / "app_config.json", dir / ".env"}, out);
  EXPECT_EQ(config.get("AUTOPILOT_MAX_CYCLES", "20"), "");
  EXPECT_EQ(config.get("NOT_A_KEY", "20"), "20");
  EXPECT_EQ(config.get("NOT_A_KEY"), "");
  EXPECT_EQ(config.get("NOT_A_KEY", 0), "");
  config.set("NOT_A_KEY", "now");
  EXPECT_EQ(config.get("NOT_A_KEY", "20"), "now");
}

// apply_to_environment skips the empty string, false and 0, and writes other values as text. The
// number 45 becomes "45", 2.5 becomes "2.5" and true becomes "True". The default USERNAME is
// copied too.
TEST(SetupConfig, ApplyToEnvironmentCopiesOnlyNonEmptyValuesInTextForm) {
  TempDir dir;
  dir.write("app_config.json",
            R"({"PERSON_ID": "", "AUTOPILOT_CYCLE_INTERVAL": 45, "AUTOPILOT_BACKOFF_MULTIPLIER": 2.5,)"
            R"( "X_FLAG": true, "X_OFF": false, "X_ZERO": 0})");
  std::ostringstream out;
  SetupConfig config({dir / "app_config.json", dir / ".env"}, out);
  // environment() is shared by the whole process, so the test unsets X_OFF and X_ZERO first. Their
  // absence afterwards then proves they were not written.
  auto& env = environment();
  // A value set from outside must survive the config's empty PERSON_ID.
  env.set("PERSON_ID", "from-outside");
  env.unset("X_OFF");
  env.unset("X_ZERO");
  config.apply_to_environment();
  EXPECT_EQ(env.get("PERSON_ID"), "from-outside");
  EXPECT_EQ(env.get("AUTOPILOT_CYCLE_INTERVAL"), "45");
  EXPECT_EQ(env.get("AUTOPILOT_BACKOFF_MULTIPLIER"), "2.5");
  EXPECT_EQ(env.get("X_FLAG"), "True");
  EXPECT_EQ(env.get("USERNAME"), "admin");
  EXPECT_FALSE(env.get("X_OFF").has_value());
  EXPECT_FALSE(env.get("X_ZERO").has_value());
}

TEST(SetupConfig, SaveWritesDefaultsInOrderThenExtrasAtomically) {
  TempDir dir;
  dir.write("app_config.json", R"({"ENCRYPTION_KEY": "é", "PERSON_ID": "p"})");
  std::ostringstream out;
  SetupConfig config({dir / "app_config.json", dir / ".env"}, out);
  config.save_config_file();
  std::string saved = dir.read("app_config.json");
  EXPECT_EQ(saved.substr(0, 26), "{\n  \"OPENAI_API_KEY\": \"\",\n");
  EXPECT_NE(saved.find("\"PERSON_ID\": \"p\""), std::string::npos);
  const std::string tail = "  \"ENCRYPTION_KEY\": \"\\u00e9\"\n}";
  EXPECT_EQ(saved.substr(saved.size() - tail.size()), tail);
  // SECRET_KEY is one of the defaults, so it comes before the extra key.
  EXPECT_LT(saved.find("SECRET_KEY"), saved.find("ENCRYPTION_KEY"));
  EXPECT_NE(out.str().find("✅ Saved configuration to: " + (dir / "app_config.json").string() + "\n"),
            std::string::npos);

  // A folder where the file should be: reported, nothing half-written left behind.
  TempDir blocked;
  // A non-empty directory sits at the target path, so the save cannot put a file there.
  std::filesystem::create_directories(blocked / "app_config.json" / "x");
  std::ostringstream out2;
  SetupConfig failing({blocked / "app_config.json", blocked / ".env"}, out2);
  failing.save_config_file();
  EXPECT_NE(out2.str().find("❌ Error saving config file: "), std::string::npos);
  // Only the blocking directory may remain, which shows no temporary file was left beside it.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(blocked.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace vantrel
