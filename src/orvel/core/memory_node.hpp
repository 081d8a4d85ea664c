#pragma once
// MemoryNode: the record of one memory, the unit the whole engine works on.
//
// Nodes are held as std::shared_ptr and built through the node-class registry
// (node_registry.hpp) so a host can substitute a derived class. Graph
// operations change nodes in place under the graph's lock; a node has no lock
// of its own.
//
// Size matters: a store boots as one stub node per memory. Records that are
// rarely changed (context, associations, provenance, ownership, validation)
// start as one shared default instance and get their own copy on the first
// write, which goes through `mut()`:
//     node->provenance->origin_type                  // read
//     node->provenance.mut().source_project = "p";   // write
// The episodic context and the spec are optional and held on the heap.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/node_enums.hpp"
#include "orvel/core/node_holders.hpp"
#include "orvel/core/node_metadata.hpp"
#include "orvel/core/node_spec.hpp"
#include "orvel/core/record_errors.hpp"

namespace orvel::core {

// The floor of accessibility: decay never goes below it, and an expired node
// marked decayed is set to exactly this.
inline constexpr double MIN_ACCESSIBILITY_THRESHOLD = 1e-9;

// The indexed values storage keeps beside every node record (readable in an
// encrypted store too), from which a stub node is built at boot. Texts are
// views: they must outlive the from_stub call only. An absent value (nullopt)
// takes the stub default; a null column counts as absent.
struct StubRow {
  std::optional<std::string_view> id{};               // absent: a new UUID4
  std::optional<std::string_view> content{};          // absent: ""
  std::optional<std::string_view> created_at{};       // ISO-8601; absent/unparsable: now
  std::optional<std::string_view> last_accessed{};    // absent/unparsable: created_at
  std::optional<std::string_view> consolidated_at{};  // absent/unparsable: none
  std::optional<std::string_view> memory_kind{};      // value text or member name; else semantic
  std::optional<std::string_view> state{};            // else pending
  std::optional<std::string_view> epistemic_classification{};  // else assumption
  std::optional<std::int64_t> access_count{};         // absent: 1
  std::optional<double> salience_score{};             // absent: 0.5
  std::optional<double> accessibility{};              // absent: 1.0; not clamped
  std::optional<double> decay_resistance{};           // absent: 1.0
  std::optional<std::string_view> cluster_id{};
  std::optional<bool> is_gateway{};
  std::optional<std::string_view> superseded_by{};
  std::optional<std::string_view> supersedes{};
  std::optional<bool> significant{};
  std::optional<std::string_view> sensitivity{};
  std::optional<bool> has_spec{};

  // A stub map (JSON object) read with the stub rules: timestamps only from
  // text, enumerations only from text, flags by truth value, numbers from
  // numbers; other keys ignored. Views point into `stub`.
  static StubRow from_json(const base::Json& stub);
};

class MemoryNode {
 public:
  // Fields, in record order.
  std::string id;
  std::string content;
  std::optional<std::vector<float>> content_embedding;
  MemoryKind memory_kind = MemoryKind::SEMANTIC;
  NodeState state = NodeState::PENDING;
  bool significant = false;
  bool is_gateway = false;
  // Run-time marks, not part of the record form. `_materialized` is false only
  // on stub nodes; `_has_spec` comes from the stub row.
  bool _materialized = true;
  bool _has_spec = false;
  EpistemicMetadata epistemic;
  TemporalMetadata temporal;
  SalienceMetadata salience;
  DefaultShared<ContextMetadata> context;
  DefaultShared<AssociationMetadata> associations;
  OptionalBox<EpisodicContext> episodic_context;
  OptionalBox<NodeSpec> spec;
  DefaultShared<ProvenanceChain> provenance;
  DefaultShared<OwnershipMetadata> ownership;
  DefaultShared<ValidationMetadata> validation;
  double accessibility = 1.0;     // [0, 1]
  double decay_resistance = 1.0;  // >= 1
  std::optional<std::string> significant_reason;
  std::optional<std::string> superseded_by;
  std::optional<std::string> supersedes;
  std::optional<std::string> cluster_id;
  std::optional<std::string> sensitivity;
  std::vector<std::string> data_type_tags;

  // The name this class answers in messages and in the registry.
  static constexpr std::string_view CLASS_NAME = "MemoryNode";
  // Names of further fields a derived class keeps spec data in; none here.
  static constexpr std::span<const std::string_view> SPEC_FIELD_NAMES{};

  // A new node: fresh UUID4 id, empty content, creation times at one clock reading.
  MemoryNode();
  explicit MemoryNode(std::string content, const base::Clock& clock = base::system_clock());
  // Nothing drawn or read: empty id, creation times at the epoch. For builders
  // that set every field themselves (record form, stub rows).
  struct Bare {};
  explicit MemoryNode(Bare) noexcept;

