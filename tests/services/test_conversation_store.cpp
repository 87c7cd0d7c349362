/*
 * Exercises the conversation storage of SupabaseStateService against a FakePostgrest server. It
 * covers how ENCRYPTION_KEY in the environment decides whether messages are encrypted, and the
 * exact JSON rows written to node_chat_conversation. It also checks how stored rows are read back
 * as text or as one of three fixed placeholders, and how history and chat-session lookups are
 * queried. The fixture saves and restores the environment and the AutopilotConfig ids around each
 * test. Every store gets a fixed clock, so created_at is known exactly, and LogCapture lets each
 * test compare the whole logged text.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <set>
#include <sstream>

#include "config/autopilot_config.hpp"
#include "core/crypto.hpp"
#include "core/environment.hpp"
#include "core/fernet.hpp"
#include "core/log.hpp"
#include "services/supabase_state_service.hpp"
#include "support/log_capture.hpp"
#include "support/fake_postgrest.hpp"

namespace vantrel {
namespace {

using test::FakePostgrest;
using test::PostgrestFailure;

// Anon key handed to every store built here; these tests never inspect it.
constexpr const char* kAnonKey = "anon-key-77";
// Key the stores encrypt with. The tests also pass it to Fernet::from_key directly, to check that
// a written token decrypts outside the store.
constexpr const char* kKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr const char* kAt = "2025-01-31T14:05:09.123456";
// The three texts _decrypt_conversation returns in place of a message: one when the store has no
// key, one when decryption fails, and one when a row has neither encrypted parts nor a message.
constexpr const char* kNotAvailable = "[Encrypted message - decryption not available]";
constexpr const char* kFailed = "[Encrypted message - decryption failed]";
constexpr const char* kNoData = "[Unable to decrypt message - no encrypted data found]";

// Clock that always reports the same instant and never sleeps, so every written created_at is
// identical and the assertions below can compare it to kAt.
class FixedClock : public Clock {
 public:
  time_point now() const override {
    return time_point(std::chrono::seconds(1738332309)) + std::chrono::microseconds(123456);
  }
  void sleep_for(std::chrono::duration<double>) override {}
};

// What this test's components log, as one collected text.
class LogCapture : public vantrel::test::LogCapture {
 public:
  // Listens to both named loggers, so lines from either land in one text in the order they were
  // logged.
  LogCapture() : vantrel::test::LogCapture(std::vector<std::string>{"supabase_state_service", "supabase_conversations"}, true) {}
};

// The parts of a stored row joined back into the token text.
std::string joined_token(const json& row) {
  // The parts are base64-decoded and joined in iv, cipher, tag order. The dereferences assume
  // every part decodes, so this is only used on a row the store itself wrote.
  return *base64_decode(row["iv"].get<std::string>()) + *base64_decode(row["cipher"].get<std::string>()) +
         *base64_decode(row["tag"].get<std::string>());
}

class ConversationStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saves the three variables the store reads so TearDown can restore them; a variable that was
    // unset is saved as nullopt and unset again afterwards.
    for (const char* name : {"ENCRYPTION_KEY", "SUPABASE_URL", "SUPABASE_ANON_KEY"})
      saved_.emplace_back(name, environment().get(name));
    environment().unset("SUPABASE_URL");  // so ("", "") makes a disabled store
    // These are the default ids for messages that name no initiator or recipient: node-1 becomes
    // the initiator and person-1 the recipient.
    AutopilotConfig::set_person_id("person-1");
    AutopilotConfig::set_node_ids("node-1", "host-1");
  }
  void TearDown() override {
    // Puts each saved variable back, or unsets it, and clears the config ids so no test sees
    // another test's settings.
    for (const auto& [name, value] : saved_) value ? (void)environment().set(name, *value) : environment().unset(name);
    AutopilotConfig::set_person_id("");
    AutopilotConfig::set_node_ids("", "");
  }
  // A store whose key set-up saw `key` (none: the variable unset).
  SupabaseStateService make(std::optional<std::string> key = kKey) {
    // The key is read when the store is constructed, so it must be set first. DecryptPlaceholders
    // relies on this: a store built with the key keeps decrypting after a later make() unsets the
    // variable.
    key ? (void)environment().set("ENCRYPTION_KEY", *key) : environment().unset("ENCRYPTION_KEY");
    SupabaseStateService svc(pg_.url(), kAnonKey, nullptr, std::make_shared<FixedClock>());
    // Drops the construction log so a test's log assertions cover only its own calls.
    log_.take();
    return svc;
  }

  // Name and prior value of each variable SetUp saved, in order.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  LogCapture log_;
  FakePostgrest pg_;
};

TEST_F(ConversationStoreTest, KeySetUpFromEnvironment) {
  const struct {
    std::optional<std::string> key;
    bool enabled;
    std::string log;
  } cases[] = {
      {std::nullopt, false, "warning:ENCRYPTION_KEY environment variable not found - encryption disabled\n"},
      {"", false, "warning:ENCRYPTION_KEY environment variable not found - encryption disabled\n"},
      {"short", false,
       "warning:Invalid encryption key format, attempting to fix...\n"
       "error:Unable to initialize encryption with provided key - encryption disabled\n"},
      {kKey, true, ""},
  };
  // Each case sets or unsets the variable and then builds a new store. An empty value is treated
  // like an unset one. A malformed key logs a warning and then an error, and leaves encryption
  // off. Only the valid key enables it. Every construction ends with the same success line.
  for (const auto& c : cases) {
    c.key ? (void)environment().set("ENCRYPTION_KEY", *c.key) : environment().unset("ENCRYPTION_KEY");
    log_.take();
    SupabaseStateService svc(pg_.url(), kAnonKey);
    EXPECT_EQ(svc.encryption_enabled(), c.enabled) << c.key.value_or("(unset)");
    EXPECT_EQ(log_.take(), c.log + "info:SupabaseStateService initialized successfully\n");
  }
  // A disabled store sets up no key at all.
  environment().set("ENCRYPTION_KEY", kKey);
  // An empty URL and key make a disabled store, because SetUp unset SUPABASE_URL so nothing fills
  // it in. It reports encryption off even though a valid key is set.
  SupabaseStateService disabled("", "");
  EXPECT_FALSE(disabled.encryption_enabled());
}

// The three stored forms, each written through the wire and read back.
TEST_F(ConversationStoreTest, RowFormsOnTheWireAndBack) {
  // Two encrypted writes: one with explicit initiator and recipient, and one empty message using
  // the default ids. A third write follows from a store without the key.
  auto encrypted = make();
  // Multi-byte UTF-8 characters plus a long run make the round trip cover non-ASCII text and a
  // cipher part much longer than iv and tag.
  const std::string text = "Grüße ✅ — " + std::string(300, 'x');
  ASSERT_TRUE(encrypted.create_conversation_message("s-1", text, "alice", "bob"));
  ASSERT_TRUE(encrypted.create_conversation_message("s-1", ""));
  auto plain = make(std::nullopt);
  ASSERT_TRUE(plain.create_conversation_message(17, "plain hello"));
  // The encrypted writes add nothing to the log here; the keyless store warns once, then logs its
  // success line with the numeric session id.
  EXPECT_EQ(log_.take(),
            "warning:Encryption not available, storing message unencrypted\n"
            "info:✅ Created encrypted conversation message for session 17\n");

  const auto sent = pg_.requests();
  ASSERT_EQ(sent.size(), 3u);
  // All three writes are POSTs to the conversation table with no query string.
  for (const auto& r : sent) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.table, "node_chat_conversation");
    EXPECT_EQ(r.raw_query, "");
  }
  // Encrypted: the header members, then cipher, iv, tag; no message.
  const json enc = sent[0].json_body();
  // Collects member names in the parsed body's iteration order, so the comparison checks both the
  // exact set of members and their order.
  std::vector<std::string> names;
  for (auto it = enc.begin(); it != enc.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"node_chat_session_id", "initiator_id", "recipient_id", "created_at",
                                             "cipher", "iv", "tag"}));
  EXPECT_EQ(enc["initiator_id"], "alice");
  EXPECT_EQ(enc["recipient_id"], "bob");
  EXPECT_EQ(enc["created_at"], kAt);
  // Base64 of 16 bytes is 24 characters ending in two padding characters (five full 3-byte groups
  // plus one leftover byte), so both iv and tag carry exactly 16 bytes.
  for (const char* edge : {"iv", "tag"}) {
    const std::string part = enc[edge];
    EXPECT_EQ(part.size(), 24u) << edge;
    EXPECT_EQ(part.substr(22), "==") << edge;
  }
  // The parts are the token's text split, and the token is a plain Fernet token under the key.
  const std::string token = joined_token(enc);
  EXPECT_EQ(token.substr(0, 4), "gAAA");
  EXPECT_EQ(*Fernet::from_key(kKey)->decrypt(token).value, text);

  // Empty message: three empty parts and the settings' ids.
  EXPECT_EQ(sent[1].json_body(), (json{{"node_chat_session_id", "s-1"},
                                       {"initiator_id", "node-1"},
                                       {"recipient_id", "person-1"},
                                       {"created_at", kAt},
                                       {"cipher", ""},
                                       {"iv", ""},
                                       {"tag", ""}}));
  // Plain: the message as it is, the session id keeping its type.
  EXPECT_EQ(sent[2].body, R"({"node_chat_session_id": 17, "initiator_id": "node-1", "recipient_id": "person-1", )"
                          R"("created_at": "2025-01-31T14:05:09.123456", "message": "plain hello"})");

  // Reading back: the encrypted text, the empty message's placeholder.
  const auto history = encrypted.get_conversation_history("s-1");
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 2u);
  std::multiset<std::string> messages;
  for (const auto& row : *history) messages.insert(row["message"].get<std::string>());
  EXPECT_EQ(messages, (std::multiset<std::string>{text, kNoData}));
  // A store without the key cannot read the encrypted row.
  const auto blind = plain.get_conversation_history("s-1");
  ASSERT_TRUE(blind.has_value());
  messages.clear();
  for (const auto& row : *blind) messages.insert(row["message"].get<std::string>());
  EXPECT_EQ(messages, (std::multiset<std::string>{kNotAvailable, kNoData}));
}

TEST_F(ConversationStoreTest, DecryptPlaceholders) {
  const auto with_key = make();
  const auto without_key = make(std::nullopt);
  const json good = with_key._encrypt_conversation("secret ü");
  // Encrypted by a store holding a freshly generated key, so the kKey store cannot authenticate
  // it.
  const json foreign = make(Fernet::generate_key())._encrypt_conversation("secret");
  json damaged = good;
  std::string cipher = damaged["cipher"];
  // Swaps one base64 character for another base64 character. The part still decodes, but the bytes
  // change, so the token no longer authenticates.
  cipher[4] = cipher[4] == 'A' ? 'B' : 'A';
  damaged["cipher"] = cipher;
  json bad_base64 = good;
  // '@' is outside the base64 alphabet, so this tag cannot be decoded at all.
  bad_base64["tag"] = "@@not-base64@@";
  // A valid token over bytes that are not UTF-8.
  const std::string latin1 = *Fernet::from_key(kKey)->encrypt("caf\xe9").value;
  // Splits a valid token the way stored rows are split: the first 16 bytes as iv, the last 16 as
  // tag, and the L - 32 bytes between them as cipher for a token of L bytes.
  const json not_utf8 = {{"iv", base64_encode(latin1.substr(0, 16))},
                         {"cipher", base64_encode(latin1.substr(16, latin1.size() - 32))},
                         {"tag", base64_encode(latin1.substr(latin1.size() - 16))}};
  // Drops the construction logs so the error count below covers only the decrypt calls.
  log_.take();

  // Every row goes through both stores. Without the key, a row with a non-empty iv gives
  // kNotAvailable. With the key, a wrong key, changed bytes, bad base64 or a non-UTF-8 result each
  // give kFailed. An empty iv makes the message member win, a number becoming its text. A null or
  // missing message gives kNoData.
  const struct {
    const char* name;
    json row;
    std::string with_key, without_key;
  } cases[] = {
      {"encrypted", good, "secret ü", kNotAvailable},
      {"other key", foreign, kFailed, kNotAvailable},
      {"damaged cipher", damaged, kFailed, kNotAvailable},
      {"bad base64", bad_base64, kFailed, kNotAvailable},
      {"not UTF-8", not_utf8, kFailed, kNotAvailable},
      {"iv empty, message set", {{"cipher", "Y2lw"}, {"iv", ""}, {"tag", "dGFn"}, {"message", "kept"}}, "kept", "kept"},
      {"plain", {{"message", "hi"}}, "hi", "hi"},
      {"number message", {{"message", 42}}, "42", "42"},
      {"all empty, null message", {{"cipher", ""}, {"iv", ""}, {"tag", ""}, {"message", nullptr}}, kNoData, kNoData},
      {"nothing", json::object(), kNoData, kNoData},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_key._decrypt_conversation(c.row), c.with_key) << c.name;
    EXPECT_EQ(without_key._decrypt_conversation(c.row), c.without_key) << c.name;
  }
  // Each failed decryption says why, once.
  const std::string log = log_.take();
  // Counts occurrences of the error prefix: the four kFailed cases of the keyed store log one
  // each, while the keyless store's placeholders log no decryption error.
  std::size_t errors = 0;
  for (std::size_t at = log.find("error:Fernet decryption error: "); at != std::string::npos;
       at = log.find("error:Fernet decryption error: ", at + 1))
    ++errors;
  EXPECT_EQ(errors, 4u) << log;
}

TEST_F(ConversationStoreTest, HistoryIsNewestFirstLimitedAndKeepsParts) {
  auto svc = make();
  const json enc = svc._encrypt_conversation("encrypted one");
  json rows = json::array();
  // Five s-1 rows dated on days 1 to 5, holding messages m1 to m5.
  for (int i = 1; i <= 5; ++i)
    rows.push_back({{"node_chat_session_id", "s-1"}, {"created_at", "2025-01-0" + std::to_string(i) + "T00:00:00"},
                    {"message", "m" + std::to_string(i)}, {"initiator_id", "a"}, {"recipient_id", "b"}});
  // Row index 3 (m4) is replaced by real encrypted parts. Row index 4, the newest, gets parts that
  // decode but do not authenticate.
  rows[3].erase("message");
  rows[3].update(enc);  // the second newest is encrypted
  for (const char* part : {"cipher", "iv", "tag"}) rows[4][part] = "AAAA";  // the newest is damaged
  // Newer than every s-1 row but in another session, so only the session filter keeps it out of
  // the results.
  rows.push_back({{"node_chat_session_id", "other"}, {"created_at", "2025-02-01T00:00:00"}, {"message", "x"}});
  pg_.insert("node_chat_conversation", rows);
  log_.take();

  // Newest first with limit 3 gives day 5 (damaged, so kFailed), day 4 (decrypted) and day 3
  // (plain m3).
  const auto history = svc.get_conversation_history("s-1", 3);
  ASSERT_TRUE(history.has_value());
  std::vector<std::string> messages;
  for (const auto& row : *history) messages.push_back(row["message"]);
  EXPECT_EQ(messages, (std::vector<std::string>{kFailed, "encrypted one", "m3"}));
  EXPECT_EQ((*history)[1]["cipher"], enc["cipher"]);  // the parts stay in the row
  // The column list's commas are sent percent-encoded as %2C, followed by the session filter,
  // descending order on created_at, and the limit.
  EXPECT_EQ(pg_.requests().back().raw_query,
            "select=id%2Ccreated_at%2Cnode_chat_session_id%2Cmessage%2Ccipher%2Civ%2Ctag%2Cinitiator_id%2C"
            "recipient_id&node_chat_session_id=eq.s-1&order=created_at.desc&limit=3");
  const std::string log = log_.take();
  EXPECT_NE(log.find("error:Fernet decryption error: "), std::string::npos);
  EXPECT_NE(log.find("info:✅ Retrieved and decrypted 3 conversation messages for session s-1\n"), std::string::npos);

  // Without a limit the request asks for 10, so all five s-1 rows come back.
  EXPECT_EQ(svc.get_conversation_history("s-1")->size(), 5u);  // default limit 10
  EXPECT_EQ(pg_.requests().back().param("limit"), "10");
}

TEST_F(ConversationStoreTest, SessionLookupTakesTheNewestOfTaskAndPerson) {
  auto svc = make();
  // Task 7 and person p match only "old" and "new". The other two rows are newer but differ in
  // person or task, so the answer must be "new", the newest of the matching rows.
  pg_.insert("autopilot_chat_session",
             json::array({{{"task_id", 7}, {"person_id", "p"}, {"created_at", "2025-01-01T00:00:00"}, {"session_id", "old"}},
                          {{"task_id", 7}, {"person_id", "p"}, {"created_at", "2025-01-03T00:00:00"}, {"session_id", "new"}},
                          {{"task_id", 7}, {"person_id", "q"}, {"created_at", "2025-01-09T00:00:00"}, {"session_id", "q's"}},
                          {{"task_id", 8}, {"person_id", "p"}, {"created_at", "2025-01-09T00:00:00"}, {"session_id", "t8"}}}));
  const auto session = svc.get_autopilot_chat_session(7, "p");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ((*session)["session_id"], "new");
  EXPECT_EQ((*session)["task_id"], 7);  // other members as stored
  EXPECT_EQ(pg_.requests().back().raw_query,
            "select=%2A&task_id=eq.7&person_id=eq.p&order=created_at.desc&limit=1");
  EXPECT_EQ(log_.take(), "info:✅ Retrieved autopilot chat session for task 7: new\n");

  // No matching row gives nullopt and an info line rather than an error.
  EXPECT_FALSE(svc.get_autopilot_chat_session(9, "p").has_value());
  EXPECT_EQ(log_.take(), "info:📭 No autopilot chat session found for task 9 and person p\n");
}

TEST_F(ConversationStoreTest, MissingIdsFailuresAndDisabledStore) {
  auto svc = make();
  // With the node ids cleared, a message with no sender fails, while an explicit sender succeeds
  // because the person id is still set. Clearing the person id then fails even with a sender.
  AutopilotConfig::set_node_ids("", "");
  EXPECT_FALSE(svc.create_conversation_message("s", "hi"));
  EXPECT_TRUE(svc.create_conversation_message("s", "hi", "sender"));  // an explicit sender is enough
  AutopilotConfig::set_person_id("");
  EXPECT_FALSE(svc.create_conversation_message("s", "hi", "sender"));
  // Only the one accepted write reached the server; the refused ones stop before any request.
  EXPECT_EQ(pg_.request_count(), 1u);
  const std::string missing = "error:Both NODE_ID and PERSON_ID must be configured to create conversation messages\n";
  EXPECT_EQ(log_.take(), missing + "info:✅ Created encrypted conversation message for session s\n" + missing);

  // Injected answers: a 409 on the write, a 500 on history, and a 200 with an HTML body on the
  // session lookup.
  pg_.fail("POST", "node_chat_conversation", {409, "dup"});
  pg_.fail("GET", "node_chat_conversation", {500, "boom"});
  pg_.fail("GET", "autopilot_chat_session", {200, "<html>", "text/html"});
  EXPECT_FALSE(svc.create_conversation_message("s", "hi", "a", "b"));
  EXPECT_FALSE(svc.get_conversation_history("s").has_value());
  EXPECT_FALSE(svc.get_autopilot_chat_session(1, "p").has_value());
  const std::string log = log_.take();
  // Status failures log their code and body. The HTML answer is logged as a network error whose
  // detail text varies, so only its prefix is searched for.
  EXPECT_EQ(log.substr(0, log.find("error:❌ Network error")),
            "error:❌ Failed to create conversation message for session s: 409 - dup\n"
            "error:❌ Failed to get conversation history: 500 - boom\n");
  EXPECT_NE(log.find("error:❌ Network error getting autopilot chat session: "), std::string::npos);

  pg_.clear_requests();
  // Disabled store: none of the three calls sends a request, and each logs one debug line instead.
  SupabaseStateService disabled("", "");
  log_.take();
  EXPECT_FALSE(disabled.create_conversation_message("s", "hi", "a", "b"));
  EXPECT_FALSE(disabled.get_conversation_history("s").has_value());
  EXPECT_FALSE(disabled.get_autopilot_chat_session(1, "p").has_value());
  EXPECT_EQ(pg_.request_count(), 0u);
  EXPECT_EQ(log_.take(),
            "debug:Supabase disabled - would create conversation message for session s\n"
            "debug:Supabase disabled - cannot fetch conversation history\n"
            "debug:Supabase disabled - cannot fetch autopilot chat session\n");
}

}  // namespace
}  // namespace vantrel
