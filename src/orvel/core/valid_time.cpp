/*
 * Reads date texts into UTC instants, finds "as of" dates and requests for chronological order in
 * free text, and orders result rows by the times stored on their nodes. Text readers share one
 * civil-time range, year 1 to year 9999, and the exact ISO reader reports failures through an
 * internal exception that parse_iso translates. Row functions take JSON rows plus a lookup
 * callback, work on row indices, and copy rows only at the end. chronological_view ties that half
 * together: it groups rows into subjects by stored links or, failing those, shared words, and
 * sorts only when some group spans time.
 */
#include "orvel/core/valid_time.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "orvel/base/log.hpp"
#include "orvel/base/regex.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/memory_node.hpp"

namespace orvel::core {

namespace {

const base::Logger& valid_time_logger() {
  static const base::Logger& log = base::get_logger("orvel.core.valid_time");
  return log;
}


bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Has no overflow check and assumes ASCII digits, so validate first and keep inputs short. The
// longest text passed here is the six-digit fraction, at most 999999.
int digits_value(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Empty text is false, which keeps digits_value from reading a missing field as 0.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// Doubles as the sort key of undated nodes through no_date, so changing it would also move where
// such rows sort.
const base::Timestamp& min_instant() {
  static const base::Timestamp t = base::from_civil(1, 1, 1);
  return t;
}
// The last microsecond of year 9999, so the end of that year is still in range.
const base::Timestamp& max_instant() {
  static const base::Timestamp t = base::from_civil(9999, 12, 31, 23, 59, 59, 999999);
  return t;
}

// Both bounds are inclusive. Needed after arithmetic on an instant, since an offset can push a
// valid local time past either end.
void require_in_range(base::Timestamp t) {
  if (t < min_instant() || t > max_instant()) throw TimeRangeError("date value out of range");
}

// ---- the ISO-8601 reader ---------------------------------------------------------

struct ReadFailure {
  // Becomes the cause of the IsoDateError that parse_iso throws. The struct has no base class, so
  // a handler for std::exception would not catch it; read_iso must stay behind parse_iso's
  // handler.
  std::string reason;
};

// Where the date ends in a date-time text (the date forms have 7, 8 or 10
// characters; a week date in basic form is told apart by counting digits).
std::size_t date_length(std::string_view s) {
  // Guards the fixed positions read below: s[4] and s[5] exist once the text has at least 7
  // characters.
  if (s.size() < 7) throw ReadFailure{"Invalid isoformat string"};
  if (s.size() == 7) return 7;
  if (s[4] == '-') {
    // May exceed the text's length, as with "2024-5-1" (8 characters); read_iso checks for that
    // before slicing.
    if (s[5] != 'W') return 10;
    if (s.size() > 8 && s[8] == '-') {
      if (s.size() == 9) throw ReadFailure{"Invalid ISO string"};
      // Two digits after the second dash mean that the dash separates date from time:
      // "2024-W10-09:30" ends its date at 8, while "2024-W10-1T09" has a 'T' at position 10 and
      // ends it at 10.
      if (s.size() > 10 && is_digit(s[10])) return 8;
      return 10;
    }
    return 8;
  }
  if (s[4] == 'W') {
    // Scans the digits after the two-digit week. A run ending before position 9 is the whole date:
    // 7 for "2024W10T09", 8 for "2024W101T09".
    std::size_t idx = 7;
    while (idx < s.size() && is_digit(s[idx])) ++idx;
    if (idx < 9) return idx;
    // The digits ran on through the separator into the time. A time in basic form has an even
    // number of digits, so parity tells the forms apart: 7 + 1 + 4 = 12 means no weekday, 8 + 1 +
    // 4 = 13 means there is one.
    return idx % 2 == 0 ? 7 : 8;
  }
  // Basic calendar form, YYYYMMDD.
  return 8;
}

// Plain numbers, not necessarily a real date: read_date does not check month and day ranges for
// calendar forms, which is left to base::from_civil in read_iso.
struct DateParts {
  int year, month, day;
};

// The ISO week date (year, week, weekday) as a calendar date.
DateParts from_iso_week(int year, int week, int weekday) {
  if (year < 1 || year > 9999) throw ReadFailure{"year " + std::to_string(year) + " is out of range"};
  // Monday of week 1: the week that holds 4 January.
  std::int64_t jan4 = base::days_from_civil(year, 1, 4);
  // Day counts become instants at midnight because iso_weekday takes a Timestamp; 1 is Monday and
  // 7 is Sunday.
  int jan4_wd = base::iso_weekday(base::Timestamp(jan4 * base::kMicrosPerDay));
  // Steps back to that week's Monday. In 2024, 4 January is a Thursday (4), so week 1 starts three
  // days earlier, on 1 January.
  std::int64_t week1 = jan4 - (jan4_wd - 1);
  // A year has 53 weeks when it starts on a Thursday, or on a Wednesday in a leap year.
  int jan1_wd = base::iso_weekday(base::Timestamp(base::days_from_civil(year, 1, 1) * base::kMicrosPerDay));
  bool long_year = jan1_wd == 4 || (jan1_wd == 3 && base::is_leap_year(year));
  if (week < 1 || week > (long_year ? 53 : 52)) throw ReadFailure{"Invalid week: " + std::to_string(week)};
  if (weekday < 1 || weekday > 7) throw ReadFailure{"Invalid weekday: " + std::to_string(weekday)};
  // For 2024-W10-1 this is 1 January plus 9 * 7 + 0 = 63 days, which is 4 March 2024.
  std::int64_t days = week1 + (week - 1) * 7 + (weekday - 1);
  DateParts out{};
  base::civil_from_days(days, out.year, out.month, out.day);
  // The last ISO week of 9999 runs over into year 10000, so a valid week and weekday can still
  // leave the range.
  if (out.year < 1 || out.year > 9999) throw ReadFailure{"date value out of range"};
  return out;
}

// Expects exactly the date part as cut by date_length; leftover characters are an error. Whether a
// dash follows the year fixes the style, and the second separator must agree: "2024-0510" and
// "202405-10" are both refused.
DateParts read_date(std::string_view s) {
  // Reads exactly n digits at pos, checking the bounds first, so a short text fails as a
  // ReadFailure instead of reading past the end.
  auto need = [&](std::size_t pos, std::size_t n) {
    if (pos + n > s.size() || !all_digits(s.substr(pos, n))) throw ReadFailure{"Invalid isoformat string"};
    return digits_value(s.substr(pos, n));
  };
  int year = need(0, 4);
  bool has_sep = s.size() > 4 && s[4] == '-';
  std::size_t pos = 4 + (has_sep ? 1 : 0);
  if (pos < s.size() && s[pos] == 'W') {
    ++pos;
    int week = need(pos, 2);
    pos += 2;
    // A week without a weekday means its Monday.
    int weekday = 1;
    if (pos < s.size()) {
      if ((s[pos] == '-') != has_sep) throw ReadFailure{"Inconsistent use of dash separator"};
      pos += has_sep ? 1 : 0;
      weekday = need(pos, 1);
      pos += 1;
    }
    if (pos != s.size()) throw ReadFailure{"Invalid isoformat string"};
    return from_iso_week(year, week, weekday);
  }
  int month = need(pos, 2);
  pos += 2;
  if ((pos < s.size() && s[pos] == '-') != has_sep) throw ReadFailure{"Inconsistent use of dash separator"};
  pos += has_sep ? 1 : 0;
  int day = need(pos, 2);
  pos += 2;
  if (pos != s.size()) throw ReadFailure{"Invalid isoformat string"};
  return {year, month, day};
}

// Used both for a time of day and for the size of a UTC offset. The reader checks digits only, so
// each caller applies its own ranges.
struct TimeParts {
  int hour = 0, minute = 0, second = 0, micro = 0;
};

// hh[:mm[:ss[(.|,)f+]]] or the same without colons.
TimeParts read_hh_mm_ss_ff(std::string_view s) {
  int comps[3] = {0, 0, 0};
  std::size_t pos = 0;
  bool has_sep = false;
  // Reads up to three two-digit fields; missing ones stay 0, so "09" is 09:00:00 and "0930" is
  // 09:30:00.
  for (int comp = 0; comp < 3; ++comp) {
    if (s.size() - pos < 2 || !all_digits(s.substr(pos, 2))) throw ReadFailure{"Incomplete time component"};
    comps[comp] = digits_value(s.substr(pos, 2));
    pos += 2;
    if (pos >= s.size() || comp >= 2) break;
    char next = s[pos];
    // The character after the hour decides the style for the rest. "09:3015" then fails on the
    // missing colon, and "0930:15" leaves the loop at the colon and fails as a bad fraction.
    if (comp == 0) has_sep = next == ':';
    if (has_sep) {
      if (next != ':') throw ReadFailure{std::string("Invalid time separator: ") + next};
      ++pos;
    } else if (!is_digit(next)) {
      break;
    }
  }
  TimeParts t{comps[0], comps[1], comps[2], 0};
  if (pos < s.size()) {
    if (s[pos] != '.' && s[pos] != ',') throw ReadFailure{"Invalid microsecond component"};
    // A fraction belongs to the seconds only.
    ++pos;
    std::string_view fraction = s.substr(pos);
    if (fraction.empty() || !all_digits(fraction)) throw ReadFailure{"Invalid microsecond component"};
    // Pads or cuts to microseconds without rounding: ".5" becomes 500000 and ".1234567" becomes
    // 123456.
    std::string six(fraction.substr(0, 6));
    six.resize(6, '0');
    t.micro = digits_value(six);
  }
  return t;
}

// A full reading: date, optional separator and time, optional offset. The
// result is the UTC instant.
base::Timestamp read_iso(std::string_view s) {
  // Positions below are byte offsets, which match characters only in ASCII text.
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) throw ReadFailure{"Invalid isoformat string"};
  std::size_t date_end = date_length(s);
  if (date_end > s.size()) throw ReadFailure{"Invalid isoformat string"};
  DateParts d = read_date(s.substr(0, date_end));
  TimeParts t;
  std::int64_t offset_us = 0;
  if (date_end < s.size()) {
    // Skips exactly one separator character without looking at it, so a space works as well as
    // 'T'.
    std::string_view tstr = s.substr(date_end + 1);
    if (tstr.size() < 2) throw ReadFailure{"Isoformat time too short"};
    // A time contains neither sign, so the first one found starts the offset. The date's own
    // dashes are already cut off.
    std::size_t tz = tstr.find('-');
    if (tz == std::string_view::npos) tz = tstr.find('+');
    std::string_view timestr = tz == std::string_view::npos ? tstr : tstr.substr(0, tz);
    // Fractions of hours or minutes are refused: a fraction needs the seconds.
    if (timestr.find_first_of(".,") != std::string_view::npos) {
      std::size_t digits = 0;
      for (char c : timestr.substr(0, timestr.find_first_of(".,")))
        if (is_digit(c)) ++digits;
      // Counts the digits before the fraction: "09:30:15.5" has 6 and passes, "09:30.5" has 4 and
      // is refused.
      if (digits != 6) throw ReadFailure{"Invalid microsecond component"};
    }
    t = read_hh_mm_ss_ff(timestr);
    if (tz != std::string_view::npos) {
      std::string_view tzstr = tstr.substr(tz + 1);
      // Valid offsets without a fraction have 2, 4, 5, 6 or 8 characters ("02", "0200", "02:00",
      // "020000", "02:00:00"); these lengths cannot be whole fields.
      if (tzstr.size() == 0 || tzstr.size() == 1 || tzstr.size() == 3)
        throw ReadFailure{"Malformed time zone string"};
      if (tzstr.find_first_of(".,") != std::string_view::npos) {
        std::size_t digits = 0;
        for (char c : tzstr.substr(0, tzstr.find_first_of(".,")))
          if (is_digit(c)) ++digits;
        if (digits != 6) throw ReadFailure{"Malformed time zone string"};
      }
      TimeParts o = read_hh_mm_ss_ff(tzstr);
      // The hour is not checked here; the one-day limit on the total below catches 24 and above.
      if (o.minute > 59 || o.second > 59) throw ReadFailure{"Malformed time zone string"};
      offset_us = ((static_cast<std::int64_t>(o.hour) * 60 + o.minute) * 60 + o.second) * base::kMicrosPerSecond + o.micro;
      if (offset_us >= base::kMicrosPerDay)
        throw ReadFailure{"offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24)"};
      if (tstr[tz] == '-') offset_us = -offset_us;
    }
  }
  base::Timestamp local;
  // Impossible dates and times, such as 30 February, surface here as a ValueError and are renamed
  // so that parse_iso reports them like any other unreadable text.
  try {
    local = base::from_civil(d.year, d.month, d.day, t.hour, t.minute, t.second, t.micro);
  } catch (const base::ValueError& e) {
    throw ReadFailure{e.what()};
  }
  // A positive offset is ahead of UTC and is subtracted: 12:00+02:00 gives 10:00 UTC.
  base::Timestamp utc(local.us - offset_us);
  // Throws TimeRangeError, which parse_iso does not translate: "0001-01-01T00:00+01:00" is well
  // formed but falls an hour before the first instant.
  require_in_range(utc);
  return utc;
}

// ---- end of a period ---------------------------------------------------------------

base::Timestamp end_of(int year, int month, int day) {
  // The last microsecond of the day, so comparing with "<=" takes in the whole day.
  return base::from_civil(year, month, day, 23, 59, 59, 999999);
}

// ---- as-of phrases ------------------------------------------------------------------

struct MonthWord {
  std::string_view word;
  int month;
};
// Lower-case words, since month_number compares after lowering. The same table feeds the as-of
// pattern, so a word added here is both matched and understood; "may" appears once because it is
// its own short form. The array size must follow the entries.
constexpr std::array<MonthWord, 23> MONTHS = {{
    {"january", 1}, {"jan", 1},    {"february", 2}, {"feb", 2},   {"march", 3},   {"mar", 3},
    {"april", 4},   {"apr", 4},    {"may", 5},      {"june", 6},  {"jun", 6},     {"july", 7},
    {"jul", 7},     {"august", 8}, {"aug", 8},      {"september", 9}, {"sep", 9}, {"october", 10},
    {"oct", 10},    {"november", 11}, {"nov", 11},  {"december", 12}, {"dec", 12},
}};

// The pattern ignores case, so the captured word may be "MAY" or "May" and is lowered before the
// lookup.
std::optional<int> month_number(std::string_view word) {
  std::string lower = base::py_lower(word);
  for (const auto& m : MONTHS)
    if (m.word == lower) return m.month;
  return std::nullopt;
}

std::string month_alternation() {
  std::vector<std::string_view> keys;
  for (const auto& m : MONTHS) keys.push_back(m.word);
  // Longer words go first so that a full name is tried before its abbreviation; the stable sort
  // keeps table order among equal lengths.
  std::stable_sort(keys.begin(), keys.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string out;
  for (auto k : keys) {
    if (!out.empty()) out += '|';
    out += k;
  }
  return out;
}

// Group numbers of the date pattern.
enum Group : std::size_t {
  // Numbers follow the order in which the capturing groups open in as_of_re. Adding, removing or
  // moving a capturing group there shifts every later number, so both must change together.
  G_ISO = 1,
  G_DMY_DAY,
  G_DMY_MONTH,
  G_DMY_YEAR,
  G_MDY_MONTH,
  G_MDY_DAY,
  G_MDY_YEAR,
  G_MY_MONTH,
  G_MY_YEAR,
  G_YEAR,
};

// Built on first use and shared afterwards. Matches "as of" or "as at", optionally "the", then one
// of five date forms.
const base::Regex& as_of_re() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const base::Regex& re = *new base::Regex([] {
    std::string alt = month_alternation();
    // The order of alternatives matters: the ISO form comes before the bare year, or "as of
    // 2024-05-10" would stop at 2024 and lose the month and day. ASCII digits are required because
    // digits_value converts bytes directly.
    std::string date = "(?:(?P<iso>\\d{4}-\\d{2}-\\d{2})|(?P<dmy_day>\\d{1,2})(?:st|nd|rd|th)?\\s+(?P<dmy_month>" +
                       alt + ")\\.?\\s+(?P<dmy_year>\\d{4})|(?P<mdy_month>" + alt +
                       ")\\.?\\s+(?P<mdy_day>\\d{1,2})(?:st|nd|rd|th)?,?\\s+(?P<mdy_year>\\d{4})|(?P<my_month>" +
                       alt + ")\\.?\\s+(?P<my_year>\\d{4})|(?P<year>\\d{4}))";
    base::RegexOptions options;
    options.ignore_case = true;
    return base::Regex(
        base::python_pattern("\\bas\\s+(?:of|at)\\s+(?:the\\s+)?" + date, base::PatternDigits::Ascii), options);
  }());
  return re;
}

// ---- chronology requests --------------------------------------------------------------

const base::Regex& chrono_re() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const base::Regex& re = *new base::Regex([] {
    base::RegexOptions options;
    options.ignore_case = true;
    // The lookahead drops the purpose phrases "in order to" and "in order for", so "list them in
    // order" matches while "in order to finish" does not.
    return base::Regex(base::python_pattern("\\bin\\s+chronological\\s+order\\b|\\bchronologically\\b|"
                                            "\\bin\\s+order\\b(?!\\s+(?:to|for)\\b)|\\bin\\s+sequence\\b|"
                                            "\\bsuccessively\\b",
                                            base::PatternDigits::Ascii),
                       options);
  }());
  return re;
}

// Straight and curly quotations. A straight single quote counts only when no ASCII letter or digit
// touches its outer side, so the apostrophes in "Alice's and Bob's" open no quotation.
const base::Regex& quoted_re() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const base::Regex& re = *new base::Regex(
      "\"[^\"]*\"|(?<![A-Za-z0-9])'[^']*'(?![A-Za-z0-9])|\xE2\x80\x9C[^\xE2\x80\x9D]*\xE2\x80\x9D|"
      "\xE2\x80\x98[^\xE2\x80\x99]*\xE2\x80\x99");
  return re;
}

