/*
 * Tests AutopilotConfig, a process-wide settings record loaded from a SetupConfig store, together
 * with its time-zone resolvers. load converts each store value into the typed AutopilotSettings
 * fields and returns one error line for each value that does not fit, keeping the default in that
 * field. validate_config and print_config_report then judge the loaded record. The person and node
 * identifiers are set at run time, survive reloads, and are replaced whole while other threads
 * read them. Because all this state is static, the fixture reloads a default store and clears the
 * identifiers before and after every test.
 */
#include "config/autopilot_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "config/setup_config.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

using test::TempDir;
using S = AutopilotSettings;

// Each test starts from the built-in defaults and empty run-time identifiers.
class AutopilotConfigTest : public ::testing::Test {
 protected:
  // All of AutopilotConfig's state is static, so each test starts by loading the defaults and
  // blanking the identifiers, and TearDown repeats this so that nothing a test sets reaches the
  // next one.
  void SetUp() override {
    AutopilotConfig::load(store_);
    AutopilotConfig::set_person_id("");
    AutopilotConfig::set_node_ids("", "");
  }
  void TearDown() override { SetUp(); }

  // A store of built-in defaults, private to the test: no files are read.
  SetupConfig fresh_store(const std::string& env_file = "") {
    // The .env file is written before the store is constructed, so the store reads it when it is
    // built.
    if (!env_file.empty()) dir_.write(".env", env_file);
    return SetupConfig({dir_ / "app_config.json", dir_ / ".env"}, sink_);
  }

  TempDir dir_;
  std::ostringstream sink_;
  // Uses the same paths as fresh_store, and SetUp loads it.
  SetupConfig store_{{dir_ / "app_config.json", dir_ / ".env"}, sink_};
};

TEST_F(AutopilotConfigTest, BuiltInDefaultsOfTheStoreAreInForce) {
  const S s = AutopilotConfig::settings();
  EXPECT_EQ(s.CYCLE_INTERVAL, 30);
  EXPECT_EQ(s.MAX_CYCLES, std::nullopt);
  EXPECT_EQ(s.MAX_CYCLE_DURATION, 300);
  EXPECT_EQ(s.CLEANUP_DAYS, 0);
  EXPECT_FALSE(s.SUPABASE_ENABLED);
  EXPECT_EQ(s.ORSIVO_BASE_URL, kDefaultOrsivoBaseUrl);
  EXPECT_EQ(s.ENCRYPTION_KEY, "");  // no store default: this record's empty fallback
  EXPECT_EQ(s.USER_TIMEZONE, "America/Chicago");
  EXPECT_TRUE(AutopilotConfig::load_errors().empty());
  // ENGINE_STATES is a fixed table of six entries keyed by upper-case names such as STOPPING.
  EXPECT_EQ(AutopilotConfig::ENGINE_STATES().at("STOPPING"), "stopping");
  EXPECT_EQ(AutopilotConfig::ENGINE_STATES().size(), 6u);
}

// One parse rule: the store key, the raw value, an accessor that reads the resulting member as
// JSON, the expected member, and whether the value loads without an error.
struct RuleCase {
  const char* key;
  json value;  // as the store holds it: text from .env, any JSON type from the settings file
  json (*member)(const S&);
  json expected;  // the member afterwards; for a value that does not fit, the in-force default
  bool fits = true;
};

// These accessors turn members into JSON so one table can compare fields of different types; an
// absent MAX_CYCLES reads as null.
json cycle(const S& s) { return s.CYCLE_INTERVAL; }
json max_cycles(const S& s) { return s.MAX_CYCLES ? json(*s.MAX_CYCLES) : json(nullptr); }
json restart(const S& s) { return s.AUTO_RESTART_ON_FAILURE; }
json backoff(const S& s) { return s.FAILURE_BACKOFF_MULTIPLIER; }
json level(const S& s) { return s.LOG_LEVEL; }
json zone(const S& s) { return s.USER_TIMEZONE; }
json encryption(const S& s) { return s.ENCRYPTION_KEY; }

