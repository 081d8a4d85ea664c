/*
 * Reads key rotation policies from YAML or JSON files, checks them, applies them to a
 * PolicyEnforcer and writes an enforcer's policies back out. Both formats are first turned into
 * the same JSON tree, so one table-driven validation serves both and gathers all field failures
 * into a single exception. Limits on file size, nesting and YAML expansion apply before that
 * validation. Applying builds the full list of policies before it touches the enforcer. Saving
 * uses the same field names as loading, so the two sides have to change together.
 */
#include "orvel/security/crypto/policy_config.hpp"

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "orvel/base/regex.hpp"
#include "orvel/base/text.hpp"
#include "orvel/platform/files.hpp"

namespace orvel::security::crypto::rotation {

namespace fs = std::filesystem;

namespace {

using Failure = PolicyConfigValidationError::Failure;

// --- validation -------------------------------------------------------------------------

// Checks the fields of one mapping against a field table, noting every
// failure at "<prefix><field>" in table order. Each present value that passed
// its type and bound is handed to `store`.
template <std::size_t N, typename Store>
void read_fields(const base::Json& data, const PolicyConfigField (&fields)[N], const std::string& prefix,
                 std::vector<Failure>& failures, Store&& store) {
  using Kind = PolicyConfigField::Kind;
  // The loop follows the table and not the input, so keys that the table does not list are ignored
  // without a failure. A `continue` inside the switch moves on to the next field and skips
  // `store`.
  for (const PolicyConfigField& f : fields) {
    auto fail = [&](std::string message) { failures.push_back({prefix + std::string(f.name), std::move(message)}); };
    const auto it = data.find(std::string(f.name));
    // A missing optional field leaves the record's default in place, since `store` is not called.
    // A field that is present but null does not count as missing: it fails its type check below.
    if (it == data.end()) {
      if (f.required) fail("Field required");
      continue;
    }
    const base::Json& v = *it;
    switch (f.kind) {
      case Kind::text:
        if (!v.is_string()) {
          fail("Input should be a valid string");
          continue;
        }
        break;
      case Kind::whole: {
        // Both signed and unsigned JSON integers pass. A number written as 3.0 is a float and is
        // refused, and so is a boolean.
        if (!v.is_number_integer()) {
          fail("Input should be a valid integer");
          continue;
        }
        constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
        // This has to come before the signed read below. 9223372036854775808 would turn into a
        // negative number there and be reported as too small instead of too large.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(kMax)) {
          fail("Input should be less than or equal to " + std::to_string(kMax));
          continue;
        }
        if (v.get<std::int64_t>() < f.minimum) {
          fail("Input should be greater than or equal to " + std::to_string(f.minimum));
          continue;
        }
        break;
      }
      case Kind::flag:
        if (!v.is_boolean()) {
          fail("Input should be a valid boolean");
          continue;
        }
        break;
      case Kind::mapping:
        if (!v.is_object()) {
          fail("Input should be a valid dictionary");
          continue;
        }
        break;
      case Kind::list:
        if (!v.is_array()) {
          fail("Input should be a valid list");
          continue;
        }
        break;
    }
    // `store` may refuse a value of the right type, such as an unknown key type. Its message is
    // then recorded at this field, and the remaining fields are still checked.
    try {
      store(f.name, v);
    } catch (const base::ValueError& e) {
      fail(e.what());
    }
  }
}

// "", "policies.3." -> "", "policies.3".
std::string location_of(const std::string& prefix) {
  return prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1);
}

