/*
 * Parses date-time texts into a wall-clock value with an optional UTC offset, and formats such
 * values back as ISO 8601 text. parse_datetime trims the input and tries the strict ISO reader
 * first, which takes extended ("2025-01-15T09:30:00+02:00") and basic ("20250115T093000") forms.
 * Only when the text is not ISO-shaped does it fall back to a token-based reader for written forms
 * such as "Jan. 15th, 2025 9:30 PM". Both readers fill a Fields record and pass it to build, which
 * range-checks it and assembles the result; any failure leaves its reason in the optional error
 * text.
 */
#include "autopilot/datetime_parse.hpp"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vantrel {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// ASCII-only checks, so neither the locale nor negative char values can change what counts as a
// digit, letter or space.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Reads exactly `n` digits at `pos`.
bool fixed_digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  // On a short or non-digit run it returns false with `pos` and `out` untouched, because both are
  // written only after all `n` digits have been read.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_digit(s[pos + i])) return false;
    v = v * 10 + (s[pos + i] - '0');
  }
  pos += n;
  out = v;
  return true;
}

// Up to six digits of a fraction, as microseconds; further digits are read and dropped.
long read_fraction(std::string_view s, std::size_t& pos) {
  long micros = 0;
  int used = 0;
  while (pos < s.size() && is_digit(s[pos])) {
    if (used < 6) {
      micros = micros * 10 + (s[pos] - '0');
      ++used;
    }
    ++pos;
  }
  // Scales short fractions up to microseconds: "5" is read as 5 and multiplied by ten five times,
  // giving 500000.
  for (; used < 6; ++used) micros *= 10;
  return micros;
}

// An empty `offset` means the text named no zone, so the result is a naive wall time.
struct Fields {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  long micros = 0;
  std::optional<seconds> offset;
};

// Month and day are range-checked by hand before ymd.ok(), which then catches days such as Feb 30
// or Feb 29 in a non-leap year. Seconds stop at 59, so "23:59:60" is rejected.
std::optional<ParsedDateTime> build(const Fields& f, std::string* error) {
  const date::year_month_day ymd{date::year{f.year}, date::month{static_cast<unsigned>(f.month)},
                                 date::day{static_cast<unsigned>(f.day)}};
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31 || !ymd.ok()) {
    if (error) *error = "day is out of range for month";
    return std::nullopt;
  }
  if (f.hour < 0 || f.hour > 23 || f.minute < 0 || f.minute > 59 || f.second < 0 || f.second > 59) {
    if (error) *error = "time is out of range";
    return std::nullopt;
  }
  if (f.offset && (*f.offset >= hours(24) || *f.offset <= -hours(24))) {
    if (error) *error = "offset must be strictly between -24 and 24 hours";
    return std::nullopt;
  }
  ParsedDateTime out;
  // The offset is stored beside the wall time and is never applied to it, so "09:00+02:00" keeps
  // 09:00 as its wall time.
  out.wall = date::local_days{ymd} + hours(f.hour) + minutes(f.minute) + seconds(f.second) + microseconds(f.micros);
  out.offset = f.offset;
  return out;
}

// "Z", "+HH", "+HHMM", "+HH:MM", "+HH:MM:SS"; `pos` at the sign or Z.
bool read_offset(std::string_view s, std::size_t& pos, std::optional<seconds>& offset) {
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
    offset = seconds(0);
    return true;
  }
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
  const int sign = s[pos] == '-' ? -1 : 1;
  ++pos;
  int h = 0, m = 0, sec = 0;
  if (!fixed_digits(s, pos, 2, h)) return false;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!fixed_digits(s, pos, 2, m)) return false;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!fixed_digits(s, pos, 2, sec)) return false;
    }
  } else if (pos < s.size() && is_digit(s[pos])) {
    if (!fixed_digits(s, pos, 2, m)) return false;
  }
  // Offset minutes and seconds are limited to 59, so "+05:60" fails.
  if (m > 59 || sec > 59) return false;
  offset = seconds(sign * (h * 3600 + m * 60 + sec));
  return true;
}

