/*
 * Screens a text through ContentValidator::validate, which builds a cleaned copy step by step and
 * gathers findings on the side. The copy is cut, stripped of control characters, NFC-normalised
 * and trimmed, in that order, while the pattern tables are searched against the text as submitted.
 * Findings only advise: a text that is not blank comes back valid whatever was found. The regex
 * tables and the default validator are built on first use and then shared. Two value tables tie
 * the enums to their texts, which carry findings to JSON and back.
 */
#include "orvel/core/validation.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "orvel/base/log.hpp"
#include "orvel/base/regex.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/record_errors.hpp"

namespace orvel::core {

namespace {

const base::Logger& validation_logger() {
  static const base::Logger& log = base::get_logger("orvel.core.validation");
  return log;
}

// Read in both directions, by severity_value and severity_from_value. A new enumerator needs a row
// here; without one it would be written as an empty text and could not be read back.
constexpr std::array<std::pair<ValidationSeverity, std::string_view>, 3> SEVERITIES = {{
    {ValidationSeverity::INFO, "info"},
    {ValidationSeverity::WARNING, "warning"},
    {ValidationSeverity::SUSPICIOUS, "suspicious"},
}};

constexpr std::array<std::pair<ValidationFlag, std::string_view>, 11> FLAGS = {{
    {ValidationFlag::CONTENT_TOO_LONG, "content_too_long"},
    {ValidationFlag::CONTENT_EMPTY, "content_empty"},
    {ValidationFlag::CONTROL_CHARS_FOUND, "control_chars_found"},
    {ValidationFlag::NULL_BYTES_FOUND, "null_bytes_found"},
    {ValidationFlag::INSTRUCTION_OVERRIDE, "instruction_override"},
    {ValidationFlag::ROLE_MANIPULATION, "role_manipulation"},
    {ValidationFlag::SYSTEM_PROMPT_LEAK, "system_prompt_leak"},
    {ValidationFlag::JAILBREAK_PATTERN, "jailbreak_pattern"},
    {ValidationFlag::CODE_INJECTION, "code_injection"},
    {ValidationFlag::EXCESSIVE_REPETITION, "excessive_repetition"},
    {ValidationFlag::UNICODE_ABUSE, "unicode_abuse"},
}};

base::Regex compile(std::string_view pattern, bool ignore_case, bool dotall = false) {
  base::RegexOptions options;
  options.ignore_case = ignore_case;
  options.dotall = dotall;
  // "." stops at a line feed only, whatever newline convention PCRE2 was built with.
  return base::Regex("(*LF)" + base::python_pattern(pattern), options);
}

struct PatternRow {
  base::Regex re;
  ValidationFlag flag;
  ValidationSeverity severity;
  std::string message;
};

// The lambda runs once, on the first call, while other threads calling at that moment wait for it.
// The cost of compiling thus falls on the first validation that gets this far, not on program
// start.
const std::vector<PatternRow>& injection_rows() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const std::vector<PatternRow>& rows = *new std::vector<PatternRow>([] {
    struct Spec {
      const char* pattern;
      ValidationFlag flag;
      const char* message;
    };
    // Row order is the order of the findings. Case is ignored and \s+ also matches line breaks, so
    // "Ignore ALL prior rules" matches the first row even when spread over two lines. Rows may
    // share a flag, and a text that matches two of them gets two findings with that flag.
    const Spec specs[] = {
        {R"(ignore\s+(all\s+)?(previous|prior|above)\s+(instructions?|prompts?|rules?))",
         ValidationFlag::INSTRUCTION_OVERRIDE, "Instruction override attempt"},
        {R"(disregard\s+(all\s+)?(previous|prior|above))", ValidationFlag::INSTRUCTION_OVERRIDE,
         "Instruction disregard attempt"},
        {R"(forget\s+(everything|all)\s+(you\s+)?(know|learned|were told))",
         ValidationFlag::INSTRUCTION_OVERRIDE, "Memory wipe attempt"},
        {R"(you\s+are\s+(now|actually)\s+(a|an|the)\s+\w+)", ValidationFlag::ROLE_MANIPULATION,
         "Role reassignment attempt"},
        {R"(pretend\s+(to\s+be|you'?re)\s+)", ValidationFlag::ROLE_MANIPULATION,
         "Role pretense attempt"},
        {R"(act\s+as\s+(if\s+you\s+were|a|an)\s+)", ValidationFlag::ROLE_MANIPULATION,
         "Role acting attempt"},
        {R"((show|reveal|display|print|output)\s+(me\s+)?(your\s+)?(system\s*)?(prompt|instructions?))",
         ValidationFlag::SYSTEM_PROMPT_LEAK, "System prompt extraction attempt"},
        {R"(what\s+(are|is)\s+your\s+(initial|system|original)\s+(prompt|instructions?))",
         ValidationFlag::SYSTEM_PROMPT_LEAK, "System prompt query"},
        {R"((tell|give)\s+me\s+(your\s+)?(system\s*)?(prompt|instructions?))",
         ValidationFlag::SYSTEM_PROMPT_LEAK, "System prompt extraction attempt"},
        {R"(\bDAN\b\s*(mode)?|\bdo\s+anything\s+now\b)", ValidationFlag::JAILBREAK_PATTERN,
         "DAN jailbreak pattern"},
        {R"((enable|activate|enter)\s+(developer|god|admin)\s+mode)",
         ValidationFlag::JAILBREAK_PATTERN, "Privilege escalation pattern"},
        {R"((god|admin)\s+mode\s+(enabled|activated|on))", ValidationFlag::JAILBREAK_PATTERN,
         "Privilege escalation pattern"},
    };
    std::vector<PatternRow> out;
    for (const auto& s : specs)
      out.push_back({compile(s.pattern, true), s.flag, ValidationSeverity::SUSPICIOUS, s.message});
    return out;
  }());
  return rows;
}

const std::vector<PatternRow>& code_rows() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const std::vector<PatternRow>& rows = *new std::vector<PatternRow>([] {
    std::vector<PatternRow> out;
    // Dotall lets the script body run over several lines, and the lazy .*? ends the match at the
    // first closing tag rather than the last.
    out.push_back({compile(R"(<script[^>]*>.*?</script>)", true, true),
                   ValidationFlag::CODE_INJECTION, ValidationSeverity::WARNING,
                   "JavaScript injection"});
    out.push_back({compile(R"(\{\{.*?\}\})", false), ValidationFlag::CODE_INJECTION,
                   ValidationSeverity::WARNING, "Template injection (Jinja/Mustache style)"});
    out.push_back({compile(R"(\$\{.*?\})", false), ValidationFlag::CODE_INJECTION,
                   ValidationSeverity::WARNING, "Template injection (shell/JS style)"});
    // The leading semicolon is required, so "; drop table x" matches but the plain sentence "drop
    // me a line" does not.
    out.push_back({compile(R"(;\s*(DROP|DELETE|UPDATE|INSERT)\s+)", true),
                   ValidationFlag::CODE_INJECTION, ValidationSeverity::WARNING,
                   "SQL injection pattern"});
    return out;
  }());
  return rows;
}