// The words that chronology phrases are made of. A capitalised run consisting solely of these is a
// request, not a name.
constexpr std::array<std::string_view, 6> CHRONO_WORDS = {
    "in", "chronological", "order", "chronologically", "sequence", "successively"};
// Small words that may stand in lower case inside a title, as in "Law and Order".
constexpr std::array<std::string_view, 19> TITLE_JOINERS = {
    "a",  "an",   "and", "as", "at",   "but", "by",   "for", "from", "in",
    "into", "nor", "of", "on", "or", "over", "the", "to", "with"};

// Apostrophes and hyphens belong to the word, so a possessive or a hyphenated name stays in one
// piece.
bool is_word_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '\'' || c == U'\u2019' || c == '-';
}

// A capital first letter and no later capitals: "Order" and the single letter "A" qualify, "NASA"
// does not. Only ASCII letters count.
bool is_title(std::u32string_view w) {
  if (w.empty() || !(w[0] >= 'A' && w[0] <= 'Z')) return false;
  for (std::size_t i = 1; i < w.size(); ++i) {
    char32_t c = w[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'' || c == U'\u2019' || c == '-'))
      return false;
  }
  return true;
}

// Lowers ASCII only and returns UTF-8, the form in which the word lists are stored.
std::string ascii_lower_word(std::u32string_view w) {
  std::string out;
  for (char32_t c : w) {
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    base::append_utf8(out, c);
  }
  return out;
}

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// Offsets count code points and end is exclusive. The word is a view into the copy made by
// blank_title_runs and must not outlive it.
struct RunEntry {
  std::size_t start, end;
  std::u32string_view word;
};