// Text integers allow surrounding spaces and a sign (" +7 " gives 7), and JSON numbers are
// truncated (45.9 gives 45). Units, text decimals, empty text, overflow and booleans are refused
// and keep 30.
TEST_F(AutopilotConfigTest, ParseRules) {
  // MAX_CYCLES turns any text that is not a plain non-negative integer, including " 12" and "-5",
  // into null with no error; only a non-text value errors. A boolean is true only for
  // case-insensitive "true" text, while "yes" and "1" give false and a JSON false is refused.
  // Floats accept an exponent but not hex or a doubled sign, and the log level is upper-cased.
  const RuleCase cases[] = {
      {"AUTOPILOT_CYCLE_INTERVAL", "45", cycle, 45},
      {"AUTOPILOT_CYCLE_INTERVAL", " +7 ", cycle, 7},
      {"AUTOPILOT_CYCLE_INTERVAL", "-3", cycle, -3},
      {"AUTOPILOT_CYCLE_INTERVAL", 45, cycle, 45},
      {"AUTOPILOT_CYCLE_INTERVAL", 45.9, cycle, 45},
      {"AUTOPILOT_CYCLE_INTERVAL", "30s", cycle, 30, false},
      {"AUTOPILOT_CYCLE_INTERVAL", "4.5", cycle, 30, false},
      {"AUTOPILOT_CYCLE_INTERVAL", "", cycle, 30, false},
      {"AUTOPILOT_CYCLE_INTERVAL", "99999999999999999999", cycle, 30, false},
      {"AUTOPILOT_CYCLE_INTERVAL", true, cycle, 30, false},
      {"AUTOPILOT_MAX_CYCLES", "", max_cycles, nullptr},
      {"AUTOPILOT_MAX_CYCLES", "-5", max_cycles, nullptr},
      {"AUTOPILOT_MAX_CYCLES", "1.5", max_cycles, nullptr},
      {"AUTOPILOT_MAX_CYCLES", " 12", max_cycles, nullptr},
      {"AUTOPILOT_MAX_CYCLES", "0", max_cycles, 0},
      {"AUTOPILOT_MAX_CYCLES", "12", max_cycles, 12},
      {"AUTOPILOT_MAX_CYCLES", 12, max_cycles, nullptr, false},
      {"AUTOPILOT_AUTO_RESTART", "True", restart, true},
      {"AUTOPILOT_AUTO_RESTART", "TRUE", restart, true},
      {"AUTOPILOT_AUTO_RESTART", "yes", restart, false},
      {"AUTOPILOT_AUTO_RESTART", "1", restart, false},
      {"AUTOPILOT_AUTO_RESTART", false, restart, true, false},
      {"AUTOPILOT_BACKOFF_MULTIPLIER", "2.5", backoff, 2.5},
      {"AUTOPILOT_BACKOFF_MULTIPLIER", "1e1", backoff, 10.0},
      {"AUTOPILOT_BACKOFF_MULTIPLIER", 3, backoff, 3.0},
      {"AUTOPILOT_BACKOFF_MULTIPLIER", "+-1", backoff, 2.0, false},
      {"AUTOPILOT_BACKOFF_MULTIPLIER", "0x10", backoff, 2.0, false},
      {"AUTOPILOT_LOG_LEVEL", "debug", level, "DEBUG"},
      {"AUTOPILOT_USER_TIMEZONE", "Europe/Berlin", zone, "Europe/Berlin"},
      {"AUTOPILOT_USER_TIMEZONE", 5, zone, "America/Chicago", false},
      {"ENCRYPTION_KEY", "k-1", encryption, "k-1"},  // as a settings file adds it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    // Each row gets a fresh store, so one row's key does not carry over to the next.
    SetupConfig store = fresh_store();
    store.set(c.key, c.value);
    const auto errors = AutopilotConfig::load(store);
    EXPECT_EQ(c.member(AutopilotConfig::settings()), c.expected);
    if (c.fits) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      // The error line holds the key, the value as JSON (text keeps its quotes), then what was
      // expected; the full line for "30s" is checked after the loop.
      EXPECT_TRUE(errors[0].starts_with("Invalid setting " + std::string(c.key) + "=" + dump_json(c.value) +
                                        ": expected "))
          << errors[0];
      EXPECT_EQ(errors[0].find('\n'), std::string::npos);
      // The bad value leads the validation's errors, so nothing runs on a substitute silently.
      EXPECT_EQ(AutopilotConfig::validate_config().errors.front(), errors[0]);
    }
  }
  SetupConfig store = fresh_store();
  store.set("AUTOPILOT_CYCLE_INTERVAL", "30s");
  EXPECT_EQ(AutopilotConfig::load(store),
            std::vector<std::string>{R"(Invalid setting AUTOPILOT_CYCLE_INTERVAL="30s": expected an integer)"});
}

