// Event execution through the real orchestrator: node records and credentials from the fake
// Orsivo service, answers from the fake model server, context and notes in the fake store.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "autopilot_fixture.hpp"
#include "core/environment.hpp"
#include "services/orchestrator_service.hpp"
#include "support/fake_model_server.hpp"

namespace vantrel::test {
namespace {

// Runs events through a real orchestrator built over the fake Orsivo service and the fake model
// server. It also saves the environment values it overwrites.
class AutopilotExecutionTest : public AutopilotFixture {
 protected:
  void SetUp() override {
    AutopilotFixture::SetUp();
    // The values are saved before they are set; an unset variable is saved as nullopt so that
    // TearDown can unset it again.
    for (const char* name : {"ORSIVO_TOKEN", "OPENAI_BASE_URL"}) saved_.emplace_back(name, environment().get(name));
    environment().set("ORSIVO_TOKEN", "tok-test");
    environment().set("OPENAI_BASE_URL", models_.openai_base_url());
    AutopilotConfig::set_node_ids("node-1", "host-1");
    // The node record's node_ref_id "ref-1" is the key in the credentials path below, so the two
    // routes must change together.
    orsivo_.reply_json("GET", "/tarnix-node-instance/node-1",
                       json{{"container_host", "OpenAI"}, {"model_name", "gpt-test"}, {"node_ref_id", "ref-1"}});
    orsivo_.reply_json("GET", "/node-secure-credentials/node/ref-1", json{{"openai_key", "sk-test"}});
  }
  void TearDown() override {
    // The cast to void gives both branches of the conditional the same type; a nullopt means the
    // variable was unset before the test.
    for (const auto& [name, value] : saved_) value ? (void)environment().set(name, *value) : environment().unset(name);
    AutopilotFixture::TearDown();
  }

  // The factory captures this, so the returned options must not outlive the fixture. The
  // orchestrator talks to the fake Orsivo service and writes its verbose output to verbose_.
  AutopilotServiceOptions with_orchestrator() {
    auto o = options();
    o.orchestrator_factory = [this] {
      OrchestratorOptions oo;
      oo.base_url = orsivo_.base_url();
      oo.verbose_out = &verbose_;
      return make_orchestrator_service(oo);
    };
    return o;
  }

  // Runs the execution state over `events` as the Orsivo service would send them.
  json execute(AutopilotService& service, const json& events) {
    // The workflow state loads the events into the service first. Clearing requests afterwards
    // drops its "queued" writes, so store_writes shows only what execution wrote.
    script_created(events);
    service._get_event_workflows_for_each_task();
    pg_.clear_requests();
    service._execute_events_for_current_session();
    return service.session_data()["executed_events"];
  }

  std::vector<std::string> node_event_writes() const {
    std::vector<std::string> out;
    for (const auto& w : store_writes()) {
      // rfind with position 0 acts as a starts-with test.
      if (w.rfind("event:", 0) == 0) out.push_back(w);
    }
    return out;
  }
  // The user messages the model received, in order.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& r : models_.requests()) {
      // Requests in other protocols, or without messages, are skipped, and only user-role messages
      // are kept, so one request can add several prompts.
      if (r.protocol != "openai" || !r.body.contains("messages")) continue;
      for (const auto& m : r.body["messages"]) {
        if (m.value("role", "") == "user") out.push_back(m.value("content", ""));
      }
    }
    return out;
  }