// Overwrites in place so that later offsets stay valid. '#' is neither a space nor a word
// character, so a blanked span also breaks a title run and cannot be bridged by the chronology
// pattern.
void blank_span(std::u32string& chars, std::size_t start, std::size_t end) {
  for (std::size_t i = start; i < end && i < chars.size(); ++i) chars[i] = U'#';
}

// Collects runs of title words and joiners separated only by whitespace, then blanks those that
// look like names. Any other word, or punctuation between words, ends a run.
void blank_title_runs(std::u32string& chars) {
  const std::u32string source = chars;  // words are read from the unblanked copy
  std::u32string_view text(source);
  std::vector<RunEntry> run;
  auto lower_joiner = [](std::u32string_view w) {
    return in_list(TITLE_JOINERS, ascii_lower_word(w)) && !is_title(w);
  };
  // Closes the current run. Lower-case joiners at either end are trimmed first, since they belong
  // to the sentence; an empty or all-joiner run trims to nothing and has no effect.
  auto flush = [&] {
    std::size_t first = 0, last = run.size();
    while (last > first && lower_joiner(run[last - 1].word)) --last;
    while (first < last && lower_joiner(run[first].word)) ++first;
    std::size_t titles = 0;
    bool named = false;
    for (std::size_t i = first; i < last; ++i) {
      if (is_title(run[i].word)) ++titles;
      if (!in_list(CHRONO_WORDS, ascii_lower_word(run[i].word))) named = true;
    }
    // "Law and Order" has two title words and "Law" is no chronology word, so it is blanked. "In
    // Chronological Order" has three title words but nothing outside CHRONO_WORDS, so it survives
    // as a request.
    if (titles >= 2 && named) blank_span(chars, run[first].start, run[last - 1].end);
    run.clear();
  };
  std::optional<std::size_t> prev_end;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_word_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && is_word_char(text[i])) ++i;
    std::u32string_view word = text.substr(start, i - start);
    bool broken = false;
    if (prev_end) {
      std::u32string_view gap = text.substr(*prev_end, start - *prev_end);
      // Anything but whitespace between two words, such as a comma or a blanked quotation,
      // separates names.
      broken = std::any_of(gap.begin(), gap.end(), [](char32_t c) { return !base::is_py_space(c); });
    }
    bool title = is_title(word);
    bool joiner = in_list(TITLE_JOINERS, ascii_lower_word(word));
    if (!broken && (title || (joiner && !run.empty()))) {
      run.push_back({start, i, word});
    } else {
      flush();
      // The word that ended the old run may start a new one. A leading joiner can be kept here
      // because flush trims it if it stays in lower case.
      if (title || (joiner && !broken)) run.push_back({start, i, word});
    }
    prev_end = i;
  }
  // A run that reaches the end of the text has no following word to close it.
  flush();
}