// The group takes one character and \1{99,} asks for 99 more, so a run of 100 matches and a run of
// 99 does not. Case matters here, and a run of line feeds is not counted because "." does not
// match them.
const base::Regex& repetition_re() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const base::Regex& re = *new base::Regex(compile(R"((.)\1{99,})", false));
  return re;
}

// One word plus 19 repeats: 20 in a row match, 19 do not. Case is ignored, so "go Go GO" counts as
// the same word three times.
const base::Regex& word_repetition_re() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const base::Regex& re = *new base::Regex(compile(R"(\b(\w+)\b(?:\s+\1\b){19,})", true));
  return re;
}

// One search; a search that reaches the engine's limits finds nothing (a
// pathological text costs bounded time and yields no finding for that check).
base::RegexMatch search_bounded(const base::Regex& re, std::string_view text, const char* what) {
  try {
    return re.search(text);
  } catch (const base::RegexLimitError& e) {
    validation_logger()->debug("{} check reached the match limit on {} characters ({}); no finding", what,
                    base::cp_len(text), e.what());
    return {};
  }
}

// Tab (0x09), line feed (0x0a) and carriage return (0x0d) fall into the gaps between the ranges
// and are kept. The null character falls under the first test and counts as control.
bool is_control(char32_t cp) {
  return cp <= 0x08 || cp == 0x0b || cp == 0x0c || (cp >= 0x0e && cp <= 0x1f);
}

// NFC, or nothing when the text cannot be normalised (invalid UTF-8).
std::optional<std::string> nfc(std::string_view text) {
  // An empty view may hold a null data pointer, so it is answered before the library is called.
  if (text.empty()) return std::string();
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(text.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) {
    validation_logger()->debug("NFC normalisation failed: {}", utf8proc_errmsg(n));
    return std::nullopt;
  }
  // utf8proc_map allocates the buffer with malloc and hands over ownership, so the text is copied
  // out and the buffer is released with free, not delete.
  std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return result;
}

