#include "orvel/core/epistemic_classifier.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <boost/multiprecision/cpp_int.hpp>
#include <nlohmann/json.hpp>

#include "orvel/base/log.hpp"
#include "orvel/base/regex.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/memory_node.hpp"

namespace orvel::core {

namespace {

using BigInt = boost::multiprecision::cpp_int;

const base::Logger& epistemic_classifier_logger() {
  static const base::Logger& log = base::get_logger("orvel.core.epistemic_classifier");
  return log;
}

constexpr std::array<std::string_view, 21> HEDGES = {
    "maybe",     "perhaps",  "possibly",   "probably",   "presumably", "allegedly", "supposedly",
    "i think",   "i guess",  "i suspect",  "i believe",  "i assume",   "not sure",  "unsure",
    "might be",  "might have", "could be", "may be",     "seems like", "seems to",  "appears to"};

const base::Regex& hedge_re() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const base::Regex& re = *new base::Regex([] {
    std::string pattern = "\\b(?:";
    for (std::size_t i = 0; i < HEDGES.size(); ++i) {
      if (i) pattern += '|';
      pattern += HEDGES[i];  // letters and single blanks only: literal as they stand
    }
    pattern += ")\\b";
    base::RegexOptions options;
    options.ignore_case = true;
    return base::Regex(pattern, options);
  }());
  return re;
}

const base::Regex& attribution_re() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const base::Regex& re = *new base::Regex([] {
    base::RegexOptions options;
    options.ignore_case = true;
    return base::Regex(
        "\\b(?:according to|as reported by|as stated by|reportedly|"
        "\\w+ (?:says|said|reports|reported|claims|claimed) that)\\b",
        options);
  }());
  return re;
}

// A search that reached the engine's limits counts as no match: the later
// rules still classify the text.
bool search_within_limits(const base::Regex& re, std::string_view text, const char* what) {
  try {
    return re.contains(text);
  } catch (const base::RegexLimitError& e) {
    epistemic_classifier_logger()->debug("{} pattern hit its match limit ({}); treated as no match", what, e.what());
    return false;
  }
}

ClassifiedWrite verdict(EpistemicClassification c, double confidence, bool verified,
                        VerificationMethod method, std::string basis) {
  return ClassifiedWrite{c, confidence, verified, method, std::move(basis)};
}

// ---- the shape of an arithmetic claim ---------------------------------------------

bool is_side_char(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '*' || c == '/' || c == '(' ||
         c == ')' || c == '.' || c == ' ' || c == '\t';
}

struct ClaimShape {
  std::string_view left;
  std::string_view op;
  std::string_view right;
};

// Recognises "<side> <operator> <side>" followed by at most one closing "." or
// "!" in one left-to-right pass (no backtracking, so the cost stays linear in
// the text's length whatever it holds). A final "." or "!" with the blanks
// before it is closing punctuation and belongs to neither side.
std::optional<ClaimShape> claim_shape(std::string_view text) {
  // Leading white space (the caller trims; kept for callers that do not).
  text = base::py_lstrip(text);
  // The text is read without its trailing white space; what remains ends in
  // the closing punctuation, or the right side.
  text = base::py_rstrip(text);
  std::size_t i = 0;
  while (i < text.size() && is_side_char(text[i])) ++i;
  if (i == 0 || i == text.size()) return std::nullopt;
  static constexpr std::array<std::string_view, 7> OPERATORS = {"==", "=", "!=", "<=",
                                                                ">=", "<", ">"};
  std::string_view op;
  for (auto candidate : OPERATORS)
    if (text.substr(i, candidate.size()) == candidate) {
      op = candidate;
      break;
    }
  if (op.empty()) return std::nullopt;
  std::string_view left = text.substr(0, i);
  std::string_view rest = text.substr(i + op.size());
  std::string_view right = rest;
  if (!rest.empty() && (rest.back() == '.' || rest.back() == '!')) {
    std::string_view before = base::py_rstrip(rest.substr(0, rest.size() - 1));
    // The punctuation needs a non-empty right side before it; a lone "." is
    // then the right side itself (and no number).
    if (!before.empty()) right = before;
  }
  if (right.empty()) return std::nullopt;
  for (char c : right)
    if (!is_side_char(c)) return std::nullopt;
  return ClaimShape{left, op, right};
}

// ---- exact arithmetic ------------------------------------------------------------

// No verdict: a syntax error, a construct outside the grammar, a division by
// zero, an overflow or a bound exceeded.
struct NoVerdict {};

struct Number {
  bool is_int = true;
  BigInt i;
  double d = 0.0;
};