// ---- rows ------------------------------------------------------------------------------

const std::string& row_node_id(const base::Json& row) {
  // Returns a reference into the row, valid only while the row lives. A row that is not an object,
  // or whose id is missing or not a string, raises KeyError, which the ordering functions let
  // through.
  if (row.is_object()) {
    auto it = row.find("node_id");
    if (it != row.end() && it->is_string()) return it->get_ref<const std::string&>();
  }
  throw base::KeyError("'node_id'");
}

template <typename Indices>
std::vector<base::Json> pick(const std::vector<base::Json>& rows, const Indices& order) {
  // Copies rows in the given order; each index must be below rows.size(), as no check is made.
  std::vector<base::Json> out;
  out.reserve(order.size());
  for (std::size_t i : order) out.push_back(rows[i]);
  return out;
}

// When the node became known: its observation time if set, otherwise its creation time.
std::optional<base::Timestamp> observed(const MemoryNode* node) {
  if (!node) return std::nullopt;
  if (node->temporal.observed_at) return node->temporal.observed_at;
  return node->temporal.created_at;
}

// An empty string counts as no link, the same as an absent one.
bool nonempty(const std::optional<std::string>& s) { return s && !s->empty(); }

// ---- subject sequences -------------------------------------------------------------------

constexpr std::array<std::string_view, 95> STOPWORDS = {
    "a",     "about", "all",   "an",    "and",   "any",   "are",   "as",    "at",    "be",
    "been",  "being", "both",  "but",   "by",    "can",   "could", "did",   "do",    "does",
    "don",   "each",  "few",   "for",   "from",  "had",   "has",   "have",  "he",    "her",
    "here",  "his",   "how",   "i",     "if",    "in",    "into",  "is",    "it",    "its",
    "may",   "me",    "might", "more",  "most",  "must",  "my",    "no",    "not",   "now",
    "of",    "on",    "only",  "or",    "other", "our",   "over",  "own",   "same",  "she",
    "should", "so",   "some",  "such",  "than",  "that",  "the",   "their", "them",  "then",
    "there", "these", "they",  "this",  "those", "to",    "too",   "under", "very",  "was",
    "we",    "were",  "what",  "when",  "where", "which", "who",   "whom",  "whose", "why",
    "will",  "with",  "would", "you",   "your"};