// Failures are added to the caller's list and the entry is returned even when incomplete, so a
// caller must look at the list before it uses the result.
PolicyConfigEntry read_config_entry(const base::Json& data, const std::string& prefix, std::vector<Failure>& failures) {
  PolicyConfigEntry e;
  if (!data.is_object()) {
    failures.push_back({location_of(prefix), "Input should be a valid dictionary"});
    return e;
  }
  // Names are matched one by one: a field added to the table without a branch here would be
  // checked and then dropped. key_type and the two actions are stored in the lower-case form their
  // validators return.
  read_fields(data, POLICY_CONFIG_ENTRY_FIELDS, prefix, failures, [&e](std::string_view name, const base::Json& v) {
    if (name == "policy_id") e.policy_id = v.get<std::string>();
    else if (name == "name") e.name = v.get<std::string>();
    else if (name == "key_type") e.key_type = PolicyConfigEntry::validate_key_type(v.get_ref<const std::string&>());
    else if (name == "rotation_interval_days") e.rotation_interval_days = v.get<std::int64_t>();
    else if (name == "description") e.description = v.get<std::string>();
    else if (name == "warning_threshold_days") e.warning_threshold_days = v.get<std::int64_t>();
    else if (name == "grace_period_days") e.grace_period_days = v.get<std::int64_t>();
    else if (name == "action_on_overdue") e.action_on_overdue = PolicyConfigEntry::validate_action(v.get_ref<const std::string&>());
    else if (name == "action_on_expired") e.action_on_expired = PolicyConfigEntry::validate_action(v.get_ref<const std::string&>());
    else if (name == "enabled") e.enabled = v.get<bool>();
    else if (name == "metadata") e.metadata = v;
  });
  return e;
}

// Compares without regard to case and returns the lower-case form. The loop runs to the end even
// after a match because it also builds the list of accepted values for the error, in the form
// {'a', 'b'}. That error quotes the value as it was given.
template <typename E, std::size_t N>
std::string checked_member_value(std::string_view value, const std::array<E, N>& members, const char* what) {
  const std::string lowered = base::py_lower(value);
  std::string accepted = "{";
  bool found = false;
  for (std::size_t i = 0; i < N; ++i) {
    const char* text = to_string(members[i]);
    if (lowered == text) found = true;
    if (i > 0) accepted += ", ";
    accepted.append("'").append(text).append("'");
  }
  accepted += "}";
  if (!found)
    throw base::ValueError(std::string("Invalid ") + what + ": " + std::string(value) + ". Must be one of: " +
                           accepted);
  return lowered;
}

// --- outside input --------------------------------------------------------------------------

[[noreturn]] void refuse_depth(const fs::path& path) {
  throw base::ValueError("Policy configuration file nests deeper than " + std::to_string(MAX_POLICY_FILE_DEPTH) +
                         " levels: " + path.string());
}

// Whether `v` nests more than MAX_POLICY_FILE_DEPTH containers deep.
bool too_deep(const base::Json& v, int depth) {
  // `depth` is the number of containers around `v`, so the root is checked with 0. With a limit of
  // N, N nested arrays pass and one more is refused, even if it is empty. Scalars add no level.
  // Stopping at the limit also bounds this function's own recursion.
  if (!v.is_structured()) return false;
  if (depth >= MAX_POLICY_FILE_DEPTH) return true;
  for (const auto& item : v)
    if (too_deep(item, depth + 1)) return true;
  return false;
}

std::string read_policy_text(const fs::path& path) {
  // Tested separately so that a missing file gives a FileError with ENOENT, while a file that
  // exists but has the wrong kind, size or encoding gives a ValueError.
  if (!fs::exists(path))
    throw platform::FileError("Policy configuration file not found: " + path.string(), ENOENT);
  std::string text;
  try {
    text = platform::read_regular_file(path, MAX_POLICY_FILE_BYTES);
  } catch (const platform::NotRegularFileError&) {
    throw base::ValueError("Policy configuration file is not a regular file: " + path.string());
  } catch (const platform::FileTooLargeError&) {
    throw base::ValueError("Policy configuration file is larger than " + std::to_string(MAX_POLICY_FILE_BYTES) +
                           " bytes: " + path.string());
  }
  // Checked here, before either parser runs, so YAML and JSON files are refused with the same
  // message.
  if (!base::is_valid_utf8(text))
    throw base::ValueError("Policy configuration file is not valid UTF-8 text: " + path.string());
  return text;
}

