#pragma once
// The typed, weighted edge between two memory nodes: its relationship (one of
// twelve types), its weight record (fast `current`, slow `structural`, learned
// `meta`, blended per context into the `effective` weight), its activation
// record with an adaptive decay rate, and its cluster placement.
//
// A store holds millions of edges, so the record is kept small: the three
// rarely-set optional texts are a single pointer each (OptionalText), and no
// per-edge set of given field names is kept (nothing reads it).
//
// Edges are held as std::shared_ptr and changed in place under the holder's
// lock; nothing here locks.
#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/node_enums.hpp"

namespace orvel::core {

// ---------------------------------------------------------------------------
// Relationship types

// Stored as the value text ("supports"); underlying numbers order members by
// that text, like the node enumerations. `members<RelationshipType>()` walks
// them in declaration order.
enum class RelationshipType : std::uint8_t {
  SEMANTIC = 8,
  TEMPORAL = 11,
  CAUSAL = 0,
  CONTRADICTS = 4,
  SUPPORTS = 10,
  DERIVES_FROM = 5,
  SIMILAR_TO = 9,
  PART_OF = 7,
  CONTEXTUAL_LOCATION = 2,
  CONTEXTUAL_PARTICIPANT = 3,
  CONTEXTUAL_EMOTIONAL = 1,
  IS_VARIANT_OF = 6,
};

template <>
struct EnumInfo<RelationshipType> {
  static constexpr std::string_view name = "RelationshipType";
  static const std::array<EnumEntry<RelationshipType>, 12>& entries();
};
std::ostream& operator<<(std::ostream& os, RelationshipType t);

// ---------------------------------------------------------------------------
// A compact optional text: one pointer, null when absent. Reads like
// std::optional<std::string>.
class OptionalText {
 public:
  OptionalText() noexcept = default;
  OptionalText(std::nullopt_t) noexcept {}                                    // NOLINT
  OptionalText(std::string s) : p_(std::make_unique<std::string>(std::move(s))) {}  // NOLINT
  OptionalText(const char* s) : OptionalText(std::string(s)) {}              // NOLINT
  OptionalText(const std::optional<std::string>& s)                          // NOLINT
      : p_(s ? std::make_unique<std::string>(*s) : nullptr) {}
  OptionalText(const OptionalText& o) : p_(o.p_ ? std::make_unique<std::string>(*o.p_) : nullptr) {}
  OptionalText(OptionalText&&) noexcept = default;
  OptionalText& operator=(const OptionalText& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<std::string>(*o.p_) : nullptr;
    return *this;
  }
  OptionalText& operator=(OptionalText&&) noexcept = default;
  OptionalText& operator=(std::nullopt_t) noexcept {
    p_.reset();
    return *this;
  }
  OptionalText& operator=(std::string s) {
    if (p_) *p_ = std::move(s);
    else p_ = std::make_unique<std::string>(std::move(s));
    return *this;
  }
  OptionalText& operator=(const char* s) { return *this = std::string(s); }

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  const std::string& operator*() const { return *p_; }
  const std::string* operator->() const { return p_.get(); }
  // Throws std::bad_optional_access when absent.
  const std::string& value() const;
  std::string value_or(std::string_view fallback) const { return p_ ? *p_ : std::string(fallback); }
  const std::string* get() const noexcept { return p_.get(); }
  void reset() noexcept { p_.reset(); }
  std::optional<std::string> to_optional() const {
    return p_ ? std::optional<std::string>(*p_) : std::nullopt;
  }

  friend bool operator==(const OptionalText& a, const OptionalText& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }
  friend bool operator==(const OptionalText& a, std::nullopt_t) { return !a.p_; }
  friend bool operator==(const OptionalText& a, std::string_view s) { return a.p_ && *a.p_ == s; }
  friend bool operator==(const OptionalText& a, const char* s) { return a == std::string_view(s); }
  friend std::ostream& operator<<(std::ostream& os, const OptionalText& t);

 private:
  std::unique_ptr<std::string> p_;
};

// ---------------------------------------------------------------------------
// Relationship

struct RelationshipMetadata {
  OptionalText subtype;
  RelationshipType type = RelationshipType::SEMANTIC;
  bool bidirectional = true;

  RelationshipMetadata() = default;
  RelationshipMetadata(RelationshipType type_, OptionalText subtype_ = std::nullopt,  // NOLINT
                       bool bidirectional_ = true)
      : subtype(std::move(subtype_)), type(type_), bidirectional(bidirectional_) {}

  // {"type": value text, "subtype": text | null, "bidirectional": bool}
  base::Json to_dict() const;
  // Validated: `type` must be exactly a value text. Throws ValidationError.
  static RelationshipMetadata from_dict(const base::Json& d);