// 24 hours in microseconds: the least distance between dates that are not all stated ones. It
// keeps nodes merely stored in one sitting from looking like a history.
constexpr std::int64_t SEQUENCE_MIN_GAP_US = 24LL * 3600 * base::kMicrosPerSecond;
// Share of the smaller word set that two contents must have in common; exactly a quarter is
// enough.
constexpr double SEQUENCE_MIN_OVERLAP = 0.25;
// Counted in bytes, which equal characters here because tokens are ASCII.
constexpr std::size_t LEXICAL_MIN_LEN = 3;

// Union-find over row positions: two positions get the same root exactly when links connect them,
// directly or through others. With size 4 and links (0,1) and (2,1) the roots are 1, 1, 1, 3. Link
// ends must be below size; repeated or reversed links do no harm.
std::vector<std::size_t> components(std::size_t size,
                                    const std::vector<std::pair<std::size_t, std::size_t>>& links) {
  std::vector<std::size_t> parent(size);
  for (std::size_t i = 0; i < size; ++i) parent[i] = i;
  auto find = [&](std::size_t x) {
    while (parent[x] != x) {
      // Points x at its grandparent on the way up, which shortens the path for later searches.
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  for (auto [i, j] : links) {
    std::size_t ri = find(i), rj = find(j);
    if (ri != rj) parent[ri] = rj;
  }
  std::vector<std::size_t> roots(size);
  for (std::size_t i = 0; i < size; ++i) roots[i] = find(i);
  return roots;
}

// Turns roots into lists of positions, with groups in order of first appearance and members
// ascending: roots 1, 1, 1, 3 give {0,1,2} and {3}.
std::vector<std::vector<std::size_t>> grouped(const std::vector<std::size_t>& roots) {
  std::vector<std::vector<std::size_t>> groups;
  std::unordered_map<std::size_t, std::size_t> where;
  for (std::size_t p = 0; p < roots.size(); ++p) {
    auto [it, fresh] = where.emplace(roots[p], groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(p);
  }
  return groups;
}

// Decides whether a group covers a stretch of time. Stated dates need only differ, by however
// little; otherwise all dates together, creation times included, must lie at least 24 hours apart.
// Undated members are ignored.
bool spans_time(const std::vector<std::size_t>& group,
                const std::vector<std::optional<base::Timestamp>>& keys,
                const std::vector<bool>& declared) {
  std::vector<base::Timestamp> stated, dated;
  for (std::size_t p : group) {
    if (!keys[p]) continue;
    dated.push_back(*keys[p]);
    if (declared[p]) stated.push_back(*keys[p]);
  }
  std::sort(stated.begin(), stated.end());
  if (stated.size() >= 2 && stated.back() > stated.front()) return true;
  std::sort(dated.begin(), dated.end());
  return dated.size() >= 2 && dated.back().us - dated.front().us >= SEQUENCE_MIN_GAP_US;
}

// One qualifying group is enough for the whole row set; unlinked rows form groups of one and are
// passed over.
bool any_group_spans(std::size_t n, const std::vector<std::pair<std::size_t, std::size_t>>& links,
                     const std::vector<std::optional<base::Timestamp>>& keys,
                     const std::vector<bool>& declared) {
  for (const auto& g : grouped(components(n, links)))
    if (g.size() >= 2 && spans_time(g, keys, declared)) return true;
  return false;
}

}  // namespace

// ---- errors ----------------------------------------------------------------------------------

IsoDateError::IsoDateError(const std::string& trimmed, std::string cause)
    : base::ValueError("not an ISO-8601 date: " + trimmed), cause_(std::move(cause)) {}

// ---- reading and writing moments --------------------------------------------------------------

base::Timestamp end_of_year(int year) { return end_of(year, 12, 31); }

base::Timestamp end_of_month(int year, int month) {
  // Checked before days_in_month is asked about the month, so a bad value raises a clear
  // ValueError.
  if (year < 1 || year > 9999) throw base::ValueError("year " + std::to_string(year) + " is out of range");
  if (month < 1 || month > 12) throw base::ValueError("month must be in 1..12");
  return end_of(year, month, base::days_in_month(year, month));
}

base::Timestamp end_of_day(int year, int month, int day) { return end_of(year, month, day); }

// Absent or blank text is no date, while unreadable text throws. The end flag affects only a bare
// year or year-month: "2024-02" gives 1 February at midnight, or 29 February 23:59:59.999999 with
// end set. A full date such as "2024-02-10" reads as midnight either way.
std::optional<base::Timestamp> parse_iso(std::optional<std::string_view> value, bool end) {
  if (!value) return std::nullopt;
  std::string trimmed(base::py_strip(*value));
  if (trimmed.empty()) return std::nullopt;
  // A bare year or year-month: four ASCII digits, optionally "-" and two more.
  const bool year_form = trimmed.size() == 4 && all_digits(trimmed);
  // Handled before read_iso, which has no year-month form and would refuse "2024-02".
  const bool month_form = trimmed.size() == 7 && all_digits(trimmed.substr(0, 4)) &&
                          trimmed[4] == '-' && all_digits(trimmed.substr(5, 2));
  if (year_form || month_form) {
    int year = digits_value(std::string_view(trimmed).substr(0, 4));
    if (year_form) {
      if (year < 1) throw base::ValueError("year 0 is out of range");
      return end ? end_of_year(year) : base::from_civil(year, 1, 1);
    }
    int month = digits_value(std::string_view(trimmed).substr(5, 2));
    // The month is tested before the year, so "0000-13" is reported as not ISO rather than as year
    // 0.
    if (month < 1 || month > 12) throw IsoDateError(trimmed);
    if (year < 1) throw base::ValueError("year 0 is out of range");
    return end ? end_of_month(year, month) : base::from_civil(year, month, 1);
  }
  std::string text;
  text.reserve(trimmed.size() + 8);
  // The reader knows only numeric offsets, so a capital Z is spelled out as one; a lower-case z is
  // left as it is.
  for (char c : trimmed) {
    if (c == 'Z')
      text += "+00:00";
    else
      text += c;
  }
  try {
    return read_iso(text);
  } catch (const ReadFailure& failure) {
    // Quotes the caller's trimmed text, not the copy with Z expanded, and carries the detailed
    // reason as the cause.
    throw IsoDateError(trimmed, failure.reason);
  }
}

std::optional<base::Timestamp> parse_iso_json(const base::Json& value, bool end) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return parse_iso(std::string_view(value.get_ref<const std::string&>()), end);
  // Values of other types are read through their text form, so an unsuitable one is an error and
  // not a missing date: an empty array becomes "[]", which is too short for any date form.
  const std::string text = value.is_structured() ? value.dump() : base::py_str(value);
  return parse_iso(std::string_view(text), end);
}

// Uses the first as-of phrase and returns the end of the period it names, so "as of March 2024"
// gives 31 March 23:59:59.999999. Free text is not an error source: no match, a match limit or an
// impossible date all give no value.
std::optional<base::Timestamp> parse_as_of(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  base::RegexMatch m;
  try {
    m = as_of_re().search(*text);
  } catch (const base::RegexLimitError& e) {
    valid_time_logger()->debug("as-of search reached the match limit ({}); no as-of date", e.what());
    return std::nullopt;
  }
  if (!m) return std::nullopt;
  auto num = [&](std::size_t g) { return digits_value(m.group(g)); };
  try {
    if (m.has_group(G_ISO)) {
      std::string_view iso = m.group(G_ISO);
      return end_of_day(digits_value(iso.substr(0, 4)), digits_value(iso.substr(5, 2)),
                        digits_value(iso.substr(8, 2)));
    }
    // A group has text only when its alternative matched as a whole, so testing the year is enough
    // to know that the day and month are present.
    if (m.has_group(G_DMY_YEAR)) {
      auto month = month_number(m.group(G_DMY_MONTH));
      if (!month) return std::nullopt;
      return end_of_day(num(G_DMY_YEAR), *month, num(G_DMY_DAY));
    }
    if (m.has_group(G_MDY_YEAR)) {
      auto month = month_number(m.group(G_MDY_MONTH));
      if (!month) return std::nullopt;
      return end_of_day(num(G_MDY_YEAR), *month, num(G_MDY_DAY));
    }
    if (m.has_group(G_MY_YEAR)) {
      auto month = month_number(m.group(G_MY_MONTH));
      if (!month) return std::nullopt;
      return end_of_month(num(G_MY_YEAR), *month);
    }
    if (m.has_group(G_YEAR)) return end_of_year(num(G_YEAR));
  } catch (const base::ValueError& e) {
    // Reached by phrases with the right shape but no real date, such as "as of 31 February 2024".
    valid_time_logger()->debug("as-of phrase names no real date: {}", e.what());
  }
  return std::nullopt;
}

// Absent stays absent, but an instant outside years 1 to 9999 throws instead of being formatted.
std::optional<std::string> isoz(std::optional<base::Timestamp> value) {
  if (!value) return std::nullopt;
  require_in_range(*value);
  return base::format_iso(*value);
}

// ---- chronology requests ------------------------------------------------------------------------

std::string strip_names(std::string_view text) {
  if (text.empty()) return std::string(text);
  // Blanking works on code points while the quotation matches are byte offsets, hence the mapping
  // below.
  std::u32string chars = base::to_u32(text);
  std::vector<base::RegexMatch> quotes;
  try {
    quotes = quoted_re().find_all(text);
  } catch (const base::RegexLimitError& e) {
    // The quotation list stays empty, yet title runs are still blanked afterwards.
    valid_time_logger()->debug("quotation search reached the match limit ({}); nothing blanked", e.what());
  }
  if (!quotes.empty()) {
    // Byte offsets to code-point offsets, in one pass.
    std::vector<std::size_t> cp_at(text.size() + 1, 0);
    std::size_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t start = i;
      base::next_code_point(text, i);
      for (std::size_t b = start; b < i; ++b) cp_at[b] = cp;
      ++cp;
    }
    cp_at[text.size()] = cp;
    for (const auto& q : quotes) blank_span(chars, cp_at[q.start()], cp_at[q.end()]);
  }
  // Runs after the quotations, whose '#' marks then separate the words on either side.
  blank_title_runs(chars);
  return base::to_utf8(chars);
}