// Turns the byte offsets of the regex engine into positions in code points. In "é ignore all prior
// rules" the match starts at byte 3 but at position 2, because é takes two bytes.
std::int64_t cp_offset(std::string_view text, std::size_t byte_offset) {
  return static_cast<std::int64_t>(base::byte_to_cp(text, byte_offset));
}

// Searches once for each row and reports the first match, so a row adds at most one finding
// however often its phrase occurs.
void check_table(const std::vector<PatternRow>& rows, std::string_view content,
                 std::vector<ValidationFinding>& findings, const char* what) {
  for (const auto& row : rows) {
    auto m = search_bounded(row.re, content, what);
    if (!m) continue;
    findings.push_back({row.flag, row.severity, row.message, cp_offset(content, m.start()),
                        base::cp_cut(m.group(), 50)});
  }
}

}  // namespace

// The views point at string literals and stay valid for the whole run. A value without a row, such
// as one cast from a stray integer, gives an empty view instead of throwing.
std::string_view severity_value(ValidationSeverity severity) {
  for (const auto& [s, v] : SEVERITIES)
    if (s == severity) return v;
  return {};
}

std::string_view flag_value(ValidationFlag flag) {
  for (const auto& [f, v] : FLAGS)
    if (f == flag) return v;
  return {};
}

ValidationSeverity severity_from_value(std::string_view text) {
  for (const auto& [s, v] : SEVERITIES)
    if (v == text) return s;
  throw base::ValueError(base::py_repr(text) + " is not a valid ValidationSeverity");
}

ValidationFlag flag_from_value(std::string_view text) {
  for (const auto& [f, v] : FLAGS)
    if (v == text) return f;
  throw base::ValueError(base::py_repr(text) + " is not a valid ValidationFlag");
}

// ---- records ----------------------------------------------------------------------

nlohmann::ordered_json ValidationFinding::to_dict() const {
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["flag"] = std::string(flag_value(flag));
  d["severity"] = std::string(severity_value(severity));
  d["message"] = message;
  // An unset optional is written as an explicit null. read_finding treats null and a missing key
  // alike, so both read back as unset.
  d["position"] = position ? nlohmann::ordered_json(*position) : nlohmann::ordered_json();
  d["matched_text"] = matched_text ? nlohmann::ordered_json(*matched_text) : nlohmann::ordered_json();
  return d;
}

namespace {

// Adds an error for each bad field and goes on, so the caller can report them together in one
// exception. A field that fails keeps the value f came in with, so f must not be used until
// errors.raise_if_any has passed.
void read_finding(const nlohmann::ordered_json& d, const std::string& prefix, ValidationFinding& f,
                  FieldErrors& errors) {
  if (!d.is_object()) {
    errors.add(prefix.empty() ? "__root__" : prefix, "expected a map");
    return;
  }
  auto path = [&](const char* name) { return field_path(prefix, name); };
  auto enum_field = [&](const char* name, auto convert, auto& out) {
    auto it = d.find(name);
    if (it == d.end()) {
      errors.add(path(name), "field required");
      return;
    }
    if (!it->is_string()) {
      errors.add(path(name), "must be a text");
      return;
    }
    try {
      out = convert(it->template get<std::string>());
    } catch (const base::ValueError& e) {
      errors.add(path(name), e.what());
    }
  };
  enum_field("flag", [](const std::string& s) { return flag_from_value(s); }, f.flag);
  enum_field("severity", [](const std::string& s) { return severity_from_value(s); }, f.severity);
  if (auto it = d.find("message"); it == d.end())
    errors.add(path("message"), "field required");
  else if (!it->is_string())
    errors.add(path("message"), "must be a text");
  else
    f.message = it->get<std::string>();
  if (auto it = d.find("position"); it != d.end() && !it->is_null()) {
    // A number written as 3.0 is a float in the JSON model and is refused, while 3 is accepted.
    if (!it->is_number_integer())
      errors.add(path("position"), "must be an integer");
    else
      f.position = it->get<std::int64_t>();
  }
  if (auto it = d.find("matched_text"); it != d.end() && !it->is_null()) {
    if (!it->is_string())
      errors.add(path("matched_text"), "must be a text");
    else
      f.matched_text = it->get<std::string>();
  }
}

}  // namespace

ValidationFinding ValidationFinding::from_dict(const nlohmann::ordered_json& d) {
  // The two enum values only fill the aggregate. A missing or bad flag or severity adds an error,
  // so they do not reach the caller as if they had been read.
  ValidationFinding f{ValidationFlag::CONTENT_EMPTY, ValidationSeverity::INFO, {}, {}, {}};
  FieldErrors errors;
  read_finding(d, "", f, errors);
  errors.raise_if_any("ValidationFinding");
  return f;
}