// ISO 8601 in its extended and basic forms. nullopt when the text is not ISO-shaped at all.
std::optional<std::optional<ParsedDateTime>> parse_iso(std::string_view s, std::string* error) {
  Fields f;
  std::size_t pos = 0;
  if (!fixed_digits(s, pos, 4, f.year)) return std::nullopt;
  // A dash after the year selects the extended form, which then needs the second dash; the basic
  // form takes the digits with no separators.
  const bool extended = pos < s.size() && s[pos] == '-';
  if (extended) ++pos;
  if (!fixed_digits(s, pos, 2, f.month)) return std::nullopt;
  if (extended) {
    if (pos >= s.size() || s[pos] != '-') return std::nullopt;
    ++pos;
  }
  if (!fixed_digits(s, pos, 2, f.day)) return std::nullopt;
  // A text that holds only a date leaves time 00:00:00 and no offset.
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return std::nullopt;
    ++pos;
    if (!fixed_digits(s, pos, 2, f.hour)) return std::nullopt;
    // After "HH:" minutes must follow. Without the colon, "0930" or "093000" read as basic form,
    // and seconds can follow the minutes directly.
    const bool colon = pos < s.size() && s[pos] == ':';
    if (colon) ++pos;
    if (pos < s.size() && is_digit(s[pos])) {
      if (!fixed_digits(s, pos, 2, f.minute)) return std::nullopt;
      if (pos < s.size() && (s[pos] == ':' || (!colon && is_digit(s[pos])))) {
        if (s[pos] == ':') ++pos;
        if (!fixed_digits(s, pos, 2, f.second)) return std::nullopt;
        if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
          ++pos;
          // A decimal point or comma must be followed by at least one digit.
          if (pos >= s.size() || !is_digit(s[pos])) return std::nullopt;
          f.micros = read_fraction(s, pos);
        }
      }
    } else if (colon) {
      return std::nullopt;
    }
    // One space is allowed before the offset, as in "2025-01-15 09:30 +02:00".
    if (pos < s.size() && s[pos] == ' ') ++pos;
    // Any leftover text that is not an offset rejects the ISO reading. For example, "2025-01-15 9
    // AM" fails at the one-digit hour and goes on to the written reader.
    if (pos < s.size() && !read_offset(s, pos, f.offset)) return std::nullopt;
    if (pos != s.size()) return std::nullopt;
  }
  return build(f, error);
}

// ---- the written forms ----

struct Token {
  // Number tokens keep their leading zeros, since year_of and looks_like_year judge numbers by
  // digit count.
  enum Kind { number, word, punct } kind;
  std::string text;
};

constexpr std::array<const char*, 12> kMonths{"january", "february", "march",     "april",   "may",      "june",
                                              "july",    "august",   "september", "october", "november", "december"};
constexpr std::array<const char*, 7> kWeekdays{"monday", "tuesday",  "wednesday", "thursday",
                                               "friday", "saturday", "sunday"};

// Any prefix of three or more letters matches, so "jun", "sep" and "septem" are all accepted,
// while "ju" is not.
int month_of(const std::string& w) {
  if (w.size() < 3) return 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    const std::string_view name = kMonths[i];
    if (w.size() <= name.size() && name.substr(0, w.size()) == w) return static_cast<int>(i) + 1;
  }
  if (w == "sept") return 9;
  return 0;
}

bool is_weekday(const std::string& w) {
  if (w.size() < 3) return false;
  for (const std::string_view name : kWeekdays) {
    if (w.size() <= name.size() && name.substr(0, w.size()) == w) return true;
  }
  return w == "tues" || w == "thur" || w == "thurs";
}

// Each run of digits becomes one token and each run of letters becomes one lower-cased word. Every
// other non-space character becomes its own punct token, so "9:30pm" gives 9, ':', 30 and "pm".
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (is_space(c)) {
      ++i;
    } else if (is_digit(c)) {
      std::size_t j = i;
      while (j < s.size() && is_digit(s[j])) ++j;
      out.push_back({Token::number, std::string(s.substr(i, j - i))});
      i = j;
    } else if (is_alpha(c)) {
      std::size_t j = i;
      std::string w;
      while (j < s.size() && is_alpha(s[j])) w += static_cast<char>(std::tolower(static_cast<unsigned char>(s[j++])));
      out.push_back({Token::word, w});
      i = j;
    } else {
      out.push_back({Token::punct, std::string(1, c)});
      ++i;
    }
  }
  return out;
}

