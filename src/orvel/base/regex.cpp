/*
 * Wraps PCRE2 in matching calls shaped like those of Python's re module. The constructor compiles
 * a pattern once, with JIT code where that is available, and the matching calls all pass through
 * run, which turns PCRE2's result into byte offsets in a RegexMatch. Match data is made per call
 * and the JIT stack per thread, so concurrent matches share only the compiled code and the limits,
 * which matching does not change. python_pattern stands apart: it rewrites pattern text and
 * compiles nothing.
 */
#include "orvel/base/regex.hpp"

// Must come before pcre2.h, which maps the generic pcre2_ names to the functions for this code
// unit width; 8 makes lengths and offsets count bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "orvel/base/text.hpp"

namespace orvel::base {

namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  // Returns the message length, or a negative value for an unknown code or a buffer too small.
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// JIT matching runs on a per-thread stack, so one compiled pattern serves any
// number of threads at once.
pcre2_jit_stack* thread_jit_stack(void*) {
  struct Holder {
    pcre2_jit_stack* stack = nullptr;
    ~Holder() {
      if (stack) pcre2_jit_stack_free(stack);
    }
  };
  thread_local Holder holder;
  // Created at the thread's first JIT match, growing from 32 KiB up to 1 MiB, and freed by Holder
  // when the thread ends. If creation fails, PCRE2 gets null and uses its small built-in stack,
  // and the next match tries again.
  if (!holder.stack) holder.stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
  return holder.stack;
}

// Owns one call's result block, sized for the pattern's groups, and frees it even when run throws.
// Copying is barred because two owners would free the same block.
struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (!md) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(md); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

}  // namespace

// --- RegexMatch ---------------------------------------------------------------

bool RegexMatch::has_group(std::size_t i) const {
  // False both for a number past the last group and for a group that took no part in the match.
  return i < groups_.size() && groups_[i].first != std::string::npos;
}

std::string_view RegexMatch::group(std::size_t i) const {
  if (!has_group(i)) return {};
  return subject_.substr(groups_[i].first, groups_[i].second - groups_[i].first);
}

std::size_t RegexMatch::start(std::size_t i) const {
  return has_group(i) ? groups_[i].first : std::string::npos;
}

std::size_t RegexMatch::end(std::size_t i) const {
  return has_group(i) ? groups_[i].second : std::string::npos;
}

// --- Regex --------------------------------------------------------------------

struct Regex::Impl {
  std::string pattern;
  pcre2_code* code = nullptr;
  pcre2_match_context* mctx = nullptr;
  // Either pointer may still be null here, since the constructor can throw after impl_ exists but
  // before both are made.
  ~Impl() {
    if (mctx) pcre2_match_context_free(mctx);
    if (code) pcre2_code_free(code);
  }
};

Regex::Regex(std::string_view pattern, const RegexOptions& options) : impl_(std::make_unique<Impl>()) {
  impl_->pattern = std::string(pattern);
  // Invalid UTF-8 in a subject never matches instead of failing the whole call.
  std::uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (options.ucp) flags |= PCRE2_UCP;
  if (options.ignore_case) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dotall) flags |= PCRE2_DOTALL;
  int err = 0;
  PCRE2_SIZE err_off = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err,
                              &err_off, nullptr);
  if (!impl_->code)
    throw RegexError(pcre2_message(err) + " at position " + std::to_string(err_off) + " in pattern " +
                     py_repr(pattern));
  // A failed JIT compile is no error: matching then runs in PCRE2's interpreter with the same
  // results.
  bool jit = pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE) == 0;
  impl_->mctx = pcre2_match_context_create(nullptr);
  if (!impl_->mctx) throw std::bad_alloc();
  pcre2_set_match_limit(impl_->mctx, options.match_limit);
  // Only the interpreter observes the depth limit; JIT matches are held by the match limit and by
  // the size of their stack.
  pcre2_set_depth_limit(impl_->mctx, options.depth_limit);
  if (jit) pcre2_jit_stack_assign(impl_->mctx, thread_jit_stack, nullptr);
}

Regex::~Regex() = default;
// A moved-from Regex has a null impl_, so it may only be destroyed or assigned to.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

const std::string& Regex::pattern() const { return impl_->pattern; }