// Identifiers are trimmed of spaces and tabs when set, and load leaves them untouched.
TEST_F(AutopilotConfigTest, RunTimeIdentifiersSurviveAReload) {
  AutopilotConfig::set_person_id("  p-1 \t");
  AutopilotConfig::set_node_ids(" n-1", "h-1 ");
  AutopilotConfig::load(fresh_store());
  const S s = AutopilotConfig::settings();
  EXPECT_EQ(s.PERSON_ID, "p-1");
  EXPECT_EQ(s.NODE_ID, "n-1");
  EXPECT_EQ(s.NODE_HOST_AUTOPILOT_ID, "h-1");
}

// The builders join base and path with a single slash ("api//" plus "//a/b" gives "api/a/b"), the
// headers carry the bare token, and is_orsivo_configured needs both a token and a person id.
TEST_F(AutopilotConfigTest, OrsivoBuilders) {
  SetupConfig store = fresh_store();
  store.set("ORSIVO_BASE_URL", "http://127.0.0.1:9/api//");
  store.set("ORSIVO_TOKEN", "tok-1");
  AutopilotConfig::load(store);
  EXPECT_EQ(AutopilotConfig::get_orsivo_api_url("//a/b"), "http://127.0.0.1:9/api/a/b");
  EXPECT_EQ(AutopilotConfig::get_orsivo_list_events_url(), "http://127.0.0.1:9/api/node-task-events/");
  EXPECT_EQ(AutopilotConfig::get_orsivo_create_events_url(),
            "http://127.0.0.1:9/api/node-task-events/generate/task/events");
  EXPECT_EQ(AutopilotConfig::get_orsivo_headers(),
            (HttpFields{{"accept", "application/json"}, {"Authorization", "tok-1"}, {"Content-Type", "application/json"}}));
  EXPECT_FALSE(AutopilotConfig::is_orsivo_configured());  // token without a person
  AutopilotConfig::set_person_id("p-1");
  EXPECT_TRUE(AutopilotConfig::is_orsivo_configured());
}

// Each of the five out-of-range values gives one error, in a fixed order. MAX_CYCLES "0" parses to
// 0 rather than null, so validation rejects it as not positive.
TEST_F(AutopilotConfigTest, ValidationFindsEveryProblemInOrder) {
  SetupConfig store = fresh_store();
  for (const auto& [key, value] : {std::pair{"AUTOPILOT_CYCLE_INTERVAL", "0"}, {"AUTOPILOT_MAX_CYCLES", "0"},
                                   {"AUTOPILOT_MAX_FAILURES", "0"}, {"AUTOPILOT_HEALTH_CHECK", "9"},
                                   {"ORSIVO_TIMEOUT", "4"}})
    store.set(key, value);
  AutopilotConfig::load(store);
  const ConfigValidation v = AutopilotConfig::validate_config();
  EXPECT_EQ(v.errors, (std::vector<std::string>{"CYCLE_INTERVAL must be at least 1 second",
                                                "MAX_CYCLES must be positive or None",
                                                "MAX_CONSECUTIVE_FAILURES must be at least 1",
                                                "HEALTH_CHECK_INTERVAL must be at least 10 seconds",
                                                "ORSIVO_TIMEOUT must be at least 5 seconds"}));
  // Five warnings, the same count as in the defaults report below.
  EXPECT_EQ(v.warnings.size(), 5u);
  std::ostringstream out;
  // When there are errors the report returns 1, lists the errors first and leaves out the
  // current-configuration section.
  EXPECT_EQ(AutopilotConfig::print_config_report(out), 1);
  EXPECT_EQ(out.str().find("Current configuration:"), std::string::npos);
  EXPECT_TRUE(out.str().starts_with("❌ Configuration errors:\n  - CYCLE_INTERVAL must be at least 1 second\n"));
}