  friend bool operator==(const RelationshipMetadata&, const RelationshipMetadata&) = default;
};

// ---------------------------------------------------------------------------
// Weight

// Floor of decay() and decay_structural().
inline constexpr double MIN_WEIGHT_THRESHOLD = 1e-9;

// Who reads the weight: each context blends current, structural and the meta
// term with its own coefficients. Map a context name once with
// weight_context() and pass the enum on hot paths.
enum class WeightContext : std::uint8_t { RETRIEVAL, SESSION, SLEEP, DEFAULT };

// "retrieval", "session", "sleep" (exact, case-sensitive); any other name is DEFAULT.
WeightContext weight_context(std::string_view name) noexcept;

// Coefficients (current, structural, meta term) per context; each row sums to 1.
inline constexpr std::array<std::array<double, 3>, 4> CONTEXT_ALPHAS = {{
    {0.4, 0.5, 0.1},     // retrieval
    {0.7, 0.2, 0.1},     // session
    {0.1, 0.7, 0.2},     // sleep
    {0.34, 0.33, 0.33},  // default
}};

// Named construction values; absent ones take their defaults.
struct WeightFields {
  std::optional<double> current{};
  std::optional<double> initial{};
  std::optional<double> peak{};
  std::optional<double> structural{};
  std::optional<double> meta{};
};

struct WeightMetadata {
  double current = 0.5;     // fast weight, 0..1
  double initial = 0.5;     // weight at creation
  double peak = 0.5;        // highest current reached through strengthen()
  double structural = 0.5;  // slow weight: moving average of current
  double meta = 0.0;        // learned adjustment, -0.5..0.5

  // All defaults.
  WeightMetadata() = default;
  // Clamps every given weight into 0..1 and meta into -0.5..0.5 (a NaN comes
  // out as the upper bound); an absent structural starts from the clamped
  // current (0.5 when current is absent too).
  explicit WeightMetadata(const WeightFields& given);

  double effective(WeightContext context = WeightContext::DEFAULT) const noexcept {
    const auto& a = CONTEXT_ALPHAS[static_cast<std::size_t>(context)];
    const double meta_shifted = 0.0 < 0.5 + meta ? 0.5 + meta : 0.0;
    const double raw = a[0] * current + a[1] * structural + a[2] * meta_shifted;
    // clamp(raw, 0, 1): min first, then max; NaN comes out as 1.0
    const double capped = raw < 1.0 ? raw : 1.0;
    return capped > 0.0 ? capped : 0.0;
  }
  double effective(std::string_view context) const noexcept { return effective(weight_context(context)); }

  double strengthen(double amount = 0.1);
  double weaken(double amount = 0.05);
  double decay(double rate = 0.01, double min_threshold = MIN_WEIGHT_THRESHOLD);
  double decay_structural(double rate = 0.005, double min_threshold = MIN_WEIGHT_THRESHOLD);
  double update_structural_ema(double alpha = 0.95);
  double update_meta(double connection_quality, double learning_rate = 0.02);

  // {"current", "initial", "peak", "structural", "meta"}
  base::Json to_dict() const;
  // Runs the clamping normaliser on the given keys; numbers (booleans count
  // as 0 and 1) are clamped, numeric texts must already lie within bounds.
  // Throws ValidationError naming each bad field.
  static WeightMetadata from_dict(const base::Json& d);

  friend bool operator==(const WeightMetadata&, const WeightMetadata&) = default;
};

// ---------------------------------------------------------------------------
// Dynamics

struct DynamicsFields {
  std::optional<base::Timestamp> created_at{};
  std::optional<base::Timestamp> last_activated{};
  std::optional<std::int64_t> activation_count{};
  std::optional<double> decay_rate{};
  std::optional<double> adaptive_decay_rate{};
  std::optional<double> access_consistency{};
};

struct DynamicsMetadata {
  base::Timestamp created_at;
  base::Timestamp last_activated;
  std::int64_t activation_count = 1;  // >= 0
  double decay_rate = 0.01;           // 0..1, stored only
  double adaptive_decay_rate = 0.01;  // 0.001..0.5, the edge's own decay rate
  double access_consistency = 0.5;    // 0..1, smoothed regularity of use

  // A new record: created_at and last_activated are one reading of the clock.
  explicit DynamicsMetadata(const base::Clock& clock = base::system_clock());
  // Validated: out-of-range values are refused (ValidationError), not clamped.
  // With neither instant given both are one clock reading; a missing one of
  // the two is read separately.
  explicit DynamicsMetadata(const DynamicsFields& given, const base::Clock& clock = base::system_clock());