// Gives any validation failure one exception type and one prefix. The combined text survives, but
// the structured list of failures does not.
PolicyConfigFile config_from(const base::Json& data) {
  try {
    return PolicyConfigFile::from_data(data);
  } catch (const std::exception& e) {
    throw base::ValueError(std::string("Invalid policy configuration: ") + e.what());
  }
}

// --- YAML 1.1 scalars -------------------------------------------------------------------------

const base::Regex& yaml_int_pattern() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const base::Regex& re = *new base::Regex(
      R"(^(?:[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)$)");
  return re;
}

const base::Regex& yaml_float_pattern() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const base::Regex& re = *new base::Regex(
      R"(^(?:[-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?|\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))$)");
  return re;
}

// Matches exact spellings: "Yes" is true, while "yEs", "y" and "n" give nullopt and stay text. An
// empty result means "not a boolean", which is different from false.
std::optional<bool> yaml_bool(std::string_view s) {
  static constexpr std::array<std::string_view, 9> kTrue = {"yes", "Yes", "YES", "true", "True",
                                                            "TRUE", "on", "On", "ON"};
  static constexpr std::array<std::string_view, 9> kFalse = {"no", "No", "NO", "false", "False",
                                                             "FALSE", "off", "Off", "OFF"};
  for (auto t : kTrue)
    if (s == t) return true;
  for (auto f : kFalse)
    if (s == f) return false;
  return std::nullopt;
}

bool yaml_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// An integer text (already matched): sign, then 0b / 0x / 0 (octal) / base 60 / decimal.
base::Json yaml_int_value(std::string s) {
  // Underscores are mere digit separators here: 1_000 reads as 1000.
  std::erase(s, '_');
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  long double exact = 0;  // for values past 64 bits
  // `acc` holds the exact integer while `exact` follows its size as a floating value. In `digits`,
  // `acc` stops growing once another step could overflow it. By then it is far above 64 bits, so
  // the range tests at the end still reject it and `exact` supplies the result.
  unsigned __int128 acc = 0;
  auto digits = [&](std::string_view d, unsigned base) {
    for (char c : d) {
      // Setting bit 0x20 turns an upper-case ASCII letter into lower case, so 'F' and 'f' both
      // give 15.
      const unsigned v = (c >= '0' && c <= '9') ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
      exact = exact * base + v;
      if (acc <= (~static_cast<unsigned __int128>(0)) / 64) acc = acc * base + v;
    }
  };
  if (s == "0") {
  } else if (s.rfind("0b", 0) == 0) {
    digits(std::string_view(s).substr(2), 2);
  } else if (s.rfind("0x", 0) == 0) {
    digits(std::string_view(s).substr(2), 16);
  } else if (s.find(':') != std::string::npos) {
    // Base 60: each part is added after the total so far is multiplied by 60, so "1:30" gives 1 *
    // 60 + 30 = 90. The last part ends at the end of the string, which pushes `at` past the size
    // and stops the loop.
    std::size_t at = 0;
    while (at <= s.size()) {
      const std::size_t colon = std::min(s.find(':', at), s.size());
      unsigned __int128 part = 0;
      for (std::size_t i = at; i < colon; ++i) part = part * 10 + unsigned(s[i] - '0');
      exact = exact * 60 + static_cast<long double>(part);
      acc = acc * 60 + part;
      at = colon + 1;
    }
  } else if (s[0] == '0') {
    // A leading zero means octal, so "010" is 8. "08" does not match the integer pattern, never
    // gets here and stays text.
    digits(std::string_view(s).substr(1), 8);
  } else {
    digits(s, 10);
  }
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  // The narrowest fitting kind is chosen: signed, then unsigned, then double. 9223372036854775808
  // becomes unsigned, and 18446744073709551616 becomes a double. For a whole-number field,
  // read_fields then reports the first as too large and the second as not an integer.
  if (acc <= kMax && exact < 9.3e18L) return negative ? -static_cast<std::int64_t>(acc) : static_cast<std::int64_t>(acc);
  if (!negative && acc <= std::numeric_limits<std::uint64_t>::max() && exact < 1.9e19L)
    return static_cast<std::uint64_t>(acc);
  return static_cast<double>(negative ? -exact : exact);
}