  // Scripted replies are taken in the order they were pushed.
  FakeModelServer models_;
  std::ostringstream verbose_;
  // The names and original values from SetUp, restored in TearDown.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(AutopilotExecutionTest, AnswerBecomesANoteAndThePromptHoldsItsContextInOrder) {
  // The session row ties task 7 to chat session sess-9, which the conversation rows below refer
  // to.
  pg_.insert("autopilot_chat_session",
             json{{"session_id", "sess-9"}, {"task_id", 7}, {"person_id", kPerson}, {"created_at", "2025-01-10T00:00:00"}});
  pg_.insert("node_chat_conversation",
             json::array({{{"node_chat_session_id", "sess-9"}, {"created_at", "2025-01-14T09:00:00"},
                           {"message", "first"}, {"initiator_id", "p-1"}, {"recipient_id", "n-1"}},
                          {{"node_chat_session_id", "sess-9"}, {"created_at", "2025-01-14T10:00:00"},
                           {"message", "second"}, {"initiator_id", "n-1"}, {"recipient_id", "p-1"}},
                          {{"node_chat_session_id", "sess-9"}, {"created_at", "2025-01-14T11:00:00"},
                           {"message", "third"}, {"initiator_id", "p-1"}, {"recipient_id", "n-1"}}}));
  pg_.insert("node_note", json::array({{{"task_id", 7}, {"event_id", 40}, {"created_at", "2025-01-13T08:00:00+00:00"},
                                        {"note", "older note"}},
                                       {{"task_id", 7}, {"event_id", 41}, {"created_at", "2025-01-14T08:00:00+00:00"},
                                        {"note", "newer note"}}}));
  // "All done." is 9 characters, which matches the "(9 chars)" line checked at the end.
  models_.push_text("All done.");
  AutopilotService service(true, with_orchestrator());
  ASSERT_TRUE(service.has_orchestrator());
  const json records = execute(service, json::array({event(50, 7, "queued", nullptr, "Water the plants")}));

  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["orchestrator_response"], "All done.");
  EXPECT_EQ(records[0]["execution_method"], "orchestrator");
  EXPECT_FALSE(records[0].contains("retry_info"));
  // There is no "queued" write because execute cleared the store requests after the workflow
  // state.
  EXPECT_EQ(node_event_writes(), (std::vector<std::string>{"event:50:in progress", "event:50:completed"}));

  const json notes = pg_.rows("node_note");
  // The two notes inserted above plus the one made from the answer.
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[2]["note"], "All done.");
  EXPECT_EQ(notes[2]["event_id"], 50);
  EXPECT_EQ(notes[2]["task_id"], 7);

  const auto seen = prompts();
  ASSERT_EQ(seen.size(), 1u);
  const std::string& prompt = seen[0];
  // The service's event helper gives the description "About <id>". Notes are listed newest first,
  // so event 41 is [1].
  const std::vector<std::string> in_order{"Task: Water the plants\nDescription: About 50\n\nCONVERSATION HISTORY:",
                                          "[1] User (p-1) → n-1 - 2025-01-14 09:00:00 UTC:\nfirst",
                                          "[3] User (p-1) → n-1 - 2025-01-14 11:00:00 UTC:\nthird",
                                          "END CONVERSATION HISTORY\n\n\nHISTORICAL CONTEXT:",
                                          "[1] Event 41 - 2025-01-14 08:00:00 UTC:\nnewer note",
                                          "[2] Event 40 - 2025-01-13 08:00:00 UTC:\nolder note",
                                          "END HISTORICAL CONTEXT\n\n\nCHAT SESSION ID: sess-9\n",
                                          "\n\nTASK ID: 7\n(Use this task ID if you need to reference the task in your response)\n",
                                          "\n\nEVENT ID: 50\n(Use this event ID if you need to reference the event in your response)\n"};
  // Each search starts after the last match, so the parts must appear in this order. Text in
  // between, such as message [2], is allowed.
  std::size_t at = 0;
  for (const auto& part : in_order) {
    const auto found = prompt.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n--- in ---\n" << prompt;
    at = found + part.size();
  }
  // The event id block must be the very end of the prompt.
  EXPECT_EQ(at, prompt.size());
  EXPECT_TRUE(printed("    💬 Found chat session: sess-9"));
  EXPECT_TRUE(printed("    💬 Including 3 conversation messages for context"));
  EXPECT_TRUE(printed("    📚 Including 2 historical notes for context"));
  EXPECT_TRUE(printed("    ✅ Orchestrator response received (9 chars)"));
  // The log shows only the first 150 characters of the prompt, followed by "...".
  EXPECT_TRUE(printed("    🤖 Sending task to orchestrator: " + prompt.substr(0, 150) + "..."));
}