  MemoryNode(const MemoryNode&) = default;
  MemoryNode(MemoryNode&&) noexcept = default;
  MemoryNode& operator=(const MemoryNode&) = default;
  MemoryNode& operator=(MemoryNode&&) noexcept = default;
  virtual ~MemoryNode() = default;

  static std::shared_ptr<MemoryNode> create(std::string content,
                                            const base::Clock& clock = base::system_clock());

  // A copy of this node, of its own class, marks included. Derived classes override.
  virtual std::shared_ptr<MemoryNode> clone() const;

  // ---- validation and record form ------------------------------------------
  // Bounds check of a node built from named values; throws ValidationError
  // naming every failing field.
  void validate() const;

  // The record form: the 25 fields in order, every key present.
  base::Json to_dict() const;
  // The same with `content_embedding` null when `with_embedding` is false,
  // for writers that keep the vector apart (it is the record's largest part).
  base::Json to_dict(bool with_embedding) const;
  // The record form's JSON text in the form a store keeps it in
  // (base::STORED_RECORD_STYLE), without the embedding and, unless
  // `with_content`, without the content: what a store keeps in a node's
  // record column. Written straight from the fields (no Json value in
  // between) unless a derived class adds fields of its own.
  std::string record_text(bool with_content) const;
  // The record form as this memory's own later writes may grow it (a
  // revision, a supersession, a corroboration, a recall's counts): every
  // number, flag, kind and time, set or not, at its longest form, and the
  // ids of the memories it supersedes or is superseded by at a memory id's
  // length at least; its texts, lists and a host's values as they stand;
  // `content_embedding` null.
  base::Json to_dict_at_longest() const;
  // The most bytes the JSON text of to_dict_at_longest() takes, however it
  // is written on one line (blanks after the separators or none, keys in
  // any order), each text counted as base::json_escaped_bytes counts it:
  // escaped to ASCII or not (`ensure_ascii`), or, with `ensure_ascii` false,
  // with UTF-8 written as it stands (an export line). Counted from the
  // fields, nothing written. Nothing for a class that adds fields of its own.
  std::optional<std::uint64_t> at_longest_text_most_bytes(bool ensure_ascii = true) const;
  // Validated rebuilding from a record form. Unknown keys are ignored; `content`
  // is required. Throws ValidationError naming every failing field.
  static std::shared_ptr<MemoryNode> from_dict(const base::Json& data,
                                               const base::Clock& clock = base::system_clock());
  // Unvalidated stub node (`_materialized` false). Never fails.
  static std::shared_ptr<MemoryNode> from_stub(const StubRow& row,
                                               const base::Clock& clock = base::system_clock());
  static std::shared_ptr<MemoryNode> from_stub(const base::Json& stub,
                                               const base::Clock& clock = base::system_clock());

  // ---- spec ------------------------------------------------------------------
  // The spec's kind, a set holding it, and the spec itself (not a copy). Derived
  // classes that keep spec data in further fields answer here.
  virtual std::optional<std::string> resolved_spec_kind() const;
  virtual std::set<std::string> resolved_spec_kinds() const;
  virtual const NodeSpec* resolved_spec() const;
  // SPEC_FIELD_NAMES of this node's class.
  virtual std::span<const std::string_view> spec_field_names() const { return SPEC_FIELD_NAMES; }
  // Value of a field named in spec_field_names(), as JSON (null when unset);
  // nullopt for a name that is no such field.
  virtual std::optional<base::Json> spec_field(std::string_view name) const;
  // Sets a field named in spec_field_names(); false for a name that is no such field.
  virtual bool set_spec_field(std::string_view name, const base::Json& value);
  // `spec` is set, or a field named in spec_field_names() is set (not null).
  bool has_spec_data() const;

  // ---- access and state ------------------------------------------------------
  // temporal.record_access, then boost_accessibility().
  void access(const base::Clock& clock = base::system_clock());
  // max(min_threshold, accessibility * (1 - rate)); kept within [0, 1].
  double decay_accessibility(double rate = 0.005,
                             double min_threshold = MIN_ACCESSIBILITY_THRESHOLD);
  // min(1.0, accessibility + amount); kept within [0, 1].
  double boost_accessibility(double amount = 0.1);
  void activate() { state = NodeState::ACTIVE; }
  void mark_historical(const std::string& superseded_by_id) {
    state = NodeState::HISTORICAL;
    superseded_by = superseded_by_id;
  }
  void mark_contested() { state = NodeState::CONTESTED; }
  void retract() { state = NodeState::RETRACTED; }
  void decay() { state = NodeState::DECAYED; }
  // False exactly for RETRACTED, PENDING and QUARANTINED.
  bool is_retrievable() const {
    return state != NodeState::RETRACTED && state != NodeState::PENDING &&
           state != NodeState::QUARANTINED;
  }
  bool is_episodic() const { return memory_kind == MemoryKind::EPISODIC; }
  bool is_semantic() const { return memory_kind == MemoryKind::SEMANTIC; }
  bool is_procedural() const { return memory_kind == MemoryKind::PROCEDURAL; }
  bool is_skill() const { return is_procedural(); }

