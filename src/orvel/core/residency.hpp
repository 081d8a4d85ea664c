#pragma once
// Unreadable content: the one test every component uses to tell usable node
// content from a sealed placeholder, an empty text or a missing value, the
// placeholder itself, and the page-in budget of passes that read the content
// of many nodes.
//
// Kept light on purpose: almost every package includes this header.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace orvel::core {

// The content column of every sealed row, and the content of a stub node built
// from such a row until its full record is paged in.
inline constexpr std::string_view ENCRYPTED_CONTENT_SENTINEL = "[ENCRYPTED]";
// A pass whose share of unreadable content is above this is only provisional.
inline constexpr double MAX_UNREADABLE_SHARE = 0.02;
// Default number of page-in requests one pass may make.
inline constexpr std::int64_t DEFAULT_MATERIALIZE_BUDGET = 25000;

namespace detail {
// Start of the in-memory sealing sentinel "[ENCRYPTED:<node id>]".
inline constexpr std::string_view SEALED_IN_MEMORY_PREFIX = "[ENCRYPTED:";
}  // namespace detail

// True when the content cannot be used as text: empty, exactly "[ENCRYPTED]",
// or starting with "[ENCRYPTED:". Exact and case-sensitive; nothing is trimmed
// (callers that want trimming trim first). Never fails.
constexpr bool is_unreadable(std::string_view content) noexcept {
  if (content.empty()) return true;
  // Both markers are 11 bytes long and share their first 10.
  if (content.size() < 11 || content[0] != '[' ||
      content.substr(0, 10) != ENCRYPTED_CONTENT_SENTINEL.substr(0, 10))
    return false;
  return content[10] == ':' || (content[10] == ']' && content.size() == 11);
}
// True when `content` is the in-memory sealing sentinel of the node `node_id`
// ("[ENCRYPTED:<node id>]"): content that was never opened again, which a
// store must not write in place of the node's text.
constexpr bool is_own_sealed_sentinel(std::string_view node_id, std::string_view content) noexcept {
  return content.size() == detail::SEALED_IN_MEMORY_PREFIX.size() + node_id.size() + 1 &&
         content.starts_with(detail::SEALED_IN_MEMORY_PREFIX) && content.back() == ']' &&
         content.substr(detail::SEALED_IN_MEMORY_PREFIX.size(), node_id.size()) == node_id;
}
// A missing value is unreadable.
constexpr bool is_unreadable(std::nullptr_t) noexcept { return true; }
inline bool is_unreadable(const std::string& content) noexcept {
  return is_unreadable(std::string_view(content));
}
inline bool is_unreadable(const char* content) noexcept {
  return content == nullptr || is_unreadable(std::string_view(content));
}
inline bool is_unreadable(const std::string* content) noexcept {
  return content == nullptr || is_unreadable(std::string_view(*content));
}
inline bool is_unreadable(const std::optional<std::string>& content) noexcept {
  return !content.has_value() || is_unreadable(std::string_view(*content));
}
// A value read from outside (a JSON record): anything that is not a string is
// unreadable. Constrained to the JSON types themselves so that texts never
// convert to JSON on the way in.
template <typename J>
  requires(std::same_as<J, nlohmann::ordered_json> || std::same_as<J, nlohmann::json>)
bool is_unreadable(const J& value) noexcept {
  return !value.is_string() ||
         is_unreadable(std::string_view(value.template get_ref<const std::string&>()));
}

// How one pass over many nodes fared: calls made, calls that found nothing
// readable, page-in requests made, and the most requests allowed. Not
// synchronised: one pass on one thread owns it.
struct MaterializeStats {
  std::int64_t total = 0;
  std::int64_t unreadable = 0;
  std::int64_t materialized = 0;
  std::int64_t budget = DEFAULT_MATERIALIZE_BUDGET;

  // unreadable / total; 0.0 when nothing was read.
  double unreadable_share() const noexcept {
    return total == 0 ? 0.0 : static_cast<double>(unreadable) / static_cast<double>(total);
  }
  // Strictly above MAX_UNREADABLE_SHARE; exactly 2 % is not provisional.
  bool provisional() const noexcept { return unreadable_share() > MAX_UNREADABLE_SHARE; }
  // "1000 read, 21 unreadable (2.1%), 7 materialized -- PROVISIONAL"
  std::string describe() const;

  friend bool operator==(const MaterializeStats&, const MaterializeStats&) = default;
};

namespace detail {
template <typename T>
concept PointerLike = requires(const T& p) {
  static_cast<bool>(p);
  *p;
};
template <typename T>
const auto& content_of(const T& node) {
  return node.content;
}
}  // namespace detail

// The node's content when it is readable; otherwise, when a graph is given,
// asks the graph for the node once more (which pages a stub in) and returns
// that node's content when readable; null when nothing readable was found.
//
// `graph` is the memory graph or anything with `get_node(id)` returning a
// pointer-like node (null means nothing is paged in). `stats`, when given,
// counts the call and bounds the page-in requests by its budget. Errors of the
// graph's lookup reach the caller after `total` and `materialized` were raised.
template <typename Node>
std::optional<std::string> readable_content(const Node& node, std::nullptr_t = nullptr,
                                            MaterializeStats* stats = nullptr) {
  if (stats) ++stats->total;
  const auto& content = detail::content_of(node);
  if (!is_unreadable(content)) return std::optional<std::string>(content);
  if (stats) ++stats->unreadable;
  return std::nullopt;
}

template <typename Node, typename Graph>
std::optional<std::string> readable_content(const Node& node, Graph* graph,
                                            MaterializeStats* stats = nullptr) {
  if (graph == nullptr) return readable_content(node, nullptr, stats);
  if (stats) ++stats->total;
  const auto& content = detail::content_of(node);
  if (!is_unreadable(content)) return std::optional<std::string>(content);
  if (stats) {
    if (stats->materialized >= stats->budget) {
      ++stats->unreadable;
      return std::nullopt;
    }
    // The request counts whatever it returns.
    ++stats->materialized;
  }
  auto hydrated = graph->get_node(node.id);
  static_assert(detail::PointerLike<decltype(hydrated)>,
                "get_node must return a pointer-like node");
  if (hydrated && !is_unreadable(hydrated->content))
    return std::optional<std::string>(hydrated->content);
  if (stats) ++stats->unreadable;
  return std::nullopt;
}

}  // namespace orvel::core
