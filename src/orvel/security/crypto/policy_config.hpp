#pragma once
// Rotation policy files: an operator's policies in YAML or JSON, validated
// into entries, merged into an enforcer's policies or replacing them, and
// written back.
//
// File layout (YAML or JSON, UTF-8):
//   policies:            list of entries (optional)
//     - policy_id, name, key_type, rotation_interval_days   (required)
//       description, warning_threshold_days, grace_period_days,
//       action_on_overdue, action_on_expired, enabled, metadata (optional)
//   replace_defaults:    true replaces every held policy; false merges
//
// YAML is read with YAML 1.1 typing of plain scalars (yes/no/on/off are
// truth values, `~` is null, 1_000 is a number); quoted scalars stay text.
// Values are never converted to a field's type: "90" is no whole number.
// A file that is not a regular file, exceeds MAX_POLICY_FILE_BYTES, nests
// deeper than MAX_POLICY_FILE_DEPTH levels or (YAML) expands through aliases
// to more than MAX_POLICY_FILE_VALUES values or MAX_POLICY_FILE_EXPANDED_BYTES
// bytes of text is refused with base::ValueError.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/security/crypto/rotation_policy.hpp"

namespace orvel::security::crypto::rotation {

inline constexpr std::size_t MAX_POLICY_FILE_BYTES = std::size_t{1} << 20;
inline constexpr int MAX_POLICY_FILE_DEPTH = 64;
// Values, and bytes of keys and scalars, a YAML file may expand to (aliases
// repeat what they name, so a small file can name a huge document).
inline constexpr std::size_t MAX_POLICY_FILE_VALUES = std::size_t{1} << 18;
inline constexpr std::size_t MAX_POLICY_FILE_EXPANDED_BYTES = std::size_t{16} << 20;

// One field of a policy file record: what the reader checks it against and
// what it means. The tables below list the fields in declaration order, the
// order in which they are checked and their failures reported.
struct PolicyConfigField {
  enum class Kind { text, whole, flag, mapping, list };
  std::string_view name;
  Kind kind;
  bool required;
  // Least value of a whole number.
  std::int64_t minimum;
  // The default as written in a policy file ("" when required).
  std::string_view default_text;
  std::string_view description;
};

inline constexpr PolicyConfigField POLICY_CONFIG_ENTRY_FIELDS[] = {
    {"policy_id", PolicyConfigField::Kind::text, true, 0, "", "Unique identifier for the policy"},
    {"name", PolicyConfigField::Kind::text, true, 0, "", "Human-readable policy name"},
    {"key_type", PolicyConfigField::Kind::text, true, 0, "", "Key type: signing, kem, bios, all"},
    {"rotation_interval_days", PolicyConfigField::Kind::whole, true, 1, "", "Days between rotations"},
    {"description", PolicyConfigField::Kind::text, false, 0, "\"\"", "Policy description"},
    {"warning_threshold_days", PolicyConfigField::Kind::whole, false, 0, "14", "Warning threshold"},
    {"grace_period_days", PolicyConfigField::Kind::whole, false, 0, "7", "Grace period"},
    {"action_on_overdue", PolicyConfigField::Kind::text, false, 0, "warn", "Action when overdue"},
    {"action_on_expired", PolicyConfigField::Kind::text, false, 0, "block", "Action when expired"},
    {"enabled", PolicyConfigField::Kind::flag, false, 0, "true", "Whether policy is active"},
    {"metadata", PolicyConfigField::Kind::mapping, false, 0, "{}", "Additional metadata"},
};

inline constexpr PolicyConfigField POLICY_CONFIG_FILE_FIELDS[] = {
    {"policies", PolicyConfigField::Kind::list, false, 0, "[]", "List of rotation policies"},
    {"replace_defaults", PolicyConfigField::Kind::flag, false, 0, "false",
     "If True, replace default policies. If False, merge with defaults."},
};

// Every failure of a record built from outside data, each at its location
// ("policies.3.key_type"). The message reads "<n> validation errors for
// <record>" followed by one line "<location>: <message>" per failure.
class PolicyConfigValidationError : public base::ValueError {
 public:
  struct Failure {
    std::string location;
    std::string message;
  };
  PolicyConfigValidationError(const std::string& record, std::vector<Failure> failures);
  const std::vector<Failure>& failures() const { return failures_; }