base::Json yaml_float_value(std::string s) {
  std::erase(s, '_');
  const std::string lowered = base::ascii_lower(s);
  if (lowered == ".nan") return std::numeric_limits<double>::quiet_NaN();
  bool negative = false;
  std::string_view body = lowered;
  // std::from_chars accepts no leading '+', so the sign is taken off by hand. Applying it at the
  // end also makes it cover a whole base 60 value: "-1:30.5" is -90.5.
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf") return negative ? -HUGE_VAL : HUGE_VAL;
  double value = 0;
  if (body.find(':') != std::string_view::npos) {
    std::size_t at = 0;
    // Same base 60 rule as for integers, but the last part may have a fraction: "1:30.5" gives 1 *
    // 60 + 30.5 = 90.5.
    while (true) {
      const std::size_t colon = body.find(':', at);
      const std::string_view part = body.substr(at, colon == std::string_view::npos ? body.npos : colon - at);
      double p = 0;
      std::from_chars(part.data(), part.data() + part.size(), p);
      value = value * 60 + p;
      if (colon == std::string_view::npos) break;
      at = colon + 1;
    }
  } else {
    std::string text(body);
    if (!text.empty() && text.back() == '.') text += '0';
    if (!text.empty() && text.front() == '.') text.insert(0, "0");
    std::from_chars(text.data(), text.data() + text.size(), value);
  }
  return negative ? -value : value;
}

// What a plain scalar means under YAML 1.1.
base::Json yaml_plain_value(const std::string& s) {
  // Tried in order, with text as the fallback. The float pattern wants a dot and a signed
  // exponent, so "1.0e+5" is a number while "1e5" and "1.0e5" stay text. emit_yaml calls this
  // function to decide what to quote, so a change here affects writing as well as reading.
  if (yaml_null(s)) return nullptr;
  if (auto b = yaml_bool(s)) return *b;
  if (yaml_int_pattern().fullmatch(s)) return yaml_int_value(s);
  if (yaml_float_pattern().fullmatch(s)) return yaml_float_value(s);
  return s;
}

constexpr std::string_view kYamlTagPrefix = "tag:yaml.org,2002:";

base::Json yaml_scalar_value(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  // yaml-cpp gives plain scalars the tag "?" and quoted ones "!". That is why 123 becomes a number
  // and "123" in quotes stays text.
  if (tag == "?" || tag.empty()) return yaml_plain_value(text);
  if (tag == "!" || tag == std::string(kYamlTagPrefix) + "str") return text;
  if (tag.rfind(kYamlTagPrefix, 0) == 0) {
    const std::string kind = tag.substr(kYamlTagPrefix.size());
    const base::Json value = yaml_plain_value(text);
    // An explicit tag must agree with what the text means by itself: !!int on "yes" is refused.
    // The one conversion is !!float, which also accepts an integer, so !!float 3 becomes 3.0.
    if ((kind == "null" && value.is_null()) || (kind == "bool" && value.is_boolean()) ||
        (kind == "int" && value.is_number_integer()) || (kind == "float" && value.is_number()))
      return kind == "float" ? base::Json(value.get<double>()) : value;
  }
  // Marks count lines from zero, hence the + 1.
  throw base::ValueError("could not determine a constructor for the tag " + base::py_repr(tag) + " at line " +
                         std::to_string(node.Mark().line + 1));
}

// One instance is passed by reference through the whole walk of a document, so the budgets cover
// the file as a whole and not each branch. The path is kept by reference for the messages and must
// outlive this object.
struct YamlReadLimits {
  const fs::path& path;
  // Values and text bytes left to build: aliases can make a small file
  // expand enormously, by count (nested alias lists) or by size (one long
  // anchored text named many times).
  std::size_t values = MAX_POLICY_FILE_VALUES;
  std::size_t bytes = MAX_POLICY_FILE_EXPANDED_BYTES;