TEST_F(AutopilotExecutionTest, OutcomesOfTheAttempts) {
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::vector<std::string> statuses;
    std::vector<std::string> note_prefixes;
    std::string status, method;
    std::optional<bool> retry_successful;
  };
  // An empty answer is not stored as a note and is recorded as a simulation. After two failures
  // the status and the method are both "failed", and only the first error note is written.
  const std::vector<Case> cases{
      {"first attempt answers", {ScriptedReply::answer("Fine.")}, {"in progress", "completed"}, {"Fine."},
       "executed", "orchestrator", std::nullopt},
      {"retry succeeds",
       {ScriptedReply::error(400, "bad request"), ScriptedReply::answer("Second time.")},
       {"in progress", "retrying", "completed"},
       {"Orchestrator error: ", "[RETRY SUCCESS] Second time."},
       "executed", "orchestrator", true},
      {"both attempts fail",
       {ScriptedReply::error(400, "bad request"), ScriptedReply::error(400, "still bad")},
       {"in progress", "retrying", "failed"},
       {"Orchestrator error: "},
       "failed", "failed", false},
      {"empty answer", {ScriptedReply::answer("")}, {"in progress", "completed"}, {}, "executed", "simulation",
       std::nullopt},
  };
  // The fixture is shared by all cases, so notes pile up and are counted from notes_before, while
  // requests and printed lines are cleared for each case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pg_.clear_requests();
    for (const auto& r : c.replies) models_.push(r);
    const std::size_t notes_before = pg_.rows("node_note").size();
    AutopilotService service(true, with_orchestrator());
    lines_.clear();
    const json records = execute(service, json::array({event(60, 8, "queued", nullptr, "Call Bob")}));
    // Every scripted reply was used, so the number of model calls equals the number of replies.
    EXPECT_EQ(models_.pending(), 0u);

    std::vector<std::string> want;
    for (const auto& s : c.statuses) want.push_back("event:60:" + s);
    EXPECT_EQ(node_event_writes(), want);

    const json notes = pg_.rows("node_note");
    ASSERT_EQ(notes.size() - notes_before, c.note_prefixes.size());
    for (std::size_t i = 0; i < c.note_prefixes.size(); ++i) {
      EXPECT_EQ(notes[notes_before + i]["note"].get<std::string>().rfind(c.note_prefixes[i], 0), 0u)
          << notes[notes_before + i]["note"];
    }

    ASSERT_GE(records.size(), 1u);
    const json& r = records[0];
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["execution_method"], c.method);
    // A case with no retry has no retry_info and always has an end time.
    if (!c.retry_successful) {
      EXPECT_FALSE(r.contains("retry_info"));
      EXPECT_TRUE(r.contains("actual_execution_end"));
    } else {
      EXPECT_EQ(r["retry_info"]["retry_attempted"], true);
      EXPECT_EQ(r["retry_info"]["retry_successful"], *c.retry_successful);
      EXPECT_FALSE(r["retry_info"]["first_attempt_error"].get<std::string>().empty());
      // The end time is present only when the retry succeeded.
      EXPECT_EQ(r.contains("actual_execution_end"), *c.retry_successful);
      if (!*c.retry_successful) {
        std::vector<std::string> keys;
        for (const auto& item : r.items()) keys.push_back(item.key());
        // The expected order is not alphabetical and leaves out actual_execution_end and
        // orchestrator_response, so both the keys and their insertion order are checked.
        EXPECT_EQ(keys, (std::vector<std::string>{"event_id", "summary", "description", "task_id", "map_node_id",
                                                  "scheduled_execution_time", "actual_execution_start", "status",
                                                  "error", "source", "execution_method", "retry_info"}));
        EXPECT_EQ(r["error"], r["retry_info"]["retry_attempt_error"]);
      } else {
        EXPECT_EQ(r["orchestrator_response"], "Second time.");
      }
    }
  }
}

TEST_F(AutopilotExecutionTest, RetryPromptLeavesOutTheIdBlocksAndWaitsFiveSeconds) {
  models_.push(ScriptedReply::error(400, "bad request"));
  models_.push_text("ok");
  AutopilotService service(false, with_orchestrator());  // no store: no look-ups, no notes
  // Sleeps are counted from here on, so the first new one is the pause before the retry.
  const std::size_t sleeps_before = clock_->sleeps().size();
  execute(service, json::array({event(70, 3, "queued", nullptr, "Plan")}));
  const auto seen = prompts();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0],
            "Task: Plan\nDescription: About 70"
            "\n\nTASK ID: 3\n(Use this task ID if you need to reference the task in your response)\n"
            "\n\nEVENT ID: 70\n(Use this event ID if you need to reference the event in your response)\n");
  // The retry prompt keeps only the task and description, without the id blocks.
  EXPECT_EQ(seen[1], "Task: Plan\nDescription: About 70");
  const auto sleeps = clock_->sleeps();
  ASSERT_GT(sleeps.size(), sleeps_before);
  EXPECT_EQ(sleeps[sleeps_before], 5.0);
  EXPECT_TRUE(printed("    🔄 Retrying event 70 once more..."));
  EXPECT_TRUE(printed("    ✅ Event 70 completed successfully on retry"));
}

// With an empty node id every event is simulated even though an orchestrator exists: there are no
// model calls, the 15 s simulated sleep happens, and no notes are written although the store is
// enabled.
TEST_F(AutopilotExecutionTest, WithoutNodeIdEveryEventIsSimulated) {
  AutopilotConfig::set_node_ids("", "host-1");
  AutopilotService service(true, with_orchestrator());
  ASSERT_TRUE(service.has_orchestrator());
  const std::size_t sleeps_before = clock_->sleeps().size();
  const json records = execute(service, json::array({event(80, 1, "queued", nullptr, "Nap")}));
  EXPECT_EQ(records[0]["orchestrator_response"], "Simulated execution completed for: Nap");
  EXPECT_EQ(records[0]["execution_method"], "simulation");
  EXPECT_EQ(clock_->sleeps()[sleeps_before], 15.0);
  EXPECT_EQ(models_.request_count(), 0u);
  EXPECT_TRUE(pg_.rows("node_note").empty());
}

}  // namespace
}  // namespace vantrel::test
