/*
 * Holds the member tables that tie each node enumeration to its stored texts, plus the few rules
 * built on them. The header's lookup templates scan these tables linearly in both directions, so
 * parsing, printing and member iteration all follow from one entry per member. Strict parsing ends
 * in the throwing helper here, while origin labels go through a lenient path that falls back to
 * UNKNOWN. The tables are constant, and nothing else is kept between calls.
 */
#include "orvel/core/node_enums.hpp"

#include <ostream>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"

namespace orvel::core {

// The name is stringized from the member token, so it cannot drift from the enumerator; the value
// text is typed by hand and must be kept as its lower-case form.
#define ORVEL_E(E, M, V) EnumEntry<E>{E::M, V, #M}

const std::array<EnumEntry<EpistemicClassification>, 4>& EnumInfo<EpistemicClassification>::entries() {
  using E = EpistemicClassification;
  // Position is not the underlying number: PENDING stands first but is 2, so never index a table
  // by a cast member. The array size must equal the entry count: a larger size would leave a
  // zeroed entry whose empty text makes "" parse as the member numbered 0.
  static const std::array<EnumEntry<E>, 4> t = {ORVEL_E(E, PENDING, "pending"),
                                                ORVEL_E(E, FACT, "fact"),
                                                ORVEL_E(E, ASSUMPTION, "assumption"),
                                                ORVEL_E(E, SPECULATION, "speculation")};
  return t;
}

const std::array<EnumEntry<NodeState>, 8>& EnumInfo<NodeState>::entries() {
  using E = NodeState;
  // HISTORICAL is second here yet numbered 4, because "active", "contested", "contextual" and
  // "decayed" sort before it. A new state therefore means renumbering those after it in text
  // order.
  static const std::array<EnumEntry<E>, 8> t = {
      ORVEL_E(E, ACTIVE, "active"),       ORVEL_E(E, HISTORICAL, "historical"),
      ORVEL_E(E, CONTESTED, "contested"), ORVEL_E(E, CONTEXTUAL, "contextual"),
      ORVEL_E(E, RETRACTED, "retracted"), ORVEL_E(E, DECAYED, "decayed"),
      ORVEL_E(E, PENDING, "pending"),     ORVEL_E(E, QUARANTINED, "quarantined")};
  return t;
}

const std::array<EnumEntry<SourceType>, 5>& EnumInfo<SourceType>::entries() {
  using E = SourceType;
  static const std::array<EnumEntry<E>, 5> t = {
      ORVEL_E(E, USER_DIRECT, "user_direct"), ORVEL_E(E, SYSTEM_INFERRED, "system_inferred"),
      ORVEL_E(E, EXTERNAL, "external"), ORVEL_E(E, KNOWLEDGE_PACKAGE, "knowledge_package"),
      ORVEL_E(E, LLM_GENERATED, "llm_generated")};
  return t;
}

const std::array<EnumEntry<OriginType>, 12>& EnumInfo<OriginType>::entries() {
  using E = OriginType;
  // The targets in ORIGIN_ALIASES must be value texts of this table; otherwise the alias would
  // resolve to UNKNOWN.
  static const std::array<EnumEntry<E>, 12> t = {
      ORVEL_E(E, USER, "user"),
      ORVEL_E(E, EXTERNAL_URL, "external_url"),
      ORVEL_E(E, EXTERNAL_API, "external_api"),
      ORVEL_E(E, EXTERNAL_DOCUMENT, "external_document"),
      ORVEL_E(E, SENSOR_OBSERVED, "sensor_observed"),
      ORVEL_E(E, SYSTEM_DERIVED, "system_derived"),
      ORVEL_E(E, SYSTEM_CONSOLIDATED, "system_consolidated"),
      ORVEL_E(E, KNOWLEDGE_PACKAGE, "knowledge_package"),
      ORVEL_E(E, LLM_GENERATED, "llm_generated"),
      ORVEL_E(E, AI_ASSISTED, "ai_assisted"),
      ORVEL_E(E, AI_UNKNOWN, "ai_unknown"),
      ORVEL_E(E, UNKNOWN, "unknown")};
  return t;
}

const std::array<EnumEntry<DerivationMethod>, 6>& EnumInfo<DerivationMethod>::entries() {
  using E = DerivationMethod;
  // NONE is a real member stored as "none", distinct from an absent optional.
  static const std::array<EnumEntry<E>, 6> t = {
      ORVEL_E(E, INFERENCE, "inference"),         ORVEL_E(E, EXTRACTION, "extraction"),
      ORVEL_E(E, SYNTHESIS, "synthesis"),         ORVEL_E(E, SUMMARIZATION, "summarization"),
      ORVEL_E(E, ABSTRACTION, "abstraction"),     ORVEL_E(E, NONE, "none")};
  return t;
}

const std::array<EnumEntry<MemoryKind>, 3>& EnumInfo<MemoryKind>::entries() {
  using E = MemoryKind;
  static const std::array<EnumEntry<E>, 3> t = {ORVEL_E(E, EPISODIC, "episodic"),
                                                ORVEL_E(E, SEMANTIC, "semantic"),
                                                ORVEL_E(E, PROCEDURAL, "procedural")};
  return t;
}

const std::array<EnumEntry<ExpirationPolicy>, 2>& EnumInfo<ExpirationPolicy>::entries() {
  using E = ExpirationPolicy;
  static const std::array<EnumEntry<E>, 2> t = {ORVEL_E(E, MARK_DECAYED, "mark_decayed"),
                                                ORVEL_E(E, HARD_DELETE, "hard_delete")};
  return t;
}

const std::array<EnumEntry<OverflowPolicy>, 3>& EnumInfo<OverflowPolicy>::entries() {
  using E = OverflowPolicy;
  static const std::array<EnumEntry<E>, 3> t = {
      ORVEL_E(E, CONSOLIDATE_OLDEST, "consolidate_oldest"),
      ORVEL_E(E, CONSOLIDATE_LOWEST_SALIENCE, "consolidate_lowest_salience"),
      ORVEL_E(E, CONSOLIDATE_LOWEST_ACCESS, "consolidate_lowest_access")};
  return t;
}

const std::array<EnumEntry<MemoryScope>, 2>& EnumInfo<MemoryScope>::entries() {
  using E = MemoryScope;
  static const std::array<EnumEntry<E>, 2> t = {ORVEL_E(E, SHORT_TERM, "short_term"),
                                                ORVEL_E(E, LONG_TERM, "long_term")};
  return t;
}

const std::array<EnumEntry<VerificationMethod>, 6>& EnumInfo<VerificationMethod>::entries() {
  using E = VerificationMethod;
  // Comparing members with `<` says nothing about strength of verification: UNVERIFIED (4) sorts
  // above MULTIPLE_SOURCES (3).
  static const std::array<EnumEntry<E>, 6> t = {
      ORVEL_E(E, UNVERIFIED, "unverified"),
      ORVEL_E(E, USER_CONFIRMED, "user_confirmed"),
      ORVEL_E(E, INTERNAL_CONSISTENCY, "internal_consistency"),
      ORVEL_E(E, EXTERNAL_SOURCE, "external_source"),
      ORVEL_E(E, MULTIPLE_SOURCES, "multiple_sources"),
      ORVEL_E(E, LOGICAL_DERIVATION, "logical_derivation")};
  return t;
}

const std::array<EnumEntry<Visibility>, 3>& EnumInfo<Visibility>::entries() {
  using E = Visibility;
  // Likewise no ranking by openness: PUBLIC (1) sorts below SHARED (2).
  static const std::array<EnumEntry<E>, 3> t = {ORVEL_E(E, PRIVATE, "private"),
                                                ORVEL_E(E, SHARED, "shared"),
                                                ORVEL_E(E, PUBLIC, "public")};
  return t;
}

#undef ORVEL_E

// Declared noreturn, and enum_from_value has no return after calling it, so every path must throw.
// Quoting the text keeps stray blanks visible in the message.
void throw_not_a_valid(std::string_view enum_name, std::string_view text) {
  std::string msg = base::py_repr(text);
  msg += " is not a valid ";
  msg += enum_name;
  throw base::ValueError(msg);
}

#define ORVEL_E_OSTREAM(E) \
  std::ostream& operator<<(std::ostream& os, E e) { return os << display_text(e); }
ORVEL_E_OSTREAM(EpistemicClassification)
ORVEL_E_OSTREAM(NodeState)
ORVEL_E_OSTREAM(SourceType)
ORVEL_E_OSTREAM(OriginType)
ORVEL_E_OSTREAM(DerivationMethod)
ORVEL_E_OSTREAM(MemoryKind)
ORVEL_E_OSTREAM(ExpirationPolicy)
ORVEL_E_OSTREAM(OverflowPolicy)
ORVEL_E_OSTREAM(MemoryScope)
ORVEL_E_OSTREAM(VerificationMethod)
ORVEL_E_OSTREAM(Visibility)
#undef ORVEL_E_OSTREAM

bool is_dead_node_state(NodeState s) {
  // Keep in step with DEAD_NODE_STATES, which lists the same states separately. DECAYED and
  // QUARANTINED do not count as dead.
  return s == NodeState::HISTORICAL || s == NodeState::RETRACTED;
}

bool is_content_carrying_method(DerivationMethod m) {
  // Mirrors CONTENT_CARRYING_METHODS; change both together. INFERENCE, ABSTRACTION and NONE give
  // false.
  return m == DerivationMethod::SYNTHESIS || m == DerivationMethod::EXTRACTION ||
         m == DerivationMethod::SUMMARIZATION;
}

OriginType origin_type_for(std::optional<std::string_view> origin) {
  if (!origin) return OriginType::UNKNOWN;
  // Undecodable bytes would lower-case to U+FFFD and match nothing anyway.
  std::string label = base::py_lower(base::py_strip(*origin));
  // Views `label`, which must outlive the lookup.
  std::string_view key = label;
  for (const auto& a : ORIGIN_ALIASES) {
    if (a.alias == key) {
      // One replacement only, then the exact match: " Assistant " becomes "assistant", then
      // "llm_generated", giving LLM_GENERATED. A blank label matches nothing and ends as UNKNOWN.
      key = a.value;
      break;
    }
  }
  return try_enum_from_value<OriginType>(key).value_or(OriginType::UNKNOWN);
}

OriginType origin_type_for(const nlohmann::ordered_json& origin) {
  // Must precede get_ref, which throws on a JSON value that is not a string.
  if (!origin.is_string()) return OriginType::UNKNOWN;
  // The explicit optional picks the text overload; a bare std::string would convert to either
  // parameter type.
  return origin_type_for(std::optional<std::string_view>(origin.get_ref<const std::string&>()));
}

}  // namespace orvel::core