  void take_value() {
    if (values == 0)
      throw base::ValueError("Policy configuration file expands to more than " +
                             std::to_string(MAX_POLICY_FILE_VALUES) + " values: " + path.string());
    --values;
  }
  void take_bytes(std::size_t n) {
    // Compared before subtracting, because the unsigned budget would otherwise wrap around to a
    // huge value.
    if (n > bytes)
      throw base::ValueError("Policy configuration file expands to more than " +
                             std::to_string(MAX_POLICY_FILE_EXPANDED_BYTES) + " bytes: " + path.string());
    bytes -= n;
  }
};

base::Json yaml_to_json(const YAML::Node& node, int depth, YamlReadLimits& limits) {
  // Charged on each visit, before anything is built. An alias is walked as if its content were
  // written out again, so naming one anchor ten times costs ten times its values and bytes.
  limits.take_value();
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar:
      limits.take_bytes(node.Scalar().size());
      return yaml_scalar_value(node);
    case YAML::NodeType::Sequence: {
      // The same bound as in too_deep: the root container has depth 0, so both formats allow the
      // same number of levels. Checking before the loop also limits the recursion.
      if (depth >= MAX_POLICY_FILE_DEPTH) refuse_depth(limits.path);
      base::Json out = base::Json::array();
      for (const auto& item : node) out.push_back(yaml_to_json(item, depth + 1, limits));
      return out;
    }
    case YAML::NodeType::Map: {
      if (depth >= MAX_POLICY_FILE_DEPTH) refuse_depth(limits.path);
      base::Json out = base::Json::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar() && !kv.first.IsNull())
          throw base::ValueError("Policy configuration file has a mapping key that is not a scalar, at line " +
                                 std::to_string(kv.first.Mark().line + 1));
        // Keys keep their written text and are not interpreted as scalars: a key `yes` stays "yes"
        // and a key `1` becomes "1". A null key has no text of its own and is stored as "null".
        const std::string key = kv.first.IsNull() ? std::string("null") : kv.first.Scalar();
        limits.take_bytes(key.size());
        // Assignment means that a later entry with the same key replaces the earlier one.
        out[key] = yaml_to_json(kv.second, depth + 1, limits);
      }
      return out;
    }
  }
  return nullptr;
}

// --- YAML output ------------------------------------------------------------------------------

// Float text that reads back as a float under YAML 1.1 ("1.0", "1.0e-05", ".inf").
std::string yaml_float_text(double x) {
  if (std::isnan(x)) return ".nan";
  if (std::isinf(x)) return x > 0 ? ".inf" : "-.inf";
  std::string text = base::float_repr(x);
  // The YAML float pattern needs a dot. Without the inserted ".0", a value such as 1e-05 would be
  // read back as text.
  if (text.find('.') == std::string::npos) {
    const std::size_t e = text.find('e');
    if (e != std::string::npos) text.insert(e, ".0");
  }
  return text;
}

void emit_yaml(YAML::Emitter& out, const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::object:
      // Block style has no way to write an empty collection, so an empty mapping is written in
      // flow style as {}.
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      out << YAML::Block << YAML::BeginMap;
      for (auto it = v.begin(); it != v.end(); ++it) {
        out << YAML::Key;
        // Keys go through the string case below, so a key such as "true" or "12" is quoted like
        // any other text.
        emit_yaml(out, base::Json(it.key()));
        out << YAML::Value;
        emit_yaml(out, it.value());
      }
      out << YAML::EndMap;
      return;
    case base::Json::value_t::array:
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      out << YAML::Block << YAML::BeginSeq;
      for (const auto& item : v) emit_yaml(out, item);
      out << YAML::EndSeq;
      return;
    case base::Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // Text that a plain scalar would turn into another kind is quoted.
      if (!yaml_plain_value(s).is_string()) out << YAML::DoubleQuoted;
      out << s;
      return;
    }
    case base::Json::value_t::boolean:
      out << (v.get<bool>() ? "true" : "false");
      return;
    case base::Json::value_t::number_integer:
      out << v.get<std::int64_t>();
      return;
    case base::Json::value_t::number_unsigned:
      out << v.get<std::uint64_t>();
      return;
    case base::Json::value_t::number_float:
      out << yaml_float_text(v.get<double>());
      return;
    default:
      out << YAML::Null;
      return;
  }
}