// Numbers are sorted as they are met: the first H:MM group becomes the time, a number followed by
// am/pm becomes an hour, and at most three others become date parts. Words and punctuation must
// each be known, or the whole text fails.
std::optional<ParsedDateTime> parse_written(std::string_view s, std::string* error) {
  const auto fail = [&](const std::string& why) -> std::optional<ParsedDateTime> {
    if (error) *error = why;
    return std::nullopt;
  };
  const std::vector<Token> t = tokenize(s);
  Fields f;
  int month_name = 0;
  std::vector<std::string> numbers;  // date parts in written order
  bool have_time = false;
  std::optional<bool> pm;
  const auto is_punct = [&](std::size_t k, char c) {
    return k < t.size() && t[k].kind == Token::punct && t[k].text[0] == c;
  };
  const auto number_at = [&](std::size_t k) { return k < t.size() && t[k].kind == Token::number; };
  for (std::size_t k = 0; k < t.size(); ++k) {
    const Token& tok = t[k];
    if (tok.kind == Token::number) {
      // Eight digits at most, which keeps every later atoi inside int range.
      if (tok.text.size() > 8) return fail("number too long: " + tok.text);
      if (is_punct(k + 1, ':') && number_at(k + 2) && !have_time) {
        // H:MM[:SS[.frac]]
        if (tok.text.size() > 2 || t[k + 2].text.size() != 2) return fail("malformed time");
        f.hour = std::atoi(tok.text.c_str());
        f.minute = std::atoi(t[k + 2].text.c_str());
        k += 2;
        if (is_punct(k + 1, ':') && number_at(k + 2)) {
          if (t[k + 2].text.size() != 2) return fail("malformed time");
          f.second = std::atoi(t[k + 2].text.c_str());
          k += 2;
          if ((is_punct(k + 1, '.') || is_punct(k + 1, ',')) && number_at(k + 2)) {
            std::size_t p = 0;
            f.micros = read_fraction(t[k + 2].text, p);
            k += 2;
          }
        }
        have_time = true;
      } else if (k + 1 < t.size() && t[k + 1].kind == Token::word &&
                 (t[k + 1].text == "am" || t[k + 1].text == "pm" || t[k + 1].text == "a" || t[k + 1].text == "p") &&
                 !have_time && tok.text.size() <= 2) {
        // "9 AM"
        f.hour = std::atoi(tok.text.c_str());
        have_time = true;
      } else {
        if (numbers.size() >= 3) return fail("too many numbers");
        numbers.push_back(tok.text);
        // Ordinal suffixes ("15th") belong to the number.
        if (k + 1 < t.size() && t[k + 1].kind == Token::word &&
            (t[k + 1].text == "st" || t[k + 1].text == "nd" || t[k + 1].text == "rd" || t[k + 1].text == "th")) {
          ++k;
        }
      }
    } else if (tok.kind == Token::word) {
      const std::string& w = tok.text;
      // A lone "a" or "p" is a marker here only when a period follows, as in "a.m.". Otherwise the
      // next branch takes it, and both need a time already read.
      if (w == "am" || w == "pm" || ((w == "a" || w == "p") && is_punct(k + 1, '.'))) {
        if (!have_time) return fail("AM/PM without a time");
        pm = (w[0] == 'p');
        // "a.m." / "p.m."
        if (is_punct(k + 1, '.') && k + 2 < t.size() && t[k + 2].kind == Token::word && t[k + 2].text == "m") {
          k += 2;
          if (is_punct(k + 1, '.')) ++k;
        }
      } else if (w == "a" || w == "p") {
        if (!have_time) return fail("AM/PM without a time");
        pm = (w == "p");
      } else if (w == "z" || w == "utc" || w == "gmt") {
        if (f.offset) return fail("more than one zone");
        f.offset = seconds(0);
        // The zone word may carry an offset: "UTC+05:30" gives rest "+05:30" and 19800 s, and
        // "GMT+0530" reads in the basic form.
        if (k + 1 < t.size() && (is_punct(k + 1, '+') || is_punct(k + 1, '-')) && number_at(k + 2)) {
          std::string rest = t[k + 1].text + t[k + 2].text;
          std::size_t consumed = 3;
          if (is_punct(k + 3, ':') && number_at(k + 4)) {
            rest += ":" + t[k + 4].text;
            consumed = 5;
          }
          std::size_t p = 0;
          if (!read_offset(rest, p, f.offset) || p != rest.size()) return fail("malformed offset");
          k += consumed - 1;
        }
      } else if (w == "t" || w == "of" || w == "at" || w == "on") {
        // connecting words
      } else if (const int m = month_of(w)) {
        if (month_name) return fail("more than one month name");
        month_name = m;
        if (is_punct(k + 1, '.')) ++k;  // "Jan."
      } else if (is_weekday(w)) {
        if (is_punct(k + 1, '.')) ++k;
      } else {
        return fail("unknown word: " + w);
      }
    } else {
      const char c = tok.text[0];
      // A sign starts an offset only after the time and before any other zone, as in "9:30
      // -05:00". Before the time, '-' falls through to the separators.
      if ((c == '+' || c == '-') && have_time && !f.offset && number_at(k + 1)) {
        std::string rest = tok.text + t[k + 1].text;
        std::size_t consumed = 2;
        if (is_punct(k + 2, ':') && number_at(k + 3)) {
          rest += ":" + t[k + 3].text;
          consumed = 4;
        }
        std::size_t p = 0;
        if (!read_offset(rest, p, f.offset) || p != rest.size()) return fail("malformed offset");
        k += consumed - 1;
      } else if (c == '/' || c == '-' || c == '.' || c == ',') {
        // separators
      } else {
        return fail(std::string("unexpected character '") + c + "'");
      }
    }
  }
  if (numbers.empty() && !month_name) return fail("no date found");

  const auto value = [](const std::string& n) { return std::atoi(n.c_str()); };
  const auto year_of = [&](const std::string& n) {
    const int v = value(n);
    // Years of one or two digits land in the 2000s: "25" becomes 2025 and "5" becomes 2005.
    return n.size() <= 2 ? 2000 + v : v;
  };
  // A number with three or more digits, or with a value over 31, counts as a year.
  const auto looks_like_year = [&](const std::string& n) { return n.size() >= 3 || value(n) > 31; };
  if (month_name) {
    f.month = month_name;
    if (numbers.size() != 2) return fail("expected a day and a year with the month");
    // "2025 Jan 15" is read year first. "15 Jan 25" is read day first: 15 does not look like a
    // year, so the day is 15 and the year 2025.
    if (looks_like_year(numbers[0]) && !looks_like_year(numbers[1])) {
      f.year = year_of(numbers[0]);
      f.day = value(numbers[1]);
    } else {
      f.day = value(numbers[0]);
      f.year = year_of(numbers[1]);
    }
  } else {
    if (numbers.size() != 3) return fail("expected year, month and day");
    // With no month name, a first part of two digits or fewer is read day first when it is over 12
    // and month first otherwise, so "01/02/2025" is January 2.
    if (numbers[0].size() >= 3) {  // 2025/01/15
      f.year = value(numbers[0]);
      f.month = value(numbers[1]);
      f.day = value(numbers[2]);
    } else if (value(numbers[0]) > 12) {  // 15/01/2025
      f.day = value(numbers[0]);
      f.month = value(numbers[1]);
      f.year = year_of(numbers[2]);
    } else {  // 01/15/2025, month first
      f.month = value(numbers[0]);
      f.day = value(numbers[1]);
      f.year = year_of(numbers[2]);
    }
  }
  // This is the 12-hour conversion: "12 AM" becomes hour 0, "12 PM" stays 12 and "9 PM" becomes
  // 21. An hour of 0 or over 12 is rejected once AM/PM is given.
  if (pm) {
    if (f.hour < 1 || f.hour > 12) return fail("hour out of range for AM/PM");
    if (*pm && f.hour != 12) f.hour += 12;
    if (!*pm && f.hour == 12) f.hour = 0;
  }
  return build(f, error);
}

}  // namespace