RegexMatch Regex::run(std::string_view subject, std::size_t start, std::uint32_t flags) const {
  RegexMatch m;
  m.subject_ = subject;
  // A start past the end is simply no match; start equal to the size goes on, since an empty match
  // can still be found there.
  if (start > subject.size()) return m;
  MatchData data(impl_->code);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       flags, data.md, impl_->mctx);
  if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) return m;
  if (rc < 0) {
    // Exhausted limits get their own error type, so a caller can tell a pattern that costs too
    // much on this subject from other failures.
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
        rc == PCRE2_ERROR_JIT_STACKLIMIT)
      throw RegexLimitError("regular expression hit its resource limit: " + pcre2_message(rc));
    throw Error("regular expression match failed: " + pcre2_message(rc));
  }
  std::uint32_t count = pcre2_get_ovector_count(data.md);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.md);
  std::uint32_t captures = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &captures);
  std::size_t n = std::min<std::size_t>(count, captures + 1);
  m.groups_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // For (a)|(b) on "b" the offsets are 0,1, unset, 0,1: group 1 is stored as npos and group 2 as
    // {0, 1}.
    if (ov[2 * i] == PCRE2_UNSET)
      m.groups_[i] = {std::string::npos, std::string::npos};
    else
      m.groups_[i] = {ov[2 * i], ov[2 * i + 1]};
  }
  return m;
}

RegexMatch Regex::search(std::string_view subject, std::size_t start) const { return run(subject, start, 0); }

RegexMatch Regex::match(std::string_view subject, std::size_t start) const {
  // PCRE2 does not support anchoring at match time in JIT code, so match and fullmatch run in the
  // interpreter.
  return run(subject, start, PCRE2_ANCHORED);
}

RegexMatch Regex::fullmatch(std::string_view subject) const {
  return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

// find_all and replace walk the matches as re.finditer does: after an empty
// match the next one may not be empty at the same place (a non-empty match
// there is allowed), so the scan moves on by one code point.
std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  std::size_t pos = 0;
  bool after_empty = false;
  // The bound includes the end, where an empty match may still lie. For a* on "baac" the matches
  // are 0-0, 1-3, 3-3 and 4-4; the next try at 4 must not be empty, finds nothing and ends the
  // loop.
  while (pos <= subject.size()) {
    RegexMatch m = run(subject, pos, after_empty ? PCRE2_NOTEMPTY_ATSTART : 0);
    if (!m) break;
    // Read before m is moved into out.
    std::size_t s = m.start(), e = m.end();
    out.push_back(std::move(m));
    after_empty = (s == e);
    pos = e;
  }
  return out;
}

std::string Regex::replace(std::string_view subject,
                           const std::function<std::string(const RegexMatch&)>& replacement,
                           std::size_t max_count) const {
  std::string out;
  out.reserve(subject.size());
  std::size_t pos = 0, copied = 0, count = 0;
  bool after_empty = false;
  // A max_count of 0 means no limit. The loop ends because each match either moves pos forward or
  // bars another empty match at the same place.
  while (pos <= subject.size() && (max_count == 0 || count < max_count)) {
    RegexMatch m = run(subject, pos, after_empty ? PCRE2_NOTEMPTY_ATSTART : 0);
    if (!m) break;
    std::size_t s = m.start(), e = m.end();
    // Copies the untouched text between the last match and this one. Replacing "," by ";" once in
    // "a,b,c" appends "a" and ";", and the tail ",b,c" less its comma follows after the loop.
    out.append(subject.substr(copied, s - copied));
    out += replacement(m);
    copied = e;
    ++count;
    after_empty = (s == e);
    pos = e;
  }
  out.append(subject.substr(copied));
  return out;
}

std::string python_pattern(std::string_view pattern, PatternDigits digits) {
  static constexpr std::string_view kPythonWhitespace =
      "[\\t-\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
      "\\x{202f}\\x{205f}\\x{3000}]";
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '\\' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    const char next = pattern[++i];
    if (next == 's') {
      out += kPythonWhitespace;
    } else if (next == 'd' && digits == PatternDigits::Ascii) {
      out += "[0-9]";
    } else {
      // Other escapes pass unchanged, \S and \D among them, and \d too unless ASCII digits were
      // asked for.
      out += '\\';
      out += next;
    }
  }
  return out;
}

std::string Regex::replace_literal(std::string_view subject, std::string_view replacement,
                                   std::size_t max_count) const {
  std::string text(replacement);
  // The text goes in as it is: sequences such as $1 or \1 are not expanded.
  return replace(subject, [&](const RegexMatch&) { return text; }, max_count);
}

}  // namespace orvel::base