  // ---- provenance and trust -------------------------------------------------
  bool has_known_provenance() const { return provenance->has_known_origin(); }
  bool is_user_sourced() const { return provenance->is_user_sourced(); }
  bool is_externally_sourced() const { return provenance->is_external(); }
  bool is_system_derived() const { return provenance->is_derived(); }
  bool is_ai_generated() const { return provenance->is_ai_generated(); }
  double get_trust_score() const { return provenance->calculate_trust_score(true); }
  void set_user_provenance(std::optional<std::string> session_id = std::nullopt,
                           const base::Clock& clock = base::system_clock());
  void set_external_provenance(OriginType origin_type, std::string origin_id,
                               std::optional<std::string> author = std::nullopt,
                               std::optional<std::string> publication = std::nullopt,
                               std::optional<Timestamp> date = std::nullopt,
                               const base::Clock& clock = base::system_clock());
  void set_derived_provenance(const std::vector<std::string>& derived_from,
                              DerivationMethod method = DerivationMethod::INFERENCE,
                              const base::Clock& clock = base::system_clock());
  // Only LLM_GENERATED, AI_ASSISTED or AI_UNKNOWN; otherwise base::ValueError
  // "origin_type must be LLM_GENERATED, AI_ASSISTED, or AI_UNKNOWN, got OriginType.USER".
  void set_ai_provenance(OriginType origin_type,
                         std::optional<std::string> model_name = std::nullopt,
                         std::optional<std::string> origin_id = std::nullopt,
                         const base::Clock& clock = base::system_clock());

  // ---- expiration ---------------------------------------------------------------
  bool is_expired(const base::Clock& clock = base::system_clock()) const {
    return temporal.is_expired(clock);
  }
  ExpirationPolicy get_expiration_policy() const { return temporal.expiration_policy; }
  std::optional<std::int64_t> days_until_expiration(
      const base::Clock& clock = base::system_clock()) const {
    return temporal.days_until_expiration(clock);
  }
  void set_expiration(Timestamp expires_at,
                      ExpirationPolicy policy = ExpirationPolicy::MARK_DECAYED) {
    temporal.set_expiration(expires_at, policy);
  }
  void clear_expiration() { temporal.clear_expiration(); }
  bool has_expiration() const { return temporal.expires_at.has_value(); }
  // Expired and MARK_DECAYED: accessibility at the floor and, unless the node
  // is kept out of recall (retracted, pending, quarantined: it keeps that
  // state), state DECAYED; true. Expired and HARD_DELETE: true, unchanged
  // (the caller deletes). Else false.
  bool apply_expiration(const base::Clock& clock = base::system_clock());

  // ---- emotion ------------------------------------------------------------------
  // Keyword analysis of the content. Unreadable content (a stub's empty text,
  // a sealed placeholder) leaves the colouring as it was.
  void analyze_emotional_valence();
  // Copies the intensity into salience.factors.emotional_valence and recalculates.
  double sync_emotional_salience();
  double get_emotional_intensity() const { return associations->get_intensity(); }
  double get_emotional_polarity() const { return associations->get_polarity(); }
  // Stores the label as given, and the intensity clamped to [0, 1] when given.
  void set_emotional_valence(std::string valence, std::optional<double> intensity = std::nullopt);

  // ---- episodic comparisons ---------------------------------------------------------
  bool has_episodic_location() const;
  bool has_episodic_participants() const;
  bool shares_location_with(const MemoryNode& other) const;
  // (any shared, the shared names once each)
  std::pair<bool, std::vector<std::string>> shares_participants_with(const MemoryNode& other) const;
  bool shares_emotional_valence_with(const MemoryNode& other,
                                     double intensity_threshold = 0.3) const;

  // Equal record fields (the run-time marks are not compared).
  friend bool operator==(const MemoryNode& a, const MemoryNode& b);

 protected:
  // For derived classes: further record-form fields, written after the 25
  // base fields and read by from_dict of the derived class.
  virtual void write_extra_fields(base::Json& out) const;
  virtual void read_extra_fields(const base::Json& data, FieldErrors& errors);
  virtual bool extra_fields_equal(const MemoryNode& other) const;

 public:
  // Builders shared with NodeClassOf<T>: fill `node` from a record form (errors
  // collected, nothing thrown) or from a stub row.
  static void read_dict_into(MemoryNode& node, const base::Json& data, FieldErrors& errors,
                             const base::Clock& clock);
  static void fill_from_stub(MemoryNode& node, const StubRow& row, const base::Clock& clock);
};

using MemoryNodePtr = std::shared_ptr<MemoryNode>;

// The stamp's retrieval weight of a node (1.0 without a stamp).
double stamp_retrieval_weight(const MemoryNode& node);

// Fields-sets are not kept; hands the node back unchanged.
template <typename N>
N&& share_node_fields_set(N&& node) noexcept {
  return std::forward<N>(node);
}

}  // namespace orvel::core