std::optional<ParsedDateTime> parse_datetime(std::string_view text, std::string* error) {
  try {
    const std::string_view s = trim(text);
    if (s.empty()) {
      if (error) *error = "String does not contain a date";
      return std::nullopt;
    }
    if (auto iso = parse_iso(s, error)) return *iso;
    return parse_written(s, error);
  } catch (const std::exception& e) {  // allocation failure only; keep the promise of no throw
    if (error) *error = e.what();
    return std::nullopt;
  }
}

// Seconds are printed only when they are non-zero: -19800 gives "-05:30", 3661 gives "+01:01:01"
// and zero gives "+00:00".
std::string format_offset(seconds offset) {
  const char sign = offset < seconds(0) ? '-' : '+';
  long long total = offset.count() < 0 ? -offset.count() : offset.count();
  char buf[48];
  if (total % 60 != 0) {
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld:%02lld", sign, total / 3600, (total / 60) % 60, total % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, total / 3600, (total / 60) % 60);
  }
  return buf;
}

// The fraction is added only when it is non-zero, always as six digits (250000 µs gives
// ".250000"). The offset is appended only when present, so naive times get no zone suffix.
std::string format_iso(date::local_time<microseconds> wall, std::optional<seconds> offset) {
  const auto day = date::floor<date::days>(wall);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<microseconds> tod{wall - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()));
  if (tod.subseconds().count() != 0) {
    std::snprintf(buf + n, sizeof buf - n, ".%06lld", static_cast<long long>(tod.subseconds().count()));
  }
  std::string out = buf;
  if (offset) out += format_offset(*offset);
  return out;
}

}  // namespace vantrel