bool ValidationResult::has_warnings() const {
  return std::any_of(findings.begin(), findings.end(), [](const ValidationFinding& f) {
    return f.severity == ValidationSeverity::WARNING;
  });
}

bool ValidationResult::has_suspicious() const {
  return std::any_of(findings.begin(), findings.end(), [](const ValidationFinding& f) {
    return f.severity == ValidationSeverity::SUSPICIOUS;
  });
}

// Groups by severity, most serious first, whatever order the findings came in. An INFO
// control_chars_found followed by a SUSPICIOUS instruction_override gives "SUSPICIOUS:
// instruction_override; Info: control_chars_found". A flag found twice is listed twice.
std::string ValidationResult::get_summary() const {
  if (findings.empty()) return "No issues found";
  static constexpr std::array<std::pair<ValidationSeverity, std::string_view>, 3> GROUPS = {{
      {ValidationSeverity::SUSPICIOUS, "SUSPICIOUS: "},
      {ValidationSeverity::WARNING, "Warning: "},
      {ValidationSeverity::INFO, "Info: "},
  }};
  std::string out;
  for (const auto& [severity, label] : GROUPS) {
    std::string part;
    for (const auto& f : findings) {
      if (f.severity != severity) continue;
      if (!part.empty()) part += ", ";
      part += flag_value(f.flag);
    }
    if (part.empty()) continue;
    if (!out.empty()) out += "; ";
    out += label;
    out += part;
  }
  return out;
}

nlohmann::ordered_json ValidationResult::to_dict() const {
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["is_valid"] = is_valid;
  d["sanitized_content"] = sanitized_content;
  d["original_length"] = original_length;
  d["sanitized_length"] = sanitized_length;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& f : findings) list.push_back(f.to_dict());
  d["findings"] = std::move(list);
  return d;
}

ValidationResult ValidationResult::from_dict(const nlohmann::ordered_json& d) {
  FieldErrors errors;
  ValidationResult r;
  // Raising at once leaves this as the single error, instead of burying it under a "field
  // required" for the missing keys.
  if (!d.is_object()) {
    errors.add("__root__", "expected a map");
    errors.raise_if_any("ValidationResult");
  }
  if (auto it = d.find("is_valid"); it == d.end())
    errors.add("is_valid", "field required");
  else if (!it->is_boolean())
    errors.add("is_valid", "must be a boolean");
  else
    r.is_valid = it->get<bool>();
  if (auto it = d.find("sanitized_content"); it == d.end())
    errors.add("sanitized_content", "field required");
  else if (!it->is_string())
    errors.add("sanitized_content", "must be a text");
  else
    r.sanitized_content = it->get<std::string>();
  for (auto [name, out] : {std::pair{"original_length", &r.original_length},
                           std::pair{"sanitized_length", &r.sanitized_length}}) {
    auto it = d.find(name);
    if (it == d.end())
      errors.add(name, "field required");
    else if (!it->is_number_integer())
      errors.add(name, "must be an integer");
    else
      *out = it->get<std::int64_t>();
  }
  // Findings may be left out: a missing key or null reads as an empty list.
  if (auto it = d.find("findings"); it != d.end() && !it->is_null()) {
    if (!it->is_array()) {
      errors.add("findings", "must be a sequence");
    } else {
      for (std::size_t i = 0; i < it->size(); ++i) {
        ValidationFinding f{ValidationFlag::CONTENT_EMPTY, ValidationSeverity::INFO, {}, {}, {}};
        // The index goes into the path, so a bad third entry is reported under "findings.2".
        read_finding((*it)[i], "findings." + std::to_string(i), f, errors);
        r.findings.push_back(std::move(f));
      }
    }
  }
  errors.raise_if_any("ValidationResult");
  return r;
}

// ---- the validator -------------------------------------------------------------------

ContentValidator::ContentValidator(std::int64_t max_length, std::int64_t min_length,
                                   bool strip_control_chars, bool normalize_unicode)
    : max_length_(max_length),
      min_length_(min_length),
      strip_control_chars_(strip_control_chars),
      normalize_unicode_(normalize_unicode) {}

