// The conversation half of the Supabase store: chat sessions and their messages, with message
// texts kept as Fernet tokens when a key is configured. Other clients of the same project read
// these rows, so the stored form (cipher/iv/tag split of the token text) must not change.
#include <stdexcept>

#include "config/setup_config.hpp"
#include "core/crypto.hpp"
#include "core/environment.hpp"
#include "core/log.hpp"
#include "services/supabase_state_service.hpp"

namespace vantrel {
namespace {

// Token text characters kept apart in the "iv" and "tag" columns.
constexpr std::size_t kEdgeChars = 16;

// Placeholders put in place of a message's text, so a reader always gets a string: the row is
// encrypted but no key is loaded, decryption failed, or the row has neither encrypted parts nor a
// plain message.
constexpr const char* kNotAvailable = "[Encrypted message - decryption not available]";
constexpr const char* kFailed = "[Encrypted message - decryption failed]";
constexpr const char* kNoData = "[Unable to decrypt message - no encrypted data found]";

std::shared_ptr<spdlog::logger> logger() { return get_logger("supabase_conversations"); }

std::string id_text(const json& id) { return SetupConfig::text_form(id); }

// True only when `row` is an object whose member `name` is truthy, so null, missing and empty-text
// parts all count as absent.
bool present(const json& row, const char* name) {
  return row.is_object() && row.contains(name) && SetupConfig::is_truthy(row.at(name));
}

// Decoded standard Base64 of one stored part; throws so the caller logs one failure text.
std::string decoded_part(const json& row, const char* name) {
  // The caller has already checked that the member exists, so `at` finds it; a non-text value or
  // bad Base64 throws and ends up as the single "decryption failed" result.
  const json& value = row.at(name);
  if (!value.is_string()) throw std::runtime_error(std::string(name) + " is not text");
  auto bytes = base64_decode(value.get_ref<const std::string&>());
  if (!bytes) throw std::runtime_error(std::string("invalid base64 in ") + name);
  return *bytes;
}

// Strict UTF-8 check: rejects stray continuation bytes, truncated sequences, overlong forms,
// surrogates and code points above 0x10FFFF. For example, C3 A9 gives code 0x03 << 6 | 0x29 =
// 0xE9, which is at least 0x80, so it passes; C0 80 gives 0, below 0x80, so it fails as overlong.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    std::uint32_t code;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { extra = 1; code = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; code = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; code = c & 0x07; }
    else return false;
    // A lead byte at `i` needs `extra` more bytes at i+1..i+extra, so it fails when i+extra is
    // past the last index.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      code = (code << 6) | (d & 0x3F);
    }
    // Smallest code point for each sequence length, indexed by `extra`; anything below it could
    // have been written in fewer bytes.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMin[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

// Leaves `fernet_` empty, so messages are stored in plain text, when the key is missing, fails to
// parse, or anything here throws. The constructor calls this only for an enabled service.
void SupabaseStateService::_setup_encryption() {
  const auto log = logger();
  try {
    const std::string key = environment().get_or("ENCRYPTION_KEY", "");
    if (key.empty()) {
      log->warn("ENCRYPTION_KEY environment variable not found - encryption disabled");
      return;
    }
    // `from_key` answers an empty optional for a key it cannot use, so a failed parse turns
    // encryption off without throwing.
    fernet_ = Fernet::from_key(key);
    if (!fernet_) {
      log->warn("Invalid encryption key format, attempting to fix...");
      log->error("Unable to initialize encryption with provided key - encryption disabled");
    }
  } catch (const std::exception& e) {
    fernet_.reset();
    log->error("Failed to initialize encryption: {}", e.what());
  }
}

// Returns only the members to merge into a row. Empty input gives three empty parts; since
// present() treats "" as absent, such a row later reads back as the no-data placeholder.
json SupabaseStateService::_encrypt_conversation(const std::string& message) const {
  if (message.empty()) return {{"cipher", ""}, {"iv", ""}, {"tag", ""}};
  const auto log = logger();
  // With no key, or if encryption fails, the text goes into "message" unchanged, and
  // _decrypt_conversation returns it as stored.
  if (!fernet_) {
    log->warn("Encryption not available, storing message unencrypted");
    return {{"message", message}};
  }
  const FernetResult token = fernet_->encrypt(message);
  if (!token) {
    log->error("Fernet encryption failed: {}", token.message);
    log->warn("Encryption failed, storing message unencrypted");
    return {{"message", message}};
  }
  // The split is over the token's text, so iv and tag are its first and last 16 characters,
  // not the Fernet IV and MAC.
  const std::string& text = *token.value;
  // Worked example: a 120-character token gives iv = characters 0-15, cipher = 16-103 (88
  // characters) and tag = 104-119. Each part is Base64-encoded again before it is stored.
  return {{"cipher", base64_encode(text.substr(kEdgeChars, text.size() - 2 * kEdgeChars))},
          {"iv", base64_encode(text.substr(0, kEdgeChars))},
          {"tag", base64_encode(text.substr(text.size() - kEdgeChars))}};
}

// Encrypted parts take priority over a plain "message" member. Every outcome is a string: the
// plain text, the stored message, or one of the three placeholders.
std::string SupabaseStateService::_decrypt_conversation(const json& row) const {
  if (present(row, "cipher") && present(row, "iv") && present(row, "tag")) {
    // An encrypted row with no key loaded is not attempted; it becomes the "not available"
    // placeholder.
    if (!fernet_) return kNotAvailable;
    try {
      // Joins the parts in iv, cipher, tag order, which rebuilds the token text that
      // _encrypt_conversation split.
      const std::string token = decoded_part(row, "iv") + decoded_part(row, "cipher") + decoded_part(row, "tag");
      const FernetResult plain = fernet_->decrypt(token);
      if (!plain) throw std::runtime_error(plain.message);
      // The result is written back into a JSON row, and the JSON library's writer rejects invalid
      // UTF-8 by default; so text that decrypts but is not UTF-8 counts as a failure.
      if (!valid_utf8(*plain.value)) throw std::runtime_error("the message is not UTF-8");
      return *plain.value;
    } catch (const std::exception& e) {
      logger()->error("Fernet decryption error: {}", e.what());
      return kFailed;
    }
  }
  // A plain-text row. Its value goes through text_form, so a non-text value is returned in text
  // form.
  if (row.is_object() && row.contains("message") && !row.at("message").is_null())
    return SetupConfig::text_form(row.at("message"));
  return kNoData;
}

std::optional<json> SupabaseStateService::get_autopilot_chat_session(const json& task_id,
                                                                     const std::string& person_id) {
  if (!enabled_) {
    logger()->debug("Supabase disabled - cannot fetch autopilot chat session");
    return std::nullopt;
  }
  // `limit 1` together with newest-first ordering picks the latest session for this task and
  // person. `read` makes a non-list reply a failure.
  const auto rows = exchange({"GET", "autopilot_chat_session",
                              {{"select", "*"},
                               {"task_id", "eq." + id_text(task_id)},
                               {"person_id", "eq." + person_id},
                               {"order", "created_at.desc"},
                               {"limit", "1"}},
                              std::nullopt, {200}, "get autopilot chat session",
                              "getting autopilot chat session", true});
  if (!rows) return std::nullopt;
  if (rows->empty()) {
    logger()->info("📭 No autopilot chat session found for task {} and person {}", id_text(task_id), person_id);
    return std::nullopt;
  }
  const json& session = rows->front();
  // A row without "session_id" is still returned; the log just shows a null id.
  const json session_id = session.is_object() && session.contains("session_id") ? session["session_id"] : json();
  logger()->info("✅ Retrieved autopilot chat session for task {}: {}", id_text(task_id), id_text(session_id));
  return session;
}

std::optional<json> SupabaseStateService::get_conversation_history(const json& session_id, int limit) {
  if (!enabled_) {
    logger()->debug("Supabase disabled - cannot fetch conversation history");
    return std::nullopt;
  }
  // The cipher, iv and tag columns must be selected, or every encrypted row would decode as the
  // no-data placeholder.
  auto rows = exchange({"GET", "node_chat_conversation",
                        {{"select", "id,created_at,node_chat_session_id,message,cipher,iv,tag,initiator_id,recipient_id"},
                         {"node_chat_session_id", "eq." + id_text(session_id)},
                         {"order", "created_at.desc"},
                         {"limit", std::to_string(limit)}},
                        std::nullopt, {200}, "get conversation history", "getting conversation history", true});
  if (!rows) return std::nullopt;
  try {
    // A row that cannot be decrypted is not an error, because it gets a placeholder; only a row
    // that is not an object discards the whole result.
    for (json& row : *rows) {
      if (!row.is_object()) throw std::runtime_error("a conversation row is not an object");
      // Overwrites the stored "message", which may be absent or null on encrypted rows, with the
      // readable text, so callers read one member whatever the storage form.
      row["message"] = _decrypt_conversation(row);
    }
  } catch (const std::exception& e) {
    get_logger("supabase_state_service")->error("❌ Unexpected error getting conversation history: {}", e.what());
    return std::nullopt;
  }
  logger()->info("✅ Retrieved and decrypted {} conversation messages for session {}", rows->size(),
                 id_text(session_id));
  return rows;
}

bool SupabaseStateService::create_conversation_message(const json& session_id, const std::string& message,
                                                       const std::string& sender_id,
                                                       const std::string& receiver_id) {
  const std::string session = id_text(session_id);
  if (!enabled_) {
    logger()->debug("Supabase disabled - would create conversation message for session {}", session);
    return false;
  }
  // Falls back to the configured node and person ids; if either is still empty, nothing is sent.
  const std::string initiator = sender_id.empty() ? AutopilotConfig::node_id() : sender_id;
  const std::string recipient = receiver_id.empty() ? AutopilotConfig::person_id() : receiver_id;
  if (initiator.empty() || recipient.empty()) {
    logger()->error("Both NODE_ID and PERSON_ID must be configured to create conversation messages");
    return false;
  }
  // The session id is stored as the JSON value the caller passed, so a number stays a number in
  // the body; only log texts use its text form.
  json row = {{"node_chat_session_id", session_id},
              {"initiator_id", initiator},
              {"recipient_id", recipient},
              {"created_at", timestamp()}};
  const json parts = _encrypt_conversation(message);
  // Copies either the three encrypted parts or the plain "message" into the row, whichever
  // _encrypt_conversation produced.
  for (auto it = parts.begin(); it != parts.end(); ++it) row[it.key()] = it.value();
  if (!exchange({"POST", "node_chat_conversation", {}, row, {200, 201},
                 "create conversation message for session " + session,
                 "creating conversation message for session " + session}))
    return false;
  logger()->info("✅ Created encrypted conversation message for session {}", session);
  return true;
}

}  // namespace vantrel