  // last_activated = now, then activation_count + 1.
  void record_activation(const base::Clock& clock = base::system_clock());
  void record_activation(base::Timestamp now);
  // Moves access_consistency and adaptive_decay_rate a tenth of the way
  // towards how regularly and recently the edge is used; returns the new rate.
  // The clock is read only when both counts are positive.
  double adapt_decay_rate(std::int64_t cycle_count, const base::Clock& clock = base::system_clock());
  // The same with "now" read once by the caller (one reading per decay cycle).
  double adapt_decay_rate(std::int64_t cycle_count, base::Timestamp now);

  // Timestamps in record form ("2025-03-04 05:06:07.089000+00:00").
  base::Json to_dict() const;
  static DynamicsMetadata from_dict(const base::Json& d, const base::Clock& clock = base::system_clock());

  friend bool operator==(const DynamicsMetadata&, const DynamicsMetadata&) = default;

 private:
  void validate() const;
  double adapt_with_regularity(double regularity);
};

// ---------------------------------------------------------------------------
// Edge

class MemoryEdge;
using MemoryEdgePtr = std::shared_ptr<MemoryEdge>;

// Named construction values for an edge; absent ones take their defaults.
struct EdgeFields {
  std::optional<std::string> id{};  // a fresh UUID when absent
  std::string source_node{};
  std::string target_node{};
  RelationshipMetadata relationship{};
  WeightMetadata weight{};
  std::optional<DynamicsMetadata> dynamics{};  // a fresh record when absent
  bool cross_cluster = false;
  OptionalText source_cluster_id{};
  OptionalText target_cluster_id{};
};

class MemoryEdge {
 public:
  std::string id;
  std::string source_node;
  std::string target_node;
  RelationshipMetadata relationship;
  WeightMetadata weight;
  DynamicsMetadata dynamics;
  OptionalText source_cluster_id;
  OptionalText target_cluster_id;
  bool cross_cluster = false;

  // A fresh edge: new id, semantic bidirectional relationship, default
  // weight, dynamics dated now.
  MemoryEdge(std::string source_node, std::string target_node,
             const base::Clock& clock = base::system_clock());
  explicit MemoryEdge(EdgeFields fields, const base::Clock& clock = base::system_clock());

  // Records an activation, then strengthens the weight by the amount.
  void activate(double strengthen_amount = 0.05, const base::Clock& clock = base::system_clock());
  // Decays current at the adaptive decay rate and structural at a tenth of
  // it; returns the new current. Counts and times are left alone.
  double apply_decay();

  bool is_strong() const noexcept;  // current > STRONG_CONNECTION_THRESHOLD
  bool is_weak() const noexcept;    // current < WEAK_CONNECTION_THRESHOLD
  bool is_contradiction() const noexcept { return relationship.type == RelationshipType::CONTRADICTS; }
  bool is_support() const noexcept { return relationship.type == RelationshipType::SUPPORTS; }
  bool is_cross_cluster() const noexcept { return cross_cluster; }

  // Either end, whatever `bidirectional` says.
  bool connects(std::string_view node_id) const noexcept {
    return source_node == node_id || target_node == node_id;
  }
  // The other end, or null when `node_id` is neither end (source checked first).
  const std::string* other_node(std::string_view node_id) const noexcept {
    if (source_node == node_id) return &target_node;
    if (target_node == node_id) return &source_node;
    return nullptr;
  }

  // The record form in JSON text shape: relationship type as its value text,
  // absent texts as null, timestamps in record form.
  base::Json to_dict() const;
  // Validated construction from a record form (timestamps with a blank or
  // "T"); keys that are no field are ignored at every level; a missing id is
  // made fresh. Throws ValidationError naming every bad field.
  static MemoryEdgePtr from_dict(const base::Json& data, const base::Clock& clock = base::system_clock());

  friend bool operator==(const MemoryEdge&, const MemoryEdge&) = default;
};

// No per-edge set of given field names is kept, so there is nothing to
// share: returns the edge as given.
inline const MemoryEdgePtr& share_edge_fields_set(const MemoryEdgePtr& edge) noexcept { return edge; }

// ---------------------------------------------------------------------------
// Factories: the first id is the source. Weights are clamped into 0..1 and
// set as current, initial, peak and structural.

MemoryEdgePtr create_semantic_edge(const std::string& source_id, const std::string& target_id,
                                   double weight = 0.5, std::optional<std::string> subtype = std::nullopt,
                                   const base::Clock& clock = base::system_clock());
MemoryEdgePtr create_contradiction_edge(const std::string& source_id, const std::string& target_id,
                                        const base::Clock& clock = base::system_clock());
MemoryEdgePtr create_support_edge(const std::string& source_id, const std::string& target_id,
                                  double weight = 0.7, const base::Clock& clock = base::system_clock());
MemoryEdgePtr create_temporal_edge(const std::string& earlier_id, const std::string& later_id,
                                   double weight = 0.6, const base::Clock& clock = base::system_clock());

}  // namespace orvel::core