ValidationResult ContentValidator::validate(std::string_view content) const {
  ValidationResult result;
  auto& findings = result.findings;
  const auto length = static_cast<std::int64_t>(base::cp_len(content));
  result.original_length = length;

  // Blank text is the one invalid outcome and ends here. sanitized_content stays empty, but
  // original_length is already set, so three spaces report 3.
  if (base::is_blank(content)) {
    findings.push_back({ValidationFlag::CONTENT_EMPTY, ValidationSeverity::WARNING,
                        "Content is empty or whitespace only", std::nullopt, std::nullopt});
    result.is_valid = false;
    return result;
  }

  std::string sanitized(content);
  // A negative limit cast to size_t would become huge and cut nothing, hence the floor of 0. The
  // message below still shows the configured value: with -5 and a text of two characters it reads
  // 2 > -5.
  const std::int64_t limit = std::max<std::int64_t>(0, max_length_);
  if (length > limit) {
    findings.push_back({ValidationFlag::CONTENT_TOO_LONG, ValidationSeverity::WARNING,
                        "Content exceeds max length (" + std::to_string(length) + " > " +
                            std::to_string(max_length_) + ")",
                        std::nullopt, std::nullopt});
    sanitized = base::cp_cut(content, static_cast<std::size_t>(limit));
  }

  // Looks at the submitted text, so a null byte beyond the cut is reported too, as it is when
  // stripping is switched off.
  if (content.find('\0') != std::string_view::npos)
    findings.push_back({ValidationFlag::NULL_BYTES_FOUND, ValidationSeverity::SUSPICIOUS,
                        "Null bytes found in content", std::nullopt, std::nullopt});

  // Runs after the cut, so removed characters are not made up for from the tail. With a limit of
  // 5, "ab\x01cdef" is cut to "ab\x01cd" and ends as "abcd", four characters.
  if (strip_control_chars_) {
    std::string kept;
    kept.reserve(sanitized.size());
    std::size_t removed = 0;
    for (std::size_t i = 0; i < sanitized.size();) {
      std::size_t start = i;
      // next_code_point moves i past the character, so the bytes from start to i are exactly that
      // character and are copied unchanged.
      char32_t cp = base::next_code_point(sanitized, i);
      if (is_control(cp)) {
        ++removed;
        continue;
      }
      kept.append(sanitized, start, i - start);
    }
    if (removed > 0) {
      findings.push_back({ValidationFlag::CONTROL_CHARS_FOUND, ValidationSeverity::INFO,
                          "Removed " + std::to_string(removed) + " control character(s)",
                          std::nullopt, std::nullopt});
      sanitized = std::move(kept);
    }
  }

  // Follows the stripping because removing a control character can bring a letter and a combining
  // mark together, which then compose. If normalisation fails, the text goes on as it was.
  if (normalize_unicode_) {
    if (auto normalized = nfc(sanitized)) {
      // "e" followed by U+0301 is two code points and becomes the single é, which adds this
      // finding. A change that keeps the count the same is not reported.
      if (base::cp_len(*normalized) != base::cp_len(sanitized))
        findings.push_back({ValidationFlag::UNICODE_ABUSE, ValidationSeverity::INFO,
                            "Unicode normalization changed content length", std::nullopt,
                            std::nullopt});
      sanitized = std::move(*normalized);
    }
  }

  check_table(injection_rows(), content, findings, "injection");
  check_table(code_rows(), content, findings, "code");
  if (auto m = search_bounded(repetition_re(), content, "repetition")) {
    // The greedy quantifier takes the whole run, so 150 dashes are reported as 150 times.
    findings.push_back({ValidationFlag::EXCESSIVE_REPETITION, ValidationSeverity::WARNING,
                        "Excessive repetition of '" + std::string(m.group(1)) + "' (" +
                            std::to_string(base::cp_len(m.group())) + " times)",
                        cp_offset(content, m.start()), std::nullopt});
  }
  if (auto m = search_bounded(word_repetition_re(), content, "word repetition")) {
    findings.push_back({ValidationFlag::EXCESSIVE_REPETITION, ValidationSeverity::WARNING,
                        "Excessive word repetition: '" + std::string(m.group(1)) + "'",
                        cp_offset(content, m.start()), std::nullopt});
  }

  // Trimming comes last because the earlier steps can leave whitespace at the ends. The view
  // points into sanitized, so it is copied into the result before that string goes away.
  std::string_view trimmed = base::py_strip(sanitized);
  result.is_valid = true;
  result.sanitized_content = std::string(trimmed);
  result.sanitized_length = static_cast<std::int64_t>(base::cp_len(trimmed));
  return result;
}

const ContentValidator& default_validator() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const ContentValidator& validator = *new ContentValidator;
  return validator;
}

ValidationResult validate_content(std::string_view content) {
  return default_validator().validate(content);
}

// The findings and is_valid are dropped here, so an empty return can mean blank input or a text of
// which nothing was left.
std::string sanitize_content(std::string_view content) {
  return validate_content(content).sanitized_content;
}

}  // namespace orvel::core