// Names are blanked first so that a quoted title containing "in order" does not count as a request
// for ordering.
bool is_chronological(std::optional<std::string_view> text) {
  if (!text || text->empty()) return false;
  std::string stripped = strip_names(*text);
  try {
    return chrono_re().contains(stripped);
  } catch (const base::RegexLimitError& e) {
    valid_time_logger()->debug("chronology search reached the match limit ({}); not chronological", e.what());
    return false;
  }
}

// ---- validity ------------------------------------------------------------------------------------

base::Timestamp no_date() { return min_instant(); }

// Inclusive: a node observed exactly at t is known. A null node is never known.
bool known_at(const MemoryNode* node, base::Timestamp t) {
  auto seen = observed(node);
  return seen && *seen <= t;
}

// Valid from valid_from inclusive to valid_to exclusive, so when one fact ends at the instant the
// next begins, only the later one holds. An open end is unbounded. The known_at test comes first
// and also keeps a null node from being dereferenced.
bool valid_at(const MemoryNode* node, base::Timestamp t) {
  if (!known_at(node, t)) return false;
  const auto& temporal = node->temporal;
  if (temporal.valid_from && *temporal.valid_from > t) return false;
  if (temporal.valid_to && t >= *temporal.valid_to) return false;
  return true;
}

// Picks the time a node is ordered by and says whether it was stated. The creation time is only a
// fallback and reports false, which makes spans_time ask for the 24-hour gap.
std::pair<std::optional<base::Timestamp>, bool> key_and_source(const MemoryNode* node) {
  if (!node) return {std::nullopt, false};
  if (node->temporal.valid_from) return {node->temporal.valid_from, true};
  if (node->temporal.observed_at) return {node->temporal.observed_at, true};
  return {node->temporal.created_at, false};
}