TEST_F(AutopilotConfigTest, ReportOfTheDefaults) {
  // An encryption key in .env does not reach the record: the store takes only keys it knows.
  AutopilotConfig::load(fresh_store("ENCRYPTION_KEY=abc\n"));
  std::ostringstream out;
  // With no errors the report returns 0 and prints validity, the warnings, a blank line, then the
  // summary using capitalized True, False and None.
  EXPECT_EQ(AutopilotConfig::print_config_report(out), 0);
  EXPECT_EQ(out.str(),
            "✅ Configuration is valid\n"
            "⚠️ Configuration warnings:\n"
            "  - ORSIVO_TOKEN not configured - Orsivo API integration will not work\n"
            "  - PERSON_ID not set - will be prompted at autopilot startup\n"
            "  - NODE_ID not loaded from database - call load_node_ids() after setting PERSON_ID\n"
            "  - NODE_HOST_AUTOPILOT_ID not loaded from database - call load_node_ids() after setting PERSON_ID\n"
            "  - ENCRYPTION_KEY not configured - Conversation messages will not be encrypted\n"
            "\n"
            "Current configuration:\n"
            "  cycle_interval: 30\n"
            "  max_cycles: None\n"
            "  auto_restart: True\n"
            "  max_failures: 3\n"
            "  pause_enabled: True\n"
            "  log_level: INFO\n"
            "  orsivo_configured: False\n"
            "  orchestrator_configured: False\n"
            "  node_host_autopilot_configured: False\n"
            "  orchestrator_context_notes: 10\n"
            "  supabase_enabled: False\n"
            "  supabase_configured: False\n"
            "  encryption_configured: False\n"
            "  user_timezone: America/Chicago\n"
            "  server_timezone: UTC\n");
}

// With a database, a known zone name is used as is; unknown, path-like or empty names print one
// warning line and fall back to UTC. Without a database the name is ignored and the month picks a
// fixed offset: March and October give -05:00, November and February -06:00.
TEST_F(AutopilotConfigTest, TimeZones) {
  using namespace std::chrono;
  // Builds the UTC instant at a whole hour on a civil date.
  const auto at = [](int y, unsigned m, unsigned d, int h) {
    return sys_seconds(date::sys_days(date::year(y) / m / d).time_since_epoch() + hours(h));
  };
  struct Case {
    const char* name;
    bool database;
    unsigned month;
    std::string expected_name;
    seconds winter, summer;  // offsets on 15 January and 15 July 2025
    bool warns;
  };
  const Case cases[] = {
      {"America/Chicago", true, 1, "America/Chicago", hours(-6), hours(-5), false},
      {"Asia/Kolkata", true, 1, "Asia/Kolkata", minutes(330), minutes(330), false},
      {"Mars/Olympus", true, 1, "UTC", hours(0), hours(0), true},
      {"../../etc/passwd", true, 1, "UTC", hours(0), hours(0), true},
      {"", true, 1, "UTC", hours(0), hours(0), true},
      // No database: the name does not matter, the month picks the offset.
      {"Europe/Berlin", false, 3, "UTC-05:00", hours(-5), hours(-5), false},
      {"Europe/Berlin", false, 10, "UTC-05:00", hours(-5), hours(-5), false},
      {"Europe/Berlin", false, 11, "UTC-06:00", hours(-6), hours(-6), false},
      {"Europe/Berlin", false, 2, "UTC-06:00", hours(-6), hours(-6), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.database ? "" : " without database"));
    std::ostringstream out;
    // The month argument matters only in the rows without a database; with a database the offsets
    // come from the zone's own rules.
    const auto tz = resolve_user_timezone(c.name, c.database, c.month, out);
    EXPECT_EQ(tz.name(), c.expected_name);
    EXPECT_EQ(tz.offset_at(at(2025, 1, 15, 12)), c.winter);
    EXPECT_EQ(tz.offset_at(at(2025, 7, 15, 12)), c.summer);
    const std::string printed = out.str();
    if (c.warns) {
      EXPECT_TRUE(printed.starts_with("Warning: Invalid user timezone '" + std::string(c.name) +
                                      "', falling back to UTC. Error: "));
      // The fallback writes exactly one line.
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
    } else {
      EXPECT_EQ(printed, "");
    }
  }
  // resolve_server_timezone takes no month: it falls back to UTC for an unknown name and whenever
  // there is no database.
  EXPECT_EQ(resolve_server_timezone("Mars/Olympus", true).name(), "UTC");
  EXPECT_EQ(resolve_server_timezone("Europe/Berlin", false).name(), "UTC");
  EXPECT_EQ(resolve_server_timezone("Europe/Berlin", true).name(), "Europe/Berlin");

  // Wall-clock times at the transitions take the offset in force before them.
  const auto chicago = resolve_user_timezone("America/Chicago", true, 1, std::cout);
  const auto wall = [](int y, unsigned m, unsigned d, int h, int min) {
    return date::local_seconds(date::local_days(date::year(y) / m / d).time_since_epoch() + hours(h) + minutes(min));
  };
  // 02:30 on 9 March does not exist in Chicago and takes the earlier -06:00, giving 08:30 UTC; the
  // repeated 01:30 on 2 November takes the earlier -05:00, giving 06:30 UTC.
  EXPECT_EQ(chicago.to_sys(wall(2025, 3, 9, 2, 30)), at(2025, 3, 9, 8) + minutes(30));    // skipped hour
  EXPECT_EQ(chicago.to_sys(wall(2025, 11, 2, 1, 30)), at(2025, 11, 2, 6) + minutes(30));  // repeated hour
  // In July Chicago is at -05:00, so 12:00 UTC is 07:00 local time.
  EXPECT_EQ(chicago.to_local(at(2025, 7, 15, 12)), wall(2025, 7, 15, 7, 0));
}