std::size_t bit_length(const BigInt& v) {
  if (v.is_zero()) return 0;
  return boost::multiprecision::msb(boost::multiprecision::abs(v)) + 1;
}

void check_int_size(const BigInt& v) {
  if (bit_length(v) > ARITH_MAX_INTEGER_BITS) throw NoVerdict{};
}

// a / b correctly rounded to the nearest double (ties to even), as exact
// rational arithmetic gives it; subnormal results round at their own
// precision. A result beyond the double range is no verdict.
double int_true_divide(const BigInt& a, const BigInt& b) {
  if (b.is_zero()) throw NoVerdict{};
  bool negative = (a.sign() < 0) != (b.sign() < 0);
  if (a.is_zero()) return negative ? -0.0 : 0.0;
  BigInt na = boost::multiprecision::abs(a);
  BigInt nb = boost::multiprecision::abs(b);
  long la = static_cast<long>(bit_length(na));
  long lb = static_cast<long>(bit_length(nb));
  // Scale so the integer quotient carries 55 or 56 significant bits.
  long shift = 55 - (la - lb);
  BigInt num = shift >= 0 ? BigInt(na << shift) : na;
  BigInt den = shift >= 0 ? nb : BigInt(nb << -shift);
  BigInt q, r;
  boost::multiprecision::divide_qr(num, den, q, r);
  bool sticky = !r.is_zero();
  long lq = static_cast<long>(bit_length(q));
  long exponent = lq - 1 - shift;  // floor(log2(|a/b|))
  if (exponent > 1023) throw NoVerdict{};
  // Bits of q below the last kept one: 53 significant bits for a normal
  // result, fewer below 2**-1022 where the last bit is worth 2**-1074.
  long drop = std::max(lq - 53, shift - 1074);
  BigInt kept = q >> drop;
  BigInt rem = q - (kept << drop);
  BigInt half = BigInt(1) << (drop - 1);
  if (rem > half || (rem == half && (sticky || (kept & 1) != 0))) kept += 1;
  double mantissa = static_cast<double>(kept.convert_to<std::uint64_t>());
  double value = std::ldexp(mantissa, static_cast<int>(drop - shift));
  if (std::isinf(value)) throw NoVerdict{};
  return negative ? -value : value;
}

double to_double(const BigInt& v) {
  // Small integers convert exactly.
  if (bit_length(v) <= 53) return static_cast<double>(v.convert_to<std::int64_t>());
  return int_true_divide(v, BigInt(1));
}

double as_double(const Number& n) { return n.is_int ? to_double(n.i) : n.d; }

// The exact integer value of a finite, integral double.
BigInt exact_integer(double d) {
  if (std::fabs(d) < 9007199254740992.0) return BigInt(static_cast<std::int64_t>(d));
  int exp = 0;
  double m = std::frexp(std::fabs(d), &exp);  // m in [0.5, 1)
  auto mant = static_cast<std::int64_t>(std::ldexp(m, 53));
  BigInt v = BigInt(mant) << (exp - 53);
  return d < 0 ? BigInt(-v) : v;
}

// Exact comparison of an integer with a double: -1, 0 or 1; nothing for NaN.
std::optional<int> compare_int_double(const BigInt& i, double d) {
  if (std::isnan(d)) return std::nullopt;
  if (std::isinf(d)) return d > 0 ? -1 : 1;
  double fl = std::floor(d);
  BigInt f = exact_integer(fl);
  if (fl == d) return i < f ? -1 : (i > f ? 1 : 0);
  return i <= f ? -1 : 1;  // d lies strictly between floor(d) and floor(d) + 1
}

class ArithmeticParser {
 public:
  explicit ArithmeticParser(std::string_view text) : text_(text) {}

  Number parse_all() {
    Number v = expression();
    skip_blanks();
    if (pos_ != text_.size()) throw NoVerdict{};
    return v;
  }

 private:
  void skip_blanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  char peek() {
    skip_blanks();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }

  Number expression() {
    Number v = term();
    for (;;) {
      char c = peek();
      if (c != '+' && c != '-') return v;
      ++pos_;
      Number rhs = term();
      v = c == '+' ? add(v, rhs, false) : add(v, rhs, true);
    }
  }

  Number term() {
    Number v = unary();
    for (;;) {
      char c = peek();
      if (c != '*' && c != '/') return v;
      ++pos_;
      Number rhs = unary();
      v = c == '*' ? multiply(v, rhs) : divide(v, rhs);
    }
  }