// --- writing ----------------------------------------------------------------------------------

base::Json policy_file_data(const PolicyEnforcer& enforcer, bool replace_defaults) {
  // These keys have to match the names read_config_entry looks for, or a saved file would not load
  // with the same values. The enum texts come from to_string, which is also what the validators
  // compare against. Both save functions use this one tree.
  base::Json entries = base::Json::array();
  for (const auto& p : enforcer.list_policies()) {
    base::Json e = base::Json::object();
    e["policy_id"] = p->policy_id;
    e["name"] = p->name;
    e["key_type"] = to_string(p->key_type);
    e["rotation_interval_days"] = p->rotation_interval_days;
    e["description"] = p->description;
    e["warning_threshold_days"] = p->warning_threshold_days;
    e["grace_period_days"] = p->grace_period_days;
    e["action_on_overdue"] = to_string(p->action_on_overdue);
    e["action_on_expired"] = to_string(p->action_on_expired);
    e["enabled"] = p->enabled;
    e["metadata"] = p->metadata;
    entries.push_back(std::move(e));
  }
  base::Json data = base::Json::object();
  data["policies"] = std::move(entries);
  data["replace_defaults"] = replace_defaults;
  return data;
}

void write_policy_text(const fs::path& path, std::string_view text) {
  // A bare file name such as "policies.yaml" has an empty parent path, and there is then no folder
  // to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  platform::write_file_atomic(path, text);
}

std::mutex& home_provider_mutex() {
  static std::mutex mu;
  return mu;
}

// Read or replace the returned object only while holding home_provider_mutex(), as both callers
// do.
PolicyHomeProvider& home_provider() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static PolicyHomeProvider& provider = *new PolicyHomeProvider;
  return provider;
}

}  // namespace

// --- records ----------------------------------------------------------------------------------

PolicyConfigValidationError::PolicyConfigValidationError(const std::string& record, std::vector<Failure> failures)
    : base::ValueError([&] {
        // The text starts with the count, followed by one line per failure, such as
        // "policies.0.enabled: Input should be a valid boolean". It reads `failures` before the
        // member initializer moves the list away, which holds because the base class is built
        // first.
        std::string text = std::to_string(failures.size()) +
                           (failures.size() == 1 ? " validation error for " : " validation errors for ") + record;
        for (const auto& f : failures) text += "\n" + (f.location.empty() ? f.message : f.location + ": " + f.message);
        return text;
      }()),
      failures_(std::move(failures)) {}

std::string PolicyConfigEntry::validate_key_type(std::string_view value) {
  // The accepted values are listed by hand, so a new KeyType member is refused in policy files
  // until it is added here. The action list below works the same way.
  static constexpr std::array<KeyType, 6> kTypes = {KeyType::SIGNING, KeyType::KEM, KeyType::BIOS,
                                                    KeyType::DEK,     KeyType::KEK, KeyType::ALL};
  return checked_member_value(value, kTypes, "key_type");
}

std::string PolicyConfigEntry::validate_action(std::string_view value) {
  static constexpr std::array<PolicyAction, 3> kActionValues = {PolicyAction::WARN, PolicyAction::BLOCK,
                                                                PolicyAction::AUTO_ROTATE};
  return checked_member_value(value, kActionValues, "action");
}