// The getters resolve the loaded zone names; an unknown user zone writes its warning to the given
// stream and gives UTC.
TEST_F(AutopilotConfigTest, ConfiguredZonesAreLookedUp) {
  SetupConfig store = fresh_store();
  store.set("AUTOPILOT_USER_TIMEZONE", "Nowhere/Land");
  store.set("AUTOPILOT_SERVER_TIMEZONE", "Asia/Tokyo");
  AutopilotConfig::load(store);
  std::ostringstream out;
  EXPECT_EQ(AutopilotConfig::get_user_timezone(out).name(), "UTC");
  EXPECT_NE(out.str().find("'Nowhere/Land'"), std::string::npos);
  EXPECT_EQ(AutopilotConfig::get_server_timezone().name(), "Asia/Tokyo");
}

// create_default_env_file writes this exact template, with no trailing newline, and only when no
// .env exists yet.
TEST_F(AutopilotConfigTest, DefaultEnvFileBytes) {
  const std::string expected =
      "# Autopilot Engine Configuration\nAUTOPILOT_CYCLE_INTERVAL=30\nAUTOPILOT_MAX_CYCLES=\n"
      "AUTOPILOT_AUTO_RESTART=true\nAUTOPILOT_MAX_FAILURES=3\nAUTOPILOT_BACKOFF_MULTIPLIER=2.0\n"
      "AUTOPILOT_ENABLE_PAUSE=true\nAUTOPILOT_MEMORY_CLEANUP=10\nAUTOPILOT_HEALTH_CHECK=60\n"
      "AUTOPILOT_MAX_CYCLE_DURATION=300\nAUTOPILOT_SHUTDOWN_TIMEOUT=30\nAUTOPILOT_LOG_LEVEL=INFO\n"
      "AUTOPILOT_LOG_DETAILS=true\n\n# Orsivo API Configuration\nORSIVO_BASE_URL=" +
      std::string(kDefaultOrsivoBaseUrl) +
      "\nORSIVO_TOKEN=your_orsivo_token_here\nORSIVO_TIMEOUT=30\nORCHESTRATOR_CONTEXT_NOTES=10\n"
      "AUTOPILOT_CLEANUP_DAYS=0\n\n# Supabase Configuration\nSUPABASE_URL=your_supabase_url_here\n"
      "SUPABASE_ANON_KEY=your_supabase_anon_key_here\nAUTOPILOT_SUPABASE_ENABLED=true\n\n"
      "# Encryption Configuration\nENCRYPTION_KEY=your_encryption_key_here\n\n# Timezone Configuration\n"
      "# User's local timezone (Minnesota = America/Chicago for Central Time)\n"
      "AUTOPILOT_USER_TIMEZONE=America/Chicago\n# Server timezone (usually UTC for AWS EC2 instances)\n"
      "AUTOPILOT_SERVER_TIMEZONE=UTC";
  TempDir dir;
  std::ostringstream out;
  AutopilotConfig::create_default_env_file(dir.path(), out);
  EXPECT_EQ(out.str(), "Created default .env file with autopilot configuration\n");
  EXPECT_EQ(dir.read(".env"), expected);
  // 33 newlines pin the layout, including the blank lines between sections.
  EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 33);

  // The written file is one the store reads back as it was meant.
  std::ostringstream ignored;
  // Reading the file back shows that values such as true and UTC pass through the store unchanged
  // as text.
  SetupConfig store({dir / "app_config.json", dir / ".env"}, ignored);
  EXPECT_EQ(store.get("AUTOPILOT_SUPABASE_ENABLED"), "true");
  EXPECT_EQ(store.get("AUTOPILOT_SERVER_TIMEZONE"), "UTC");

  // An existing file is left byte for byte, and only a message is printed.
  dir.write(".env", "MINE=1");
  out.str("");
  AutopilotConfig::create_default_env_file(dir.path(), out);
  EXPECT_EQ(out.str(), ".env file already exists\n");
  EXPECT_EQ(dir.read(".env"), "MINE=1");
}