 private:
  std::vector<Failure> failures_;
};

// One policy as written in a policy file. key_type and the actions are held
// as lower-case text.
struct PolicyConfigEntry {
  std::string policy_id;
  std::string name;
  std::string key_type;
  std::int64_t rotation_interval_days = 1;
  std::string description = {};
  std::int64_t warning_threshold_days = DEFAULT_WARNING_THRESHOLD;
  std::int64_t grace_period_days = DEFAULT_GRACE_PERIOD;
  std::string action_on_overdue = "warn";
  std::string action_on_expired = "block";
  bool enabled = true;
  base::Json metadata = base::Json::object();

  // Validates every field (unknown keys are ignored) and reports all
  // failures at once: PolicyConfigValidationError.
  static PolicyConfigEntry from_data(const base::Json& data);
  // The value lower-cased when it is a KeyType value ("signing", "kem",
  // "bios", "dek", "kek", "all"); base::ValueError "Invalid key_type: <value>.
  // Must be one of: {'signing', ...}" otherwise.
  static std::string validate_key_type(std::string_view value);
  // The same for PolicyAction values ("Invalid action: ...").
  static std::string validate_action(std::string_view value);
  // A new policy created now; the policy record's checks apply
  // ("warning_threshold_days must be less than rotation_interval_days").
  RotationPolicy to_rotation_policy(const base::Clock& clock = base::system_clock()) const;
};

// A whole policy file.
struct PolicyConfigFile {
  std::vector<PolicyConfigEntry> policies;
  bool replace_defaults = false;

  // PolicyConfigValidationError listing every failure ("policies.<i>.<field>").
  static PolicyConfigFile from_data(const base::Json& data);
};

// --- the default policy file ---

// Gives the home folder of the product that keeps the default policy file.
using PolicyHomeProvider = std::function<std::filesystem::path()>;
// Registers the host's home provider (an empty one removes it).
void set_policy_home_provider(PolicyHomeProvider provider);
// "policies.yaml" in the provider's home, asked anew at each call.
// base::RuntimeError when no provider is registered; the provider's own
// errors pass unchanged.
std::filesystem::path default_policy_config_path();

// --- reading ---

// platform::FileError "Policy configuration file not found: <path>" when
// nothing is there; base::ValueError for a syntax error, a refused file, and
// "Invalid policy configuration: <validation text>". An empty YAML document
// (empty, comments only, null) is an empty configuration.
PolicyConfigFile load_policies_from_yaml(const std::filesystem::path& path);
PolicyConfigFile load_policies_from_json(const std::filesystem::path& path);
// By the name's suffix, case-insensitive: .yaml/.yml or .json; anything else
// is base::ValueError "Unsupported file format: <suffix>. Use .yaml, .yml,
// or .json", before the file is looked at.
PolicyConfigFile load_policies_from_file(const std::filesystem::path& path);

// --- applying ---

struct ApplyCounts {
  std::int64_t added = 0;
  std::int64_t updated = 0;
  friend bool operator==(const ApplyCounts&, const ApplyCounts&) = default;
};
// Builds every entry's policy first; any failure leaves the enforcer as it
// was (no event either). Then, with replace_defaults, removes every held
// policy, and adds the entries in file order: an entry whose id is held (or
// was added by an earlier entry) counts as updated.
ApplyCounts apply_config_to_enforcer(PolicyEnforcer& enforcer, const PolicyConfigFile& config);

struct LoadApplyResult {
  std::int64_t added = 0;
  std::int64_t updated = 0;
  std::string message;
};
// Loads and applies `path` (the default policy file without one): "Loaded
// <n> policies from <path>", "No configuration file found at <path>", or
// 0, 0 and "Error loading policies: <error>" for any failure of loading or
// applying. Failing to find the default path passes unchanged.
LoadApplyResult load_and_apply_policies(PolicyEnforcer& enforcer,
                                        const std::optional<std::filesystem::path>& path = std::nullopt);

// --- writing ---

// Every policy of the enforcer (disabled ones too) with replace_defaults,
// written atomically; missing folders are created.
void save_policies_to_yaml(const PolicyEnforcer& enforcer, const std::filesystem::path& path,
                           bool replace_defaults = false);
void save_policies_to_json(const PolicyEnforcer& enforcer, const std::filesystem::path& path,
                           bool replace_defaults = false);

}  // namespace orvel::security::crypto::rotation
