/*
 * Checks parse_datetime against a table of accepted and refused texts, comparing the wall-clock
 * fields through format_iso and any offset through format_offset. It then feeds the parser 20000
 * random and mutated strings. Both tests hold it to one contract: either a value, or an empty
 * optional together with a non-empty error text.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "autopilot/datetime_parse.hpp"

namespace vantrel {
namespace {

// One table row holds the input, the wall fields as format_iso prints them, and the offset text; a
// nullptr wall marks a text the parser must refuse.
struct ParseCase {
  const char* text;
  const char* wall;      // format_iso of the written fields; nullptr: rejected
  const char* offset;    // format_offset, or "" for none
};

TEST(DateTimeParse, IsoAndWrittenForms) {
  // Rows cover fractional seconds cut to six digits (.1234567 gives .123456, .123 is padded to
  // .123000), the compact basic form, a bare date taken as midnight, 12 AM as hour 0 and 12 PM as
  // hour 12, and Z or GMT as +00:00. They also cover refusals for a 30 February, hour 25, an
  // offset of +24:00, a month of 13, an overflowing year and a time with no date.
  const ParseCase cases[] = {
      {"2025-01-15T09:00:00", "2025-01-15T09:00:00", ""},
      {"2025-01-15T09:00:00Z", "2025-01-15T09:00:00", "+00:00"},
      {"2025-01-15T09:00:00-06:00", "2025-01-15T09:00:00", "-06:00"},
      {"2025-01-15T09:00:00.123+05:30", "2025-01-15T09:00:00.123000", "+05:30"},
      {"2025-01-15 09:00:00.1234567", "2025-01-15T09:00:00.123456", ""},
      {"2025-01-15T09:00", "2025-01-15T09:00:00", ""},
      {"20250115T090000+0100", "2025-01-15T09:00:00", "+01:00"},
      {"2025-01-15", "2025-01-15T00:00:00", ""},
      {"  2025-01-15T09:00:00  ", "2025-01-15T09:00:00", ""},
      {"January 15, 2025 9:00 AM", "2025-01-15T09:00:00", ""},
      {"Jan 15 2025 12:30 pm", "2025-01-15T12:30:00", ""},
      {"15 Jan 2025 12:00 a.m.", "2025-01-15T00:00:00", ""},
      {"Wed, 15 Jan 2025 09:00:00 GMT", "2025-01-15T09:00:00", "+00:00"},
      {"2025/01/15 14:30", "2025-01-15T14:30:00", ""},
      {"01/15/2025 14:30:05", "2025-01-15T14:30:05", ""},
      {"15.01.2025 14:30", "2025-01-15T14:30:00", ""},
      {"March 3rd, 2025 at 5:07:09 PM UTC+02:00", "2025-03-03T17:07:09", "+02:00"},
      {"2025-01-15 09:00:00 -0500", "2025-01-15T09:00:00", "-05:00"},
      {"", nullptr, ""},
      {"soon", nullptr, ""},
      {"2025-02-30T09:00:00", nullptr, ""},
      {"2025-01-15T25:00:00", nullptr, ""},
      {"2025-01-15T09:00:00+24:00", nullptr, ""},
      {"13/13/2025", nullptr, ""},
      {"99999999999999999999-01-01", nullptr, ""},
      {"9 PM", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto parsed = parse_datetime(c.text, &error);
    // A refusal must carry an explanation in error, not just an empty optional.
    if (!c.wall) {
      EXPECT_FALSE(parsed.has_value());
      EXPECT_FALSE(error.empty());
      continue;
    }
    // ASSERT ends this row before parsed is dereferenced below, and prints the parser's error text
    // if it refused.
    ASSERT_TRUE(parsed.has_value()) << error;
    EXPECT_EQ(format_iso(parsed->wall), c.wall);
    // A result with no offset is compared as the empty string, so rows without a zone use "".
    EXPECT_EQ(parsed->offset ? format_offset(*parsed->offset) : "", c.offset);
  }
}

// Random texts and mutations of valid ones must come back as a value or a refusal, never as a
// crash or an exception.
TEST(DateTimeParse, SurvivesRandomAndMutatedInput) {
  // The fixed seed makes all 20000 inputs identical on every run, so a failure reproduces.
  std::mt19937 rng(20250115);
  // Digits, separators, and month and zone letters give date-like text, while the non-ASCII bytes
  // give malformed input.
  const std::string alphabet = "0123456789-:+TZ ./,apmAPMJanuryFebMchgstOctNovDecUTCGMTé\xff\x80";
  const std::string seeds[] = {"2025-01-15T09:00:00.123456-06:00", "January 15, 2025 9:00 AM",
                               "Wed, 15 Jan 2025 09:00:00 GMT", "01/15/2025 14:30:05"};
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Even iterations build 0 to 39 random alphabet characters; odd ones apply 1 to 4 edits to a
    // valid seed.
    if (i % 2 == 0) {
      const std::size_t n = rng() % 40;
      for (std::size_t k = 0; k < n; ++k) text += alphabet[rng() % alphabet.size()];
    } else {
      text = seeds[rng() % 4];
      for (int m = 0, edits = 1 + static_cast<int>(rng() % 4); m < edits && !text.empty(); ++m) {
        const std::size_t at = rng() % text.size();
        // Each edit either deletes a byte, inserts an alphabet character, or overwrites a byte
        // with any of the 256 values.
        switch (rng() % 3) {
          case 0: text.erase(at, 1); break;
          case 1: text.insert(text.begin() + static_cast<long>(at), alphabet[rng() % alphabet.size()]); break;
          default: text[at] = static_cast<char>(rng() % 256); break;
        }
      }
    }
    std::string error;
    std::optional<ParsedDateTime> parsed;
    ASSERT_NO_THROW(parsed = parse_datetime(text, &error)) << text;
    if (parsed) {
      ++accepted;
      // An accepted value must also format without throwing, so the parser never returns fields
      // that format_iso cannot print.
      ASSERT_NO_THROW((void)format_iso(parsed->wall, parsed->offset));
    } else {
      EXPECT_FALSE(error.empty()) << text;
    }
  }
  // At least one input must still parse, so the loop cannot pass just by refusing everything.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace vantrel