  // Signs are read in a loop, so a long run of them costs no stack.
  Number unary() {
    bool negate = false;
    for (;;) {
      char c = peek();
      if (c == '-') {
        negate = !negate;
        ++pos_;
      } else if (c == '+') {
        ++pos_;
      } else {
        break;
      }
    }
    Number v = primary();
    if (negate) {
      if (v.is_int)
        v.i = -v.i;
      else
        v.d = -v.d;
    }
    return v;
  }

  Number primary() {
    char c = peek();
    if (c == '(') {
      if (++depth_ > ARITH_MAX_NESTING) throw NoVerdict{};
      ++pos_;
      Number v = expression();
      if (peek() != ')') throw NoVerdict{};
      ++pos_;
      --depth_;
      return v;
    }
    if ((c >= '0' && c <= '9') || c == '.') return number();
    throw NoVerdict{};
  }

  // An integer (a run of digits; no leading zero unless all zeros) or a real
  // (digits with exactly one point and at least one digit).
  Number number() {
    std::size_t start = pos_;
    std::size_t digits = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_, ++digits;
    bool real = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      real = true;
      ++pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_, ++digits;
    }
    if (digits == 0) throw NoVerdict{};  // a lone "."
    if (digits > ARITH_MAX_LITERAL_DIGITS) throw NoVerdict{};
    std::string_view literal = text_.substr(start, pos_ - start);
    Number n;
    if (real) {
      std::string normal(literal);
      if (normal.front() == '.') normal.insert(normal.begin(), '0');
      if (normal.back() == '.') normal.push_back('0');
      n.is_int = false;
      n.d = base::parse_decimal(normal);
      return n;
    }
    if (literal.size() > 1 && literal.front() == '0' &&
        literal.find_first_not_of('0') != std::string_view::npos)
      throw NoVerdict{};  // "007"
    n.i = BigInt(std::string(literal));
    check_int_size(n.i);
    return n;
  }

  static Number add(const Number& a, const Number& b, bool subtract) {
    Number out;
    if (a.is_int && b.is_int) {
      out.i = subtract ? BigInt(a.i - b.i) : BigInt(a.i + b.i);
      check_int_size(out.i);
      return out;
    }
    double x = as_double(a), y = as_double(b);
    out.is_int = false;
    out.d = subtract ? x - y : x + y;
    return out;
  }

  static Number multiply(const Number& a, const Number& b) {
    Number out;
    if (a.is_int && b.is_int) {
      if (bit_length(a.i) + bit_length(b.i) > ARITH_MAX_INTEGER_BITS + 1) throw NoVerdict{};
      out.i = a.i * b.i;
      check_int_size(out.i);
      return out;
    }
    double x = as_double(a), y = as_double(b);
    out.is_int = false;
    out.d = x * y;
    return out;
  }

  static Number divide(const Number& a, const Number& b) {
    Number out;
    out.is_int = false;
    if (a.is_int && b.is_int) {
      out.d = int_true_divide(a.i, b.i);
      return out;
    }
    double x = as_double(a), y = as_double(b);
    if (y == 0.0) throw NoVerdict{};
    out.d = x / y;
    return out;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

// -1, 0 or 1; nothing when the values are unordered (a NaN).
std::optional<int> compare(const Number& a, const Number& b) {
  if (a.is_int && b.is_int) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
  if (a.is_int) return compare_int_double(a.i, b.d);
  if (b.is_int) {
    auto c = compare_int_double(b.i, a.d);
    if (!c) return std::nullopt;
    return -*c;
  }
  if (std::isnan(a.d) || std::isnan(b.d)) return std::nullopt;
  return a.d < b.d ? -1 : (a.d > b.d ? 1 : 0);
}

bool holds(std::string_view op, std::optional<int> c) {
  if (op == "!=") return !c || *c != 0;
  if (!c) return false;
  if (op == "=" || op == "==") return *c == 0;
  if (op == "<=") return *c <= 0;
  if (op == ">=") return *c >= 0;
  if (op == "<") return *c < 0;
  return *c > 0;  // ">"
}

std::optional<double> to_confidence(const DeclaredConfidence& declared) {
  if (const auto* d = std::get_if<double>(&declared)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&declared)) return static_cast<double>(*i);
  if (const auto* b = std::get_if<bool>(&declared)) return *b ? 1.0 : 0.0;
  if (const auto* s = std::get_if<std::string>(&declared)) return base::try_py_float(*s);
  return std::nullopt;
}

}  // namespace

