/*
 * Checks the core helpers for JSON output, ISO timestamps, base64url, HMAC and logger formatting
 * against fixed expected strings. The timestamp test changes the process-wide TZ variable and
 * calls tzset so the C library sees each change. The logging test captures stderr across three
 * configure_logging calls, so the order of the configuration and log calls decides what text
 * appears.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/timestamp.hpp"

namespace vantrel {
namespace {

TEST(JsonWriter, MatchesThePythonForms) {
  json value = json::parse(R"({"b": 1, "a": [1.5, true, null, "é😀"], "e": {}, "l": []})");
  EXPECT_EQ(dump_json(value, 2),
            "{\n  \"b\": 1,\n  \"a\": [\n    1.5,\n    true,\n    null,\n"
            "    \"\\u00e9\\ud83d\\ude00\"\n  ],\n  \"e\": {},\n  \"l\": []\n}");
  EXPECT_EQ(dump_json(value), R"({"b": 1, "a": [1.5, true, null, "\u00e9\ud83d\ude00"], "e": {}, "l": []})");
  // A whole-valued double keeps its ".0", which sets it apart from an integer such as the 1 above.
  EXPECT_EQ(dump_json(json(2.0)), "2.0");
  // Invalid UTF-8 is replaced, never thrown.
  EXPECT_EQ(dump_json(json(std::string("a\xff"))), "\"a\\ufffd\"");
}

TEST(Timestamps, SixDigitFractionOnlyWhenNonZero) {
  using namespace std::chrono;
  setenv("TZ", "UTC", 1);
  tzset();
  SysTime whole = sys_days{year{2025} / 1 / 31} + hours{14} + minutes{5} + seconds{9};
  EXPECT_EQ(iso_utc(whole), "2025-01-31T14:05:09");
  EXPECT_EQ(iso_utc(whole + microseconds{123456}), "2025-01-31T14:05:09.123456");
  // Fifty microseconds are zero-padded to the full six digits, giving .000050.
  EXPECT_EQ(iso_utc(whole + microseconds{50}), "2025-01-31T14:05:09.000050");
  EXPECT_EQ(iso_utc_with_offset(whole), "2025-01-31T14:05:09+00:00");
  // Chicago in January is six hours behind UTC, so the same instant reads 14:05 in UTC and 08:05
  // here.
  setenv("TZ", "America/Chicago", 1);
  tzset();
  EXPECT_EQ(iso_local(whole), "2025-01-31T08:05:09");
  // TZ is left unset, with tzset called again, so later tests don't run in the Chicago zone.
  unsetenv("TZ");
  tzset();
}

TEST(Crypto, Base64UrlRoundTripsAndRejectsForeignCharacters) {
  // Lengths 0, 1, 2 and 3 cover every padding remainder, and each value must decode the same
  // whether encoded with the default or with the second argument false.
  for (std::string data : {"", "f", "fo", "foo", "\xff\xfe\xfd\x00 binary"}) {
    EXPECT_EQ(base64url_decode(base64url_encode(data)), data);
    EXPECT_EQ(base64url_decode(base64url_encode(data, false)), data);
  }
  // 0xfb 0xff splits into the 6-bit groups 62, 63 and 60 (the last padded with zeros), which the
  // URL alphabet spells '-', '_' and '8', and the 2-byte input takes one '='.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8=");
  // '+' and '/' belong to the standard alphabet, so the URL decoder rejects them with an empty
  // optional.
  EXPECT_FALSE(base64url_decode("ab+/").has_value());
  EXPECT_EQ(hex_encode(hmac_sha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

TEST(Logging, DesktopAndConsoleFormats) {
  ::testing::internal::CaptureStderr();
  configure_logging(LogStyle::desktop);
  get_logger("PrimaryNode")->warn("careful");
  // The desktop style logs at INFO, so this debug line must not appear, while the warning above
  // prints as LEVEL:name:message.
  get_logger("PrimaryNode")->debug("hidden at INFO");
  // The autopilot style, raised to debug, prints " - name - LEVEL - message", and the desktop
  // style is restored afterwards.
  configure_logging(LogStyle::autopilot, spdlog::level::debug);
  get_logger("engine")->debug("shown");
  configure_logging(LogStyle::desktop);
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("WARNING:PrimaryNode:careful\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find(" - engine - DEBUG - shown\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace vantrel