// Missing nodes get the earliest instant, so their rows sort to the front.
base::Timestamp time_key(const MemoryNode* node) {
  auto key = key_and_source(node).first;
  return key ? *key : no_date();
}

// Returns a permutation of row indices: rows valid at t first, then the others, each part in its
// input order. Nothing is dropped; a row whose node is not found goes to the second part.
std::vector<std::size_t> partition_by_validity_order(const std::vector<base::Json>& rows,
                                                     const NodeLookup& get_node,
                                                     base::Timestamp t) {
  std::vector<std::size_t> valid, rest;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    NodeRef node = get_node(row_node_id(rows[i]));
    (valid_at(node.get(), t) ? valid : rest).push_back(i);
  }
  valid.insert(valid.end(), rest.begin(), rest.end());
  return valid;
}

std::vector<base::Json> partition_by_validity(const std::vector<base::Json>& rows,
                                              const NodeLookup& get_node, base::Timestamp t) {
  return pick(rows, partition_by_validity_order(rows, get_node, t));
}

// ---- chronological order -----------------------------------------------------------------------------

std::vector<std::size_t> chronological_order_indices(const std::vector<base::Json>& rows,
                                                     const NodeLookup& get_node) {
  const std::size_t n = rows.size();
  std::vector<base::Timestamp> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    NodeRef node = get_node(row_node_id(rows[i]));
    keys[i] = time_key(node.get());
  }
  std::vector<std::size_t> sorted(n);
  for (std::size_t i = 0; i < n; ++i) sorted[i] = i;
  // Stability keeps rows with equal times, undated ones included, in their incoming order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  // Positions in the time-sorted sequence; the later position wins for a repeated id.
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t p = 0; p < n; ++p) position[row_node_id(rows[sorted[p]])] = p;
  std::vector<std::optional<std::size_t>> follows(n);
  std::vector<std::vector<std::size_t>> followers(n);
  for (std::size_t i = 0; i < n; ++i) {
    NodeRef node = get_node(row_node_id(rows[sorted[i]]));
    if (!node || !nonempty(node->supersedes)) continue;
    auto it = position.find(*node->supersedes);
    // A target outside the rows sets no constraint, and a node naming itself would otherwise never
    // become ready.
    if (it == position.end() || it->second == i) continue;
    follows[i] = it->second;
    followers[it->second].push_back(i);
  }
  // Holds positions with nothing left to wait for. Being sorted, it yields the earliest one each
  // time, so the order departs from time only where a link demands it.
  std::set<std::size_t> ready;
  for (std::size_t i = 0; i < n; ++i)
    if (!follows[i]) ready.insert(i);
  std::vector<bool> emitted(n, false);
  std::vector<std::size_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    std::size_t i = *ready.begin();
    ready.erase(ready.begin());
    if (emitted[i]) continue;
    emitted[i] = true;
    order.push_back(i);
    // Say the sorted sequence is B, A, C and B supersedes A. Positions 1 and 2 start ready;
    // emitting A releases position 0, which is the smallest and goes next, giving A, B, C.
    for (std::size_t f : followers[i])
      if (!emitted[f]) ready.insert(f);
  }
  // Nodes that supersede each other in a cycle, and those waiting on them, never become ready.
  // They are appended in time order so that no row is lost.
  for (std::size_t i = 0; i < n; ++i)
    if (!emitted[i]) order.push_back(i);
  std::vector<std::size_t> out;
  out.reserve(n);
  for (std::size_t p : order) out.push_back(sorted[p]);
  return out;
}

