/*
 * Gives each autopilot test fresh fakes and a settings store in its own temporary directory. SetUp
 * writes the fake's address into the settings, loads them into the global AutopilotConfig and sets
 * the replies for the cleanup and session requests. options() builds service options whose clock,
 * output and state-store factory point at the fixture's members. Afterwards the helpers read back
 * what the service printed and what it PATCHed into the fake PostgREST. TearDown reloads empty
 * settings and clears the ids, so the globals carry nothing into the next test.
 */
#pragma once
// A state machine wired to loopback fakes: Orsivo, the PostgREST state store and a clock whose
// sleeps cost nothing. Settings come from a private settings store, reloaded per test.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <date/date.h>

#include "autopilot/autopilot_service.hpp"
#include "config/autopilot_config.hpp"
#include "config/setup_config.hpp"
#include "core/json.hpp"
#include "services/supabase_state_service.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_orsivo.hpp"
#include "support/fake_postgrest.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::test {

inline Clock::time_point utc_time(int y, unsigned mo, unsigned d, int h, int mi = 0, int s = 0) {
  using namespace std::chrono;
  // The result is midnight UTC of the given civil day plus the hours, minutes and seconds, so
  // utc_time(y, mo, d, 8, 30) is 8 h 30 min after that midnight.
  return date::sys_days{date::year{y} / date::month{mo} / date::day{d}} + hours(h) + minutes(mi) + seconds(s);
}

class AutopilotFixture : public ::testing::Test {
 protected:
  static constexpr const char* kPerson = "person-0001";
  static constexpr const char* kEventsPath = "/node-task-events/generate/task/events";
  static constexpr const char* kListPath = "/node-task-events/";

  void SetUp() override {
    configure({});
    AutopilotConfig::set_person_id(kPerson);
    AutopilotConfig::set_node_ids("", "host-1");
    orsivo_.reply_json("DELETE", "/node-task-events/cleanup/1", json{{"success", true}});
    orsivo_.reply_json("POST", "/node-chat/sessions/autopilot/host-1", json{{"session", "ok"}});
  }
  void TearDown() override {
    // These files are never written by the fixture, so the load leaves AutopilotConfig at its
    // defaults.
    AutopilotConfig::load(SetupConfig({dir_ / "none.json", dir_ / "none.env"}, sink_));
    AutopilotConfig::set_person_id("");
    AutopilotConfig::set_node_ids("", "");
  }

  // Settings: the fake's address and a token, plus `extra` (key -> value).
  void configure(const json& extra) {
    SetupConfig store({dir_ / "app_config.json", dir_ / ".env"}, sink_);
    store.set("ORSIVO_BASE_URL", orsivo_.base_url());
    store.set("ORSIVO_TOKEN", "tok-test");
    store.set("ORSIVO_TIMEOUT", 5);
    store.set("AUTOPILOT_CLEANUP_DAYS", 1);
    // The extra keys are set after the defaults and may override them; for example
    // {"ORSIVO_TIMEOUT": 30} replaces the 5.
    for (const auto& item : extra.items()) store.set(item.key(), item.value());
    AutopilotConfig::load(store);
  }

  AutopilotServiceOptions options(bool with_store_factory = true) {
    AutopilotServiceOptions o;
    o.clock = clock_;
    // Every printed line is collected in lines_ for printed() and printed_starting().
    o.output = [this](std::string_view line) { lines_.emplace_back(line); };
    o.local_zone = date::locate_zone("UTC");
    if (with_store_factory) {
      // Each call builds a new state service on the fake PostgREST that shares clock_ with the
      // service under test. Passing false leaves the factory unset.
      o.state_store_factory = [this] {
        return std::make_shared<SupabaseStateService>(pg_.url(), "anon-key", nullptr, clock_);
      };
    }
    // No orchestrator unless a test installs one: every execution is simulated.
    o.orchestrator_factory = [] { return std::shared_ptr<OrchestratorService>(); };
    return o;
  }

  void script_created(const json& created) {
    orsivo_.reply_json("POST", kEventsPath, json{{"success", true}, {"data", {{"created", created}}}});
  }

  static json event(const json& id, const json& task, const std::string& status, const json& time,
                    const std::string& summary = "") {
    json e = {{"id", id}, {"task_id", task}, {"person_id", kPerson}, {"status", status}};
    // ids are dumped as JSON, so event(7, ...) gives "Event 7", "About 7" and "map-7", while a
    // string id "a" keeps its quotes. A null `time` leaves execution_time out.
    e["summary"] = summary.empty() ? "Event " + id.dump() : summary;
    e["description"] = "About " + id.dump();
    if (!time.is_null()) e["execution_time"] = time;
    e["map_node_id"] = "map-" + id.dump();
    return e;
  }

  // "state:{description}:{status}:{log}" and "event:{id}:{status}" for every write to the store.
  std::vector<std::string> store_writes() const {
    std::vector<std::string> out;
    for (const auto& r : pg_.requests()) {
      if (r.method != "PATCH") continue;
      const json body = r.json_body();
      if (r.table == "autopilot_state") {
        const auto d = r.param("description");
        // substr(3) drops the "eq." of the filter. A PATCH with description=eq.Morning and body
        // {"status":"running","log":"x"} becomes "state:Morning:running:x", and a write without
        // that filter shows "*".
        out.push_back("state:" + (d ? d->substr(3) : std::string("*")) + ":" + body.value("status", "") + ":" +
                      body.value("log", ""));
      } else if (r.table == "node_event") {
        out.push_back("event:" + r.param("id").value_or("?").substr(3) + ":" + body.value("status", ""));
      }
    }
    return out;
  }
  // The "log" text of the last write to a state's row.
  std::string row_text(const std::string& description) const {
    std::string text;
    for (const auto& r : pg_.requests()) {
      // Later matches overwrite earlier ones, so the last write wins; the result is empty when
      // there is none.
      if (r.method == "PATCH" && r.table == "autopilot_state" && r.param("description") == "eq." + description)
        text = r.json_body().value("log", "");
    }
    return text;
  }
  bool printed(const std::string& line) const {
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  std::vector<std::string> printed_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      // rfind from position 0 only matches at the start, so this tests for the prefix.
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

  TempDir dir_;
  std::ostringstream sink_;
  FakeOrsivo orsivo_;
  FakePostgrest pg_;
  // The clock starts at a fixed UTC time and is shared with every service built from options().
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(utc_time(2025, 1, 15, 8));
  std::vector<std::string> lines_;
};

}  // namespace vantrel::test
