/*
 * Registers the computer-agent routes and the child-process and file helpers they use.
 * Registration works out the drive and its skills folder once, seeds the drive from the example
 * when one is given, and each route captures those paths and the options by value. Recording runs
 * the recorder and then the converter to their end on the request thread. Saving renames the
 * pending script to the caller's file name and writes a metadata file named after the clock's
 * whole seconds. Triggering reads that metadata and starts `python` on the script without waiting
 * for it.
 */
#include "server/routes_computer_agent.hpp"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/app_paths.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/process_spawn.hpp"
#include "skills/tidewright_store.hpp"
#include "server/json_body.hpp"

namespace vantrel {
namespace fs = std::filesystem;

namespace {

auto logger() { return get_logger("app"); }

constexpr const char* kPendingScript = "action_script.py";
constexpr const char* kInvalidScriptName = "Invalid script file name";

// Text stays as it is and anything else becomes its JSON dump, so a numeric skill name still fits
// into a message.
std::string text_form(const json& value) { return value.is_string() ? value.get<std::string>() : dump_json(value); }

// Every ".json" removed, as the identifier of "a.json.json" is "a".
std::string skill_id_of(std::string file_name) {
  // Each occurrence is erased, not only a suffix: "a.jsonb.json" loses its first ".json" to become
  // "ab.json", then its second to become "ab".
  for (std::size_t at; (at = file_name.find(".json")) != std::string::npos;) file_name.erase(at, 5);
  return file_name;
}

// localtime_r keeps the conversion from sharing static state with other request threads; the
// year-month-day text plus its terminator fits the 16-byte buffer.
std::string local_date(Clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// Every failure names only the file, and the calling route's catch turns it into a 500; an array
// or number file is refused as well as unparsable text.
json read_json_object(const fs::path& file) {
  std::string text;
  if (!read_file(file, text)) throw std::runtime_error("cannot read " + file.filename().string());
  json value = parse_json_or_discarded(text);
  if (value.is_discarded()) throw std::runtime_error(file.filename().string() + " is not valid JSON");
  if (!value.is_object()) throw std::runtime_error(file.filename().string() + " is not a JSON object");
  return value;
}

// With no working directory the command's own default is kept, so the child starts where the
// server runs, matching the relative drive path.
ProcessCommand command_in(const ComputerAgentOptions& options, std::vector<std::string> argv) {
  ProcessCommand command;
  command.argv = std::move(argv);
  if (!options.working_directory.empty()) command.working_directory = options.working_directory;
  return command;
}

// A child that writes where the server writes and reads nothing; nullopt when it could not
// be started (`error` then says why).
std::optional<pid_t> start_child(const ProcessCommand& command, std::string& error) {
  using process_detail::Stdio;
  auto spawned = process_detail::spawn(command, Stdio::null, Stdio::inherit, Stdio::inherit);
  if (!spawned.error.empty()) {
    error = spawned.error;
    return std::nullopt;
  }
  return spawned.pid;
}

// Runs a child to its end. Throws when it cannot be started.
ProcessResult run_child(const ProcessCommand& command) {
  std::string error;
  auto pid = start_child(command, error);
  if (!pid) throw std::runtime_error(error);
  // Blocks the calling thread until the child exits and returns how it ended.
  return process_detail::reap(*pid);
}

// Starts a child that nobody waits for; a thread of its own reaps it when it ends, so it does
// not linger as a zombie. Throws when it cannot be started.
void start_detached(const ProcessCommand& command) {
  std::string error;
  auto pid = start_child(command, error);
  if (!pid) throw std::runtime_error(error);
  // The pid is copied into the thread because the optional holding it goes out of scope when this
  // function returns.
  std::thread([pid = *pid] { process_detail::reap(pid); }).detach();
}

}  // namespace

fs::path skill_program(const std::string& name) {
  fs::path beside = executable_dir() / name;
  // A file beside the program that is not executable falls back to the bare name.
  if (::access(beside.c_str(), X_OK) == 0) return beside;
  return name;
}

bool is_plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

ComputerAgentOptions ComputerAgentOptions::defaults() {
  ComputerAgentOptions options;
  options.recorder = skill_program("tidewright-recorder");
  options.converter = skill_program("tidewright-converter");
  // Unpackaged builds seed nothing.
  if (is_packaged()) options.example_drive = resource_dir() / kDriveFolder;
  return options;
}

void register_computer_agent_routes(WebApp& app, std::shared_ptr<LoginLayer> login, ComputerAgentOptions options) {
  auto& server = app.server();
  // Relative when no working directory is set, so it resolves against the server's current
  // directory, where command_in also leaves the children.
  const fs::path drive = options.working_directory.empty() ? fs::path(kDriveFolder)
                                                           : options.working_directory / kDriveFolder;
  const fs::path skills = drive / "skills";

  if (options.example_drive) {
    // A seeding failure is only logged; the routes are registered anyway.
    if (auto error = seed_example_drive(*options.example_drive, drive); !error.empty())
      logger()->error("❌ {}", error);
  }

  server.Post("/api/computer_agent/record",
              login->require_login([&app, options](const httplib::Request&, httplib::Response& res, SignedIn&) {
                try {
                  // The request thread waits for the whole recording.
                  ProcessResult recording = run_child(command_in(options, {options.recorder.string()}));
                  if (!recording.succeeded()) {
                    logger()->error("Recording process terminated abnormally: {}", recording.describe());
                    // The converter never runs after a failed recording.
                    return app.json_response(res, error_body("Recording process terminated abnormally"), 500);
                  }
                  // The converter's own failure leaves the previous pending script; the answer
                  // does not depend on it.
                  ProcessResult conversion = run_child(command_in(options, {options.converter.string()}));
                  // A failed conversion still answers success.
                  if (!conversion.succeeded()) logger()->warn("⚠️ Conversion failed: {}", conversion.describe());
                  app.json_response(res, {{"status", "success"}, {"message", "Skill recorded and converted successfully"}});
                } catch (const std::exception& e) {
                  logger()->error("Error recording skill: {}", e.what());
                  app.json_response(res, error_body(std::string("Error recording skill: ") + e.what()), 500);
                }
              }));

  server.Get("/api/computer_agent/skills",
             login->require_login([&app, skills](const httplib::Request&, httplib::Response& res, SignedIn&) {
               try {
                 // Creating the folder first lets the first listing return an empty list instead
                 // of failing on a missing directory.
                 fs::create_directories(skills);
                 std::vector<json> found;
                 for (const auto& entry : fs::directory_iterator(skills)) {
                   std::string name = entry.path().filename().string();
                   // "x.json.bak" is skipped, while "a.json.json" is listed with the identifier
                   // "a".
                   if (!name.ends_with(".json")) continue;
                   // One unreadable or non-object file fails the whole listing with a 500.
                   json skill = read_json_object(entry.path());
                   skill["id"] = skill_id_of(name);
                   // Checked here because the sort's key reads the date with get<std::string>.
                   if (skill.contains("date_created") && !skill["date_created"].is_string())
                     throw std::runtime_error("date_created of " + name + " is not text");
                   found.push_back(std::move(skill));
                 }
                 auto date = [](const json& skill) -> std::string {
                   return skill.contains("date_created") ? skill["date_created"].get<std::string>() : std::string();
                 };
                 // Compares date text, newest first; same-width dates such as the default form
                 // order correctly, skills without a date sort last as empty text, and equal dates
                 // keep directory order.
                 std::stable_sort(found.begin(), found.end(),
                                  [&date](const json& a, const json& b) { return date(a) > date(b); });
                 app.json_response(res, {{"status", "success"}, {"skills", found}});
               } catch (const std::exception& e) {
                 logger()->error("Error getting skills: {}", e.what());
                 app.json_response(res, error_body(std::string("Error getting skills: ") + e.what()), 500);
               }
             }));

  server.Post("/api/computer_agent/save_skill",
              login->require_login([&app, options, drive, skills](const httplib::Request& req, httplib::Response& res, SignedIn&) {
                try {
                  json body = read_json_body(req);
                  // Only name and script_file are required; description and date_created get
                  // defaults below.
                  if (!body.is_object() || !body.contains("name") || !body.contains("script_file"))
                    return app.json_response(res, error_body("Missing required skill information"), 400);
                  const json& script_file = body["script_file"];
                  // A plain name keeps the rename target directly inside the drive folder.
                  if (!script_file.is_string() || !is_plain_file_name(script_file.get<std::string>()))
                    return app.json_response(res, error_body(kInvalidScriptName), 400);
                  fs::create_directories(skills);
                  const auto now = options.clock->now();
                  const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
                  // Whole seconds only: a clock at 42.7 s gives "skill_42", and two saves in the
                  // same second share one identifier, so the second metadata file replaces the
                  // first.
                  const std::string skill_id = "skill_" + std::to_string(seconds);
                  const fs::path pending = drive / kPendingScript;
                  if (!fs::exists(pending))
                    return app.json_response(res, error_body("Action script file not found"), 400);
                  // Consumes the pending script, so a second save without a new recording gets the
                  // 400 above.
                  fs::rename(pending, drive / script_file.get<std::string>());
                  // name and date_created are stored as sent, of any JSON type; missing ones
                  // default to empty text and the clock's local date.
                  json metadata{{"name", body["name"]},
                                {"description", body.contains("description") ? body["description"] : json("")},
                                {"date_created", body.contains("date_created") ? body["date_created"] : json(local_date(now))},
                                {"script_file", script_file}};
                  // Runs after the rename, so a write failure answers 500 with the script already
                  // moved.
                  if (auto error = write_file_atomically(skills / (skill_id + ".json"), dump_json(metadata, 2)); !error.empty())
                    throw std::runtime_error(error);
                  app.json_response(res, {{"status", "success"}, {"message", "Skill saved successfully"}, {"skill_id", skill_id}});
                } catch (const std::exception& e) {
                  logger()->error("Error saving skill: {}", e.what());
                  app.json_response(res, error_body(std::string("Error saving skill: ") + e.what()), 500);
                }
              }));

  server.Post(R"(/api/computer_agent/trigger/([^/]+))",
              login->require_login([&app, options, drive, skills](const httplib::Request& req, httplib::Response& res, SignedIn&) {
                // The pattern excludes '/' but still matches "." or "..", which the plain-name
                // check below refuses.
                const std::string skill_id = req.matches[1];
                try {
                  const fs::path metadata_file = skills / (skill_id + ".json");
                  if (!is_plain_file_name(skill_id) || !fs::is_regular_file(metadata_file))
                    return app.json_response(res, error_body("Skill with ID " + skill_id + " not found"), 404);
                  json metadata = read_json_object(metadata_file);
                  if (!metadata.contains("name")) throw std::runtime_error(skill_id + " has no name");
                  const std::string name = text_form(metadata["name"]);
                  // A missing script_file becomes null and takes the 404 branch.
                  const json script_file = metadata.value("script_file", json());
                  if (!script_file.is_string() || !is_plain_file_name(script_file.get<std::string>()) ||
                      !fs::is_regular_file(drive / script_file.get<std::string>()))
                    return app.json_response(res, error_body("Script file for skill " + name + " not found"), 404);
                  // Relative to the drive folder name, because the child starts in the working
                  // directory that holds the drive.
                  const std::string script_path = std::string(kDriveFolder) + "/" + script_file.get<std::string>();
                  logger()->info("Executing skill: {} with script: {}", name, script_path);
                  start_detached(command_in(options, {"python", script_path}));
                  // Reports that the script started, not how it ended.
                  app.json_response(res, {{"status", "success"}, {"message", "Skill '" + name + "' executed successfully"}});
                } catch (const std::exception& e) {
                  logger()->error("Error triggering skill: {}", e.what());
                  app.json_response(res, error_body(std::string("Error triggering skill: ") + e.what()), 500);
                }
              }));
}

}  // namespace vantrel