// A directory that answers as told, standing for the state store.
class ScriptedDirectory : public NodeHostDirectory {
 public:
  // Answers with the given enabled flag and info, or throws. It records the last person id it was
  // asked about in a static, so the test can check it after the directory is destroyed.
  ScriptedDirectory(bool enabled, std::optional<NodeHostInfo> info, bool throws)
      : enabled_(enabled), info_(std::move(info)), throws_(throws) {}
  bool is_enabled() const override { return enabled_; }
  std::optional<NodeHostInfo> get_node_host_autopilot_info(const std::string& person_id) override {
    asked = person_id;
    if (throws_) throw std::runtime_error("socket closed");
    return info_;
  }
  inline static std::string asked;

 private:
  bool enabled_;
  std::optional<NodeHostInfo> info_;
  bool throws_;
};

// load_node_ids_with uses its argument, or the stored PERSON_ID when the argument is empty. A
// missing person, a disabled directory, no record or a thrown error each print one line and leave
// the node ids as they were. A found record is stored exactly as given, so " n-7 " stays padded,
// unlike values passed to set_node_ids.
TEST_F(AutopilotConfigTest, LoadNodeIds) {
  struct Case {
    const char* argument;
    const char* person;  // PERSON_ID beforehand
    bool enabled;
    std::optional<NodeHostInfo> info;
    bool throws;
    const char* output;
    const char* node_id;  // afterwards; "old" when untouched
  };
  const Case cases[] = {
      {"", "", true, NodeHostInfo{"n", "h"}, false, "⚠️  Cannot load node IDs - PERSON_ID not set\n", "old"},
      {"p-1", "", false, std::nullopt, false, "⚠️  Cannot load node IDs - Supabase service not available\n", "old"},
      {"p-1", "", true, std::nullopt, false, "⚠️  No node IDs found in database for person p-1\n", "old"},
      {"p-1", "", true, std::nullopt, true, "❌ Error loading node IDs from database: socket closed\n", "old"},
      {"", "p-2", true, NodeHostInfo{" n-7 ", "h-7"}, false,
       "✅ Loaded node IDs from database: NODE_ID= n-7 , NODE_HOST_AUTOPILOT_ID=h-7\n", " n-7 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    AutopilotConfig::set_person_id(c.person);
    AutopilotConfig::set_node_ids("old", "old-host");
    std::ostringstream out;
    AutopilotConfig::load_node_ids_with(
        c.argument, [&] { return std::make_unique<ScriptedDirectory>(c.enabled, c.info, c.throws); }, out);
    EXPECT_EQ(out.str(), c.output);
    EXPECT_EQ(AutopilotConfig::node_id(), c.node_id);
    EXPECT_EQ(AutopilotConfig::person_id(), c.person);  // never changed by the lookup
  }
  // The last lookup came from the final row, whose argument was empty, so the stored PERSON_ID p-2
  // was used.
  EXPECT_EQ(ScriptedDirectory::asked, "p-2");
}

// Three readers copy the settings and build the summary while the writer replaces the identifiers
// 2000 times.
TEST_F(AutopilotConfigTest, IdentifiersAreReplacedWholeWhileOthersRead) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const S s = AutopilotConfig::settings();
        // set_node_ids writes both at once, so a reader sees a matching pair.
        if (s.NODE_ID.size() != s.NODE_HOST_AUTOPILOT_ID.size()) ++torn;
        (void)AutopilotConfig::get_config_summary();
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // Lengths cycle from 0 to 49, and node id and host id are always set equal, so a copy with
    // different lengths would reveal a half-applied update.
    const std::string id(static_cast<std::size_t>(i % 50), 'x');
    AutopilotConfig::set_node_ids(id, id);
    AutopilotConfig::set_person_id(id);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace vantrel
