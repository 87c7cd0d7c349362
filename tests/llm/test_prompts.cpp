// Template filling, the shipped prompt store, and the OpenAI files interface.
#include <gtest/gtest.h>

#include "llm/chat_prompt.hpp"
#include "llm/openai_service.hpp"
#include "llm/prompt_hub.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::llm {
namespace {

// Checks the template formatter, the prompt store and the OpenAI file interface. format_template
// is run over a table of templates against fixed values, and the bundled tool-calling prompt is
// pulled by its id and formatted. A PromptHub over a temporary directory shows that files are read
// again on each pull and that identifiers must have a fixed shape. An OpenAiService talks to the
// fake server with the matching key and with a different one.
TEST(PromptTemplate, FillsFieldsLikePythonFormat) {
  const TextVariables values{{"a", "1"}, {"b", "{x}"}};
  struct Case {
    const char* text;
    bool ok;
    const char* expected;
  };
  // Values are inserted as they are, so b's {x} stays literal; {{ and }} escape braces, so {{{a}}}
  // gives an opening brace, then 1 from {a}, then a closing brace, which is {1}.
  const Case cases[] = {
      {"{a} and {b}", true, "1 and {x}"},
      {"{{a}} {{{a}}}", true, "{a} {1}"},
      {"{JSON: \"x\"}", false, "missing variable 'JSON: \"x\"' in prompt"},
      {"tail }", false, "single '}' encountered in template"},
      {"open {a", false, "unclosed '{' in template"},
  };
  for (const auto& c : cases) {
    const FormatResult r = format_template(c.text, values);
    EXPECT_EQ(r.ok, c.ok) << c.text;
    // On success the filled text is compared, and on failure the error message.
    EXPECT_EQ(c.ok ? r.text : r.error, c.expected) << c.text;
  }
}

TEST(PromptHub, ShipsTheToolCallingAgentPrompt) {
  const PromptPullResult pulled = pull_prompt(kToolCallingAgentPromptId);
  ASSERT_TRUE(pulled.ok()) << pulled.error;
  const auto& prompt = *pulled.prompt;
  // The input variables include chat_history and agent_scratchpad even though only input is
  // supplied below.
  EXPECT_EQ(prompt.input_variables(), (std::set<std::string>{"agent_scratchpad", "chat_history", "input"}));
  // chat_history is optional; the scratchpad's messages follow the human input.
  const PromptResult formatted =
      prompt.format({{"input", "hello"}}, {{"agent_scratchpad", {Message::ai("thinking")}}});
  ASSERT_TRUE(formatted.ok) << formatted.error;
  // System, human and the one scratchpad message make three; the optional history adds none when
  // it is not given.
  ASSERT_EQ(formatted.messages.size(), 3u);
  EXPECT_EQ(formatted.messages[0].role, Role::system);
  EXPECT_EQ(formatted.messages[0].text(), "You are a helpful assistant");
  EXPECT_EQ(formatted.messages[1].text(), "hello");
  EXPECT_EQ(formatted.messages[2].role, Role::ai);
}

TEST(PromptHub, ReadsTheFileAnewAndRefusesBadIdentifiers) {
  test::TempDir dir;
  PromptHub hub(dir.path());
  dir.write("team/p.json", R"({"messages": [{"type": "human", "template": "v1 {input}"}]})");
  // Writing new content between pulls shows that nothing is cached: each pull reads the file
  // again.
  EXPECT_EQ(hub.pull("team/p").prompt->messages()[0].text, "v1 {input}");
  dir.write("team/p.json", R"({"messages": [{"type": "human", "template": "v2 {input}"}]})");
  EXPECT_EQ(hub.pull("team/p").prompt->messages()[0].text, "v2 {input}");

  dir.write("team/bad.json", R"({"messages": [{"type": "robot", "template": "x"}]})");
  // A message type the store does not know makes the whole prompt malformed, and the error names
  // the type.
  EXPECT_EQ(hub.pull("team/bad").error, "Prompt 'team/bad' is malformed: unknown prompt message type 'robot'");
  EXPECT_EQ(hub.pull("team/none").error, "Prompt 'team/none' not found");
  // An identifier needs exactly two plain segments, so parent references, one segment, three
  // segments and the empty string are all refused.
  for (const char* id : {"../team/p", "team/../p", "p", "team/p/q", ""}) {
    EXPECT_FALSE(hub.pull(id).ok()) << id;
  }
}

TEST(OpenAiService, ListsFilesAndSendsFileParts) {
  test::FakeModelServer server;
  server.set_api_key("sk-files");
  server.set_files(json::array({{{"id", "file-1"}, {"object", "file"}, {"bytes", 120}, {"created_at", 1700000000},
                                 {"filename", "notes.pdf"}, {"purpose", "assistants"}, {"status", "processed"}}}));
  OpenAiService service("sk-files", server.openai_base_url());
  const FilesResult files = service.list_files();
  ASSERT_TRUE(files.ok) << files.error;
  // list_files keeps a fixed set of fields and drops the server's object field; JSON object
  // equality ignores key order.
  EXPECT_EQ(files.files, json::parse(R"([{"id": "file-1", "filename": "notes.pdf", "bytes": 120,
      "created_at": 1700000000, "purpose": "assistants", "status": "processed"}])"));

  server.push_text("Two files about birds.");
  const CompletionResult reply =
      service.create_chat_completion(file_analysis_request("o3", {"file-1", "file-2"}, "Summarise", 1.0));
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.content, "Two files about birds.");
  const json sent = server.requests().back().body;
  EXPECT_EQ(sent["model"], "o3");
  EXPECT_EQ(sent["temperature"], 1.0);
  EXPECT_EQ(sent["messages"][0]["content"], json::parse(R"([
      {"type": "file", "file": {"file_id": "file-1"}}, {"type": "file", "file": {"file_id": "file-2"}},
      {"type": "text", "text": "Summarise"}])"));

  // A key the server does not accept gets a 401, and the error text gives a fixed hint in place of
  // the server's message.
  const FilesResult denied = OpenAiService("sk-other", server.openai_base_url()).list_files();
  EXPECT_FALSE(denied.ok);
  EXPECT_EQ(denied.error, "OpenAI error (HTTP 401): authentication failed (check the API key or credentials)");
}

}  // namespace
}  // namespace vantrel::llm