PolicyConfigEntry PolicyConfigEntry::from_data(const base::Json& data) {
  // Failures are gathered first and thrown together, so one attempt shows all the problems found
  // in the entry.
  std::vector<Failure> failures;
  PolicyConfigEntry e = read_config_entry(data, "", failures);
  if (!failures.empty()) throw PolicyConfigValidationError("PolicyConfigEntry", std::move(failures));
  return e;
}

// The entry holds its key type and actions as text; they become enum values here. The caller
// supplies the clock, and apply_config_to_enforcer passes the enforcer's own so that both use the
// same time source.
RotationPolicy PolicyConfigEntry::to_rotation_policy(const base::Clock& clock) const {
  RotationPolicy p;
  p.policy_id = policy_id;
  p.name = name;
  p.key_type = parse_key_type(key_type);
  p.rotation_interval_days = rotation_interval_days;
  p.description = description;
  p.warning_threshold_days = warning_threshold_days;
  p.grace_period_days = grace_period_days;
  p.action_on_overdue = parse_policy_action(action_on_overdue);
  p.action_on_expired = parse_policy_action(action_on_expired);
  p.enabled = enabled;
  p.metadata = metadata;
  return RotationPolicy::create(std::move(p), std::nullopt, clock);
}

PolicyConfigFile PolicyConfigFile::from_data(const base::Json& data) {
  std::vector<Failure> failures;
  PolicyConfigFile file;
  if (!data.is_object()) {
    failures.push_back({"", "Input should be a valid dictionary"});
  } else {
    read_fields(data, POLICY_CONFIG_FILE_FIELDS, "", failures, [&](std::string_view name, const base::Json& v) {
      if (name == "policies") {
        // Entries add to the same failure list under a prefix with their zero-based index. A bad
        // field in the third entry appears as "policies.2.<field>", and an entry that is not a
        // mapping appears as "policies.2".
        for (std::size_t i = 0; i < v.size(); ++i)
          file.policies.push_back(read_config_entry(v[i], "policies." + std::to_string(i) + ".", failures));
      } else if (name == "replace_defaults") {
        file.replace_defaults = v.get<bool>();
      }
    });
  }
  if (!failures.empty()) throw PolicyConfigValidationError("PolicyConfigFile", std::move(failures));
  return file;
}

// --- the default policy file -------------------------------------------------------------------

void set_policy_home_provider(PolicyHomeProvider provider) {
  std::lock_guard<std::mutex> lock(home_provider_mutex());
  home_provider() = std::move(provider);
}

fs::path default_policy_config_path() {
  PolicyHomeProvider provider;
  {
    // The provider is copied under the lock and called after its release. A provider that itself
    // calls set_policy_home_provider would otherwise deadlock on this non-recursive mutex.
    std::lock_guard<std::mutex> lock(home_provider_mutex());
    provider = home_provider();
  }
  if (!provider)
    throw base::RuntimeError(
        "No home folder provider is registered, so the default policy file cannot be located; pass a path");
  return provider() / "policies.yaml";
}

// --- reading ---------------------------------------------------------------------------------

PolicyConfigFile load_policies_from_yaml(const fs::path& path) {
  const std::string text = read_policy_text(path);
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(text);
  } catch (const YAML::Exception& e) {
    throw base::ValueError(e.what());
  }
  if (documents.size() > 1) throw base::ValueError("expected a single document in the stream: " + path.string());
  // A stream without documents is a valid, empty configuration and not an error. The null test
  // further down treats a document that holds just a null the same way.
  if (documents.empty()) return {};
  YamlReadLimits limits{path};
  base::Json data;
  // yaml-cpp can also throw while nodes are being read, so the walk needs the same translation to
  // ValueError as the parse.
  try {
    data = yaml_to_json(documents.front(), 0, limits);
  } catch (const YAML::Exception& e) {
    throw base::ValueError(e.what());
  }
  if (data.is_null()) return {};
  return config_from(data);
}