std::vector<base::Json> chronological_order(const std::vector<base::Json>& rows,
                                            const NodeLookup& get_node) {
  return pick(rows, chronological_order_indices(rows, get_node));
}

// ---- subject sequences --------------------------------------------------------------------------------

const std::set<std::string, std::less<>>& subject_edge_kinds() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const std::set<std::string, std::less<>>& kinds = *new std::set<std::string, std::less<>>{
      "causal", "contradicts", "derives_from", "is_variant_of",
      "part_of", "semantic", "similar_to", "supports"};
  return kinds;
}

// Splits on every byte that is not an ASCII letter or digit, then drops short pieces and
// stopwords. "Don't move the boxes" gives {boxes, move}: "don" is a stopword and "t" is too short.
std::set<std::string> content_tokens(std::string_view text) {
  std::set<std::string> out;
  if (text.empty()) return out;
  std::string lower = base::py_lower(text);
  std::size_t i = 0;
  while (i < lower.size()) {
    auto word_byte = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!word_byte(lower[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < lower.size() && word_byte(lower[i])) ++i;
    std::string_view piece(lower.data() + start, i - start);
    if (piece.size() >= LEXICAL_MIN_LEN && !in_list(STOPWORDS, piece)) out.emplace(piece);
  }
  return out;
}

// Divides by the smaller set so that a short text can match a long one: one shared word between
// sets of 4 and 20 gives 1/4 = 0.25, just enough to link them. Empty sets share nothing, which
// also avoids dividing by zero.
double lexical_overlap(const std::set<std::string>& a, const std::set<std::string>& b) {
  if (a.empty() || b.empty()) return 0.0;
  std::size_t shared = 0;
  for (const auto& t : a)
    if (b.count(t)) ++shared;
  return static_cast<double>(shared) / static_cast<double>(std::min(a.size(), b.size()));
}

// Links rows about the same subject and asks whether a linked group spans time. Stored relations
// are tried first; word overlap is consulted only when they give no link at all. Fewer than two
// rows cannot form a sequence.
bool is_subject_sequence(const std::vector<base::Json>& rows, const NodeLookup& get_node,
                         const EdgeListing& edges) {
  const std::size_t n = rows.size();
  if (n < 2) return false;
  std::vector<std::string> ids;
  ids.reserve(n);
  for (const auto& row : rows) ids.push_back(row_node_id(row));
  std::vector<NodeRef> nodes;
  nodes.reserve(n);
  for (const auto& id : ids) nodes.push_back(get_node(id));
  std::unordered_map<std::string, std::size_t> index;
  // For a repeated id the last row wins, so links lead to that row.
  for (std::size_t p = 0; p < n; ++p) index[ids[p]] = p;
  std::vector<std::optional<base::Timestamp>> keys(n);
  std::vector<bool> declared(n, false);
  for (std::size_t p = 0; p < n; ++p) {
    auto [key, stated] = key_and_source(nodes[p].get());
    keys[p] = key;
    declared[p] = stated;
  }

  std::vector<std::pair<std::size_t, std::size_t>> structural;
  for (std::size_t p = 0; p < n; ++p) {
    const MemoryNode* node = nodes[p].get();
    if (!node) continue;
    // Both directions are followed because either node may be the one carrying the link.
    for (const auto* link : {&node->supersedes, &node->superseded_by}) {
      if (!nonempty(*link)) continue;
      auto it = index.find(**link);
      if (it != index.end() && it->second != p) structural.emplace_back(p, it->second);
    }
    if (nonempty(node->cluster_id)) {
      for (std::size_t q = 0; q < n; ++q) {
        if (q == p || !nodes[q]) continue;
        // Adds each pair from both sides, which the grouping tolerates. Empty cluster ids were
        // ruled out above, so rows without a cluster are not joined.
        if (nodes[q]->cluster_id == node->cluster_id) structural.emplace_back(p, q);
      }
    }
    // The edge callback is optional; an empty one skips this source.
    if (edges) {
      std::vector<std::pair<std::string, std::string>> adjacency;
      try {
        adjacency = edges(ids[p]);
      } catch (const std::exception& e) {
        // A failed listing costs only this row's edges; links found by other means still count.
        valid_time_logger()->debug("edge listing for {} failed: {}", base::short_id(ids[p]), e.what());
        adjacency.clear();
      }
      const auto& kinds = subject_edge_kinds();
      for (const auto& [other, kind] : adjacency) {
        auto it = index.find(other);
        // Only kinds in subject_edge_kinds tie rows to one subject, and only when the other end is
        // a different row of this set.
        if (it != index.end() && it->second != p && kinds.count(kind)) structural.emplace_back(p, it->second);
      }
    }
  }
  // Final even when negative: rows that are linked but too close in time are not given a second
  // chance through shared words.
  if (!structural.empty()) return any_group_spans(n, structural, keys, declared);

  // Rows without a node keep an empty set, overlap with nothing and so stay unlinked.
  std::vector<std::set<std::string>> tokens(n);
  for (std::size_t p = 0; p < n; ++p)
    if (nodes[p]) tokens[p] = content_tokens(nodes[p]->content);
  std::vector<std::pair<std::size_t, std::size_t>> lexical;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (lexical_overlap(tokens[i], tokens[j]) >= SEQUENCE_MIN_OVERLAP) lexical.emplace_back(i, j);
  if (lexical.empty()) return false;
  return any_group_spans(n, lexical, keys, declared);
}

ChronologicalView chronological_view(const std::vector<base::Json>& rows, const NodeLookup& get_node,
                                     const EdgeListing& edges) {
  // The flag tells the caller whether ordering was applied; when false, the rows come back in
  // their original order.
  if (!is_subject_sequence(rows, get_node, edges)) return {rows, false};
  return {chronological_order(rows, get_node), true};
}

}  // namespace orvel::core