std::optional<ClassifiedWrite> try_arithmetic(std::string_view trimmed) {
  auto shape = claim_shape(trimmed);
  if (!shape) return std::nullopt;
  std::string_view left = base::py_strip(shape->left);
  std::string_view right = base::py_strip(shape->right);
  if (left.empty() || right.empty()) return std::nullopt;
  bool result = false;
  try {
    Number lhs = ArithmeticParser(left).parse_all();
    Number rhs = ArithmeticParser(right).parse_all();
    result = holds(shape->op, compare(lhs, rhs));
  } catch (const NoVerdict&) {
    return std::nullopt;
  }
  if (result)
    return verdict(EpistemicClassification::FACT, COMPUTED_TRUE_CONFIDENCE, true,
                   VerificationMethod::LOGICAL_DERIVATION, "arithmetic_true");
  return verdict(EpistemicClassification::SPECULATION, COMPUTED_FALSE_CONFIDENCE, false,
                 VerificationMethod::LOGICAL_DERIVATION, "arithmetic_false");
}

ClassifiedWrite classify_write(std::string_view content, std::string_view declared,
                               const DeclaredConfidence& declared_confidence) {
  std::string word = base::py_lower(base::py_strip(declared));
  for (const auto& entry : DECLARED_CONFIDENCE) {
    if (entry.word != word) continue;
    double confidence = entry.confidence;
    if (auto value = to_confidence(declared_confidence)) {
      // max(0.0, NaN) keeps 0.0, as the comparison below does.
      double floored = *value > 0.0 ? *value : 0.0;
      confidence = std::min(1.0, floored);
    }
    bool is_fact = word == "fact";
    EpistemicClassification c = is_fact ? EpistemicClassification::FACT
                                : word == "assumption" ? EpistemicClassification::ASSUMPTION
                                                       : EpistemicClassification::SPECULATION;
    return verdict(c, confidence, is_fact,
                   is_fact ? VerificationMethod::USER_CONFIRMED : VerificationMethod::UNVERIFIED,
                   "declared_" + word);
  }
  std::string_view text = base::py_strip(content);
  if (auto arithmetic = try_arithmetic(text)) return *arithmetic;
  if ((!text.empty() && text.back() == '?') || search_within_limits(hedge_re(), text, "hedge"))
    return verdict(EpistemicClassification::SPECULATION, HEDGED_CONFIDENCE, false,
                   VerificationMethod::UNVERIFIED, "hedged");
  if (search_within_limits(attribution_re(), text, "attribution"))
    return verdict(EpistemicClassification::ASSUMPTION, ATTRIBUTED_CONFIDENCE, false,
                   VerificationMethod::UNVERIFIED, "attributed");
  return verdict(EpistemicClassification::ASSUMPTION, DECLARATIVE_CONFIDENCE, false,
                 VerificationMethod::UNVERIFIED, "declarative");
}

DeclaredConfidence declared_confidence_from_json(const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return value.get<std::string>();
  return {};
}

ClassifiedWrite classify_write(std::string_view content, std::string_view declared,
                               const nlohmann::ordered_json& declared_confidence) {
  return classify_write(content, declared, declared_confidence_from_json(declared_confidence));
}

bool is_declaration(const ClassifiedWrite& verdict) {
  return std::string_view(verdict.basis).starts_with("declared_");
}

void apply_classified_write(MemoryNode& node, const ClassifiedWrite& verdict) {
  auto& e = node.epistemic;
  e.classification = verdict.classification;
  e.confidence = verdict.confidence;
  e.verified = verdict.verified;
  e.verification_method = verdict.method;
  if (verdict.verified) e.verification_count = 1;
}

bool is_found_false_arithmetic(const MemoryNode& node) {
  const auto& e = node.epistemic;
  // A record whose verdict came from a failed evaluation counts too, so a
  // node whose content is not at hand is judged by its record.
  if (e.verification_method == VerificationMethod::LOGICAL_DERIVATION && !e.verified) return true;
  auto arithmetic = try_arithmetic(base::py_strip(node.content));
  return arithmetic && !arithmetic->verified;
}

void record_corroboration(MemoryNode& node, const base::Clock& clock) {
  auto& e = node.epistemic;
  // Repeating a claim that evaluates false adds no evidence for it.
  const bool found_false = is_found_false_arithmetic(node);
  if (found_false) {
    // Counted and stamped; class, confidence, verified and the method that
    // marks the evaluation stay as they are.
    e.verification_count += 1;
    e.last_verified = clock.now();
    return;
  }
  e.record_verification(VerificationMethod::MULTIPLE_SOURCES, true, clock);
  e.classification = e.auto_classify();
}

}  // namespace orvel::core
