#pragma once
// The closed vocabularies of the memory node: lifecycle state, kind, epistemic
// class, origin, derivation, verification, expiry, scope and visibility.
//
// Every member has an upper-case name and a value text equal to that name in
// lower case ("fact" for FACT). The value text is the only stored form (JSON
// records and the node table's text columns), so these texts must never change.
//
// The underlying numbers are chosen so that `<`, std::map and std::set order
// members by their value text (the order the stored form shows), not by
// declaration order. Iterate `members<E>()` for declaration order.
//
// Formatted into a message or log line a member reads as "NodeState.RETRACTED"
// (`display_text`, and the fmt formatter below); written into a record it is
// its value text (`value_text`).
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>
#include <nlohmann/json_fwd.hpp>

namespace orvel::core {

enum class EpistemicClassification : std::uint8_t {
  PENDING = 2,
  FACT = 1,
  ASSUMPTION = 0,
  SPECULATION = 3,
};

enum class NodeState : std::uint8_t {
  ACTIVE = 0,
  HISTORICAL = 4,
  CONTESTED = 1,
  CONTEXTUAL = 2,
  RETRACTED = 7,
  DECAYED = 3,
  PENDING = 5,
  QUARANTINED = 6,
};

enum class SourceType : std::uint8_t {
  USER_DIRECT = 4,
  SYSTEM_INFERRED = 3,
  EXTERNAL = 0,
  KNOWLEDGE_PACKAGE = 1,
  LLM_GENERATED = 2,
};

enum class OriginType : std::uint8_t {
  USER = 11,
  EXTERNAL_URL = 4,
  EXTERNAL_API = 2,
  EXTERNAL_DOCUMENT = 3,
  SENSOR_OBSERVED = 7,
  SYSTEM_DERIVED = 9,
  SYSTEM_CONSOLIDATED = 8,
  KNOWLEDGE_PACKAGE = 5,
  LLM_GENERATED = 6,
  AI_ASSISTED = 0,
  AI_UNKNOWN = 1,
  UNKNOWN = 10,
};

enum class DerivationMethod : std::uint8_t {
  INFERENCE = 2,
  EXTRACTION = 1,
  SYNTHESIS = 5,
  SUMMARIZATION = 4,
  ABSTRACTION = 0,
  NONE = 3,
};

enum class MemoryKind : std::uint8_t {
  EPISODIC = 0,
  SEMANTIC = 2,
  PROCEDURAL = 1,
};

enum class ExpirationPolicy : std::uint8_t {
  MARK_DECAYED = 1,
  HARD_DELETE = 0,
};

enum class OverflowPolicy : std::uint8_t {
  CONSOLIDATE_OLDEST = 2,
  CONSOLIDATE_LOWEST_SALIENCE = 1,
  CONSOLIDATE_LOWEST_ACCESS = 0,
};

enum class MemoryScope : std::uint8_t {
  SHORT_TERM = 1,
  LONG_TERM = 0,
};

enum class VerificationMethod : std::uint8_t {
  UNVERIFIED = 4,
  USER_CONFIRMED = 5,
  INTERNAL_CONSISTENCY = 1,
  EXTERNAL_SOURCE = 0,
  MULTIPLE_SOURCES = 3,
  LOGICAL_DERIVATION = 2,
};

enum class Visibility : std::uint8_t {
  PRIVATE = 0,
  SHARED = 2,
  PUBLIC = 1,
};

// Per-enumeration tables: the enumeration's name and its members in
// declaration order with their value texts and names.
template <typename E>
struct EnumInfo;

template <typename E>
struct EnumEntry {
  E member;
  std::string_view value;  // "retracted"
  std::string_view name;   // "RETRACTED"
};

#define ORVEL_NODE_ENUM_INFO(E, N)                         \
  template <>                                              \
  struct EnumInfo<E> {                                     \
    static constexpr std::string_view name = #E;           \
    static const std::array<EnumEntry<E>, N>& entries();   \
  };

ORVEL_NODE_ENUM_INFO(EpistemicClassification, 4)
ORVEL_NODE_ENUM_INFO(NodeState, 8)
ORVEL_NODE_ENUM_INFO(SourceType, 5)
ORVEL_NODE_ENUM_INFO(OriginType, 12)
ORVEL_NODE_ENUM_INFO(DerivationMethod, 6)
ORVEL_NODE_ENUM_INFO(MemoryKind, 3)
ORVEL_NODE_ENUM_INFO(ExpirationPolicy, 2)
ORVEL_NODE_ENUM_INFO(OverflowPolicy, 3)
ORVEL_NODE_ENUM_INFO(MemoryScope, 2)
ORVEL_NODE_ENUM_INFO(VerificationMethod, 6)
ORVEL_NODE_ENUM_INFO(Visibility, 3)
#undef ORVEL_NODE_ENUM_INFO

// One of the eleven node enumerations.
template <typename E>
concept NodeEnumeration = std::is_enum_v<E> && requires { EnumInfo<E>::entries(); };

// Entries in declaration order (member, value text, name).
template <NodeEnumeration E>
const auto& enum_entries() {
  return EnumInfo<E>::entries();
}

// Members in declaration order.
template <NodeEnumeration E>
auto members() {
  const auto& es = EnumInfo<E>::entries();
  std::array<E, std::tuple_size_v<std::remove_cvref_t<decltype(es)>>> out{};
  for (std::size_t i = 0; i < es.size(); ++i) out[i] = es[i].member;
  return out;
}

// "retracted"
template <NodeEnumeration E>
std::string_view value_text(E e) {
  for (const auto& entry : EnumInfo<E>::entries())
    if (entry.member == e) return entry.value;
  return {};
}

// "RETRACTED"
template <NodeEnumeration E>
std::string_view member_name(E e) {
  for (const auto& entry : EnumInfo<E>::entries())
    if (entry.member == e) return entry.name;
  return {};
}

// "NodeState.RETRACTED"
template <NodeEnumeration E>
std::string display_text(E e) {
  std::string out(EnumInfo<E>::name);
  out += '.';
  out += member_name(e);
  return out;
}

// The member whose value text is exactly `text` (case-sensitive, nothing trimmed).
template <NodeEnumeration E>
std::optional<E> try_enum_from_value(std::string_view text) {
  for (const auto& entry : EnumInfo<E>::entries())
    if (entry.value == text) return entry.member;
  return std::nullopt;
}

// The member whose upper-case name is exactly `text`.
template <NodeEnumeration E>
std::optional<E> try_enum_from_name(std::string_view text) {
  for (const auto& entry : EnumInfo<E>::entries())
    if (entry.name == text) return entry.member;
  return std::nullopt;
}

// Throws base::ValueError "'<text>' is not a valid <Enum>".
[[noreturn]] void throw_not_a_valid(std::string_view enum_name, std::string_view text);

// Strict conversion from the stored value text; anything else (the member name,
// other cases, blanks around it) throws base::ValueError.
template <NodeEnumeration E>
E enum_from_value(std::string_view text) {
  if (auto e = try_enum_from_value<E>(text)) return *e;
  throw_not_a_valid(EnumInfo<E>::name, text);
}

// A member equals its value text.
template <NodeEnumeration E>
bool operator==(E e, std::string_view text) {
  return value_text(e) == text;
}

// Test printing (gtest) shows the display text.
std::ostream& operator<<(std::ostream& os, EpistemicClassification e);
std::ostream& operator<<(std::ostream& os, NodeState e);
std::ostream& operator<<(std::ostream& os, SourceType e);
std::ostream& operator<<(std::ostream& os, OriginType e);
std::ostream& operator<<(std::ostream& os, DerivationMethod e);
std::ostream& operator<<(std::ostream& os, MemoryKind e);
std::ostream& operator<<(std::ostream& os, ExpirationPolicy e);
std::ostream& operator<<(std::ostream& os, OverflowPolicy e);
std::ostream& operator<<(std::ostream& os, MemoryScope e);
std::ostream& operator<<(std::ostream& os, VerificationMethod e);
std::ostream& operator<<(std::ostream& os, Visibility e);

// HISTORICAL and RETRACTED. Not the recall rule (that is MemoryNode::is_retrievable).
bool is_dead_node_state(NodeState s);
inline constexpr std::array<NodeState, 2> DEAD_NODE_STATES = {NodeState::HISTORICAL,
                                                              NodeState::RETRACTED};

// Derivations whose result carries content of the nodes it came from:
// SYNTHESIS, EXTRACTION, SUMMARIZATION.
bool is_content_carrying_method(DerivationMethod m);
inline constexpr std::array<DerivationMethod, 3> CONTENT_CARRYING_METHODS = {
    DerivationMethod::SYNTHESIS, DerivationMethod::EXTRACTION, DerivationMethod::SUMMARIZATION};

// Origin label aliases (lower-case alias -> OriginType value text).
struct OriginAlias {
  std::string_view alias;
  std::string_view value;
};
inline constexpr std::array<OriginAlias, 5> ORIGIN_ALIASES = {{
    {"agent", "llm_generated"},
    {"assistant", "llm_generated"},
    {"llm", "llm_generated"},
    {"system", "system_derived"},
    {"external", "external_url"},
}};

// A free origin label as a caller sent it -> OriginType. Strips Python
// whitespace, lower-cases, applies the aliases, then converts by exact value
// text; anything unknown (absent, not text, no such value) is UNKNOWN. Never throws.
OriginType origin_type_for(std::optional<std::string_view> origin);
OriginType origin_type_for(const nlohmann::ordered_json& origin);

}  // namespace orvel::core

// {} of a node enumeration prints its display text ("NodeState.RETRACTED").
template <orvel::core::NodeEnumeration E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(E e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(orvel::core::display_text(e), ctx);
  }
};