PolicyConfigFile load_policies_from_json(const fs::path& path) {
  const base::Json data = base::loads(read_policy_text(path));
  // The depth is measured on the parsed tree, whereas the YAML path checks it while building. A
  // JSON file that holds just null is not taken as empty: validation refuses it because it is not
  // a mapping.
  if (too_deep(data, 0)) refuse_depth(path);
  return config_from(data);
}

PolicyConfigFile load_policies_from_file(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  // The suffix starts at the last dot, so "a.b.YML" gives ".yml". A name whose single dot comes
  // first, such as ".yaml", has no suffix and is refused as unsupported.
  const std::string suffix = (dot == std::string::npos || dot == 0) ? std::string() : base::py_lower(name.substr(dot));
  if (suffix == ".yaml" || suffix == ".yml") return load_policies_from_yaml(path);
  if (suffix == ".json") return load_policies_from_json(path);
  throw base::ValueError("Unsupported file format: " + suffix + ". Use .yaml, .yml, or .json");
}

// --- applying --------------------------------------------------------------------------------

ApplyCounts apply_config_to_enforcer(PolicyEnforcer& enforcer, const PolicyConfigFile& config) {
  // Every policy is built (and checked) before anything changes.
  std::vector<RotationPolicy> policies;
  policies.reserve(config.policies.size());
  for (const auto& entry : config.policies) policies.push_back(entry.to_rotation_policy(enforcer.clock()));
  // Removal waits until the whole list has been built, so an entry that cannot be converted leaves
  // the current policies in place.
  if (config.replace_defaults)
    for (const auto& id : enforcer.policy_ids()) enforcer.remove_policy(id);
  ApplyCounts counts;
  for (auto& policy : policies) {
    // Must be asked before the add: afterwards the id would be found in any case, and the policy
    // has been moved from. If a file names a new id twice, the first counts as added and the
    // second as updated.
    const bool existing = enforcer.get_policy(policy.policy_id) != nullptr;
    enforcer.add_policy(std::move(policy));
    ++(existing ? counts.updated : counts.added);
  }
  return counts;
}

LoadApplyResult load_and_apply_policies(PolicyEnforcer& enforcer, const std::optional<fs::path>& path) {
  // This stands outside the try block, so a missing home folder provider reaches the caller as an
  // exception and not as a message.
  const fs::path file = path ? *path : default_policy_config_path();
  // A missing file is a normal outcome with zero counts. An empty file and a failed load also give
  // zeros, so the message is what tells the three apart.
  if (!fs::exists(file)) return {0, 0, "No configuration file found at " + file.string()};
  try {
    const PolicyConfigFile config = load_policies_from_file(file);
    const ApplyCounts counts = apply_config_to_enforcer(enforcer, config);
    return {counts.added, counts.updated,
            "Loaded " + std::to_string(counts.added + counts.updated) + " policies from " + file.string()};
  } catch (const std::exception& e) {
    return {0, 0, std::string("Error loading policies: ") + e.what()};
  }
}

// --- writing ---------------------------------------------------------------------------------

void save_policies_to_yaml(const PolicyEnforcer& enforcer, const fs::path& path, bool replace_defaults) {
  YAML::Emitter out;
  out.SetIndent(2);
  emit_yaml(out, policy_file_data(enforcer, replace_defaults));
  // The emitter records errors in its state, so it has to be asked. Asking before the write means
  // that a failed document does not touch an existing file.
  if (!out.good()) throw base::ValueError("Policy file could not be written as YAML: " + out.GetLastError());
  std::string text = out.c_str();
  // The emitter does not end the document with a newline, so one is added for a complete last
  // line.
  text.push_back('\n');
  write_policy_text(path, text);
}

void save_policies_to_json(const PolicyEnforcer& enforcer, const fs::path& path, bool replace_defaults) {
  base::JsonStyle style;
  style.indent = 2;
  // The text is complete before write_policy_text starts, so an error while building it leaves the
  // file on disk as it was.
  write_policy_text(path, base::dumps(policy_file_data(enforcer, replace_defaults), style));
}

}  // namespace orvel::security::crypto::rotation
