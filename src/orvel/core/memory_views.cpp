// Memory views: show, search, history, node lists and deep recall.
#include "orvel/core/memory_views.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "orvel/base/text.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/graph_store.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_enums.hpp"
#include "orvel/core/residency.hpp"

namespace orvel::core {

namespace {

constexpr std::string_view kViewRule = "========================================";
// Lines shown of a node's validation flags and of its connections.
constexpr std::size_t kViewListedItems = 5;
// Characters of context a search snippet shows before and after its match,
// and the content length up to which the whole content is shown.
constexpr std::size_t kSnippetBefore = 20;
constexpr std::size_t kSnippetAfter = 40;
constexpr std::size_t kSnippetWhole = 80;
// Search positions at which the time budget is read.
constexpr std::size_t kBudgetStride = 2048;
// Each match of a view search gives up after this many backtracking steps.
constexpr std::uint32_t kSearchMatchLimit = 100'000;

// The newline goes between lines, so a view ends without one and an empty list gives an empty
// string. An empty element becomes a blank line, which is how the views below space out their
// sections.
std::string join_view_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// A fraction as a whole percentage (half to even on the exact value).
std::string percent_number(double fraction) { return fmt::format("{:.0f}", fraction * 100); }

// The one route by which enum values reach the views in capitals, so states and classifications
// are spelled alike in show, search, history, lists and recall.
template <NodeEnumeration E>
std::string upper_value(E e) {
  return base::py_upper(value_text(e));
}

// "%Y-%m-%d %H:%M:%S" of a UTC instant.
std::string view_time(base::Timestamp t) {
  const base::CivilTime c = base::to_civil(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

// A negative limit means "list nothing". Cast directly, -1 would become the largest size_t and
// lift the limit altogether.
std::size_t count_or_zero(std::int64_t limit) { return limit < 0 ? 0 : static_cast<std::size_t>(limit); }

std::string not_found_text(const std::string& node_id) { return "Node not found: " + node_id; }

}  // namespace

// ---- node lookup ------------------------------------------------------------------

std::string prepare_id_query(std::string_view partial) {
  return std::string(base::py_strip(base::py_lower(partial)));
}

// The query must already have been through prepare_id_query, because only the id is lowercased
// here. For the id "AB12cd", the query "ab12" gives prefix, "ab12cd" gives whole and "b12" gives
// none. An empty query would be a prefix of any non-empty id, so callers have to reject it first.
IdMatch match_node_id(std::string_view id, std::string_view prepared_query) {
  const bool ascii =
      std::all_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // An ASCII id is compared byte by byte without building a lowered copy, which matters when every
  // id in the graph is walked.
  if (ascii) {
    // Besides ruling out ids that are too short, this keeps id[i] in bounds in the loop below.
    if (id.size() < prepared_query.size()) return IdMatch::none;
    for (std::size_t i = 0; i < prepared_query.size(); ++i) {
      char c = id[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != prepared_query[i]) return IdMatch::none;
    }
    return id.size() == prepared_query.size() ? IdMatch::whole : IdMatch::prefix;
  }
  // Lowercasing text outside ASCII can change its byte length, so whole and prefix are told apart
  // by the size of the lowered text, not of the id.
  const std::string lower = base::py_lower(id);
  // When the lowered id is shorter than the query, compare sees just the shorter text and reports
  // a difference, so no separate length test is needed.
  if (lower.compare(0, prepared_query.size(), prepared_query) != 0) return IdMatch::none;
  return lower.size() == prepared_query.size() ? IdMatch::whole : IdMatch::prefix;
}

// Tries an exact lookup first, then walks the ids. A whole match ends the walk at once, while a
// prefix match is merely remembered, so a longer id met earlier cannot win over the id that was
// actually named. Blank input resolves to nothing.
std::optional<std::string> resolve_partial_node_id(const MemoryGraph& graph, std::string_view partial) {
  const std::string text = prepare_id_query(partial);
  if (text.empty()) return std::nullopt;
  // A whole id names its own node, answered by the id map without a walk.
  if (graph.has_node(text)) return text;
  // When several ids share the prefix, the first one in node_ids order is taken and the ambiguity
  // is not reported. With "ab1" and "ab2" held, the query "ab" gives whichever comes first.
  std::optional<std::string> first_prefix;
  for (auto& id : graph.node_ids()) {
    const IdMatch m = match_node_id(id, text);
    // The lookup above used the lowercased text, so a stored id containing capitals is found here
    // instead.
    if (m == IdMatch::whole) return std::move(id);
    if (m == IdMatch::prefix && !first_prefix) first_prefix = std::move(id);
  }
  return first_prefix;
}

// Rewrites each capital Z as an explicit zero offset before parsing, so a time ending in
// "10:00:00Z" is parsed as "10:00:00+00:00". Empty input gives no value, which callers treat as no
// bound.
std::optional<base::ZonedTimestamp> parse_iso_or_none(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::string text;
  text.reserve(value.size());
  for (char c : value) {
    if (c == 'Z')
      text += "+00:00";
    else
      text.push_back(c);
  }
  return base::try_parse_zoned_timestamp(text);
}

// The match limit caps the backtracking of one search call. Reaching it surfaces as
// RegexLimitError, which build_search_view handles for each node, so one costly text does not end
// the whole search.
base::RegexOptions content_search_options(bool case_sensitive) {
  base::RegexOptions options;
  options.ignore_case = !case_sensitive;
  options.match_limit = kSearchMatchLimit;
  return options;
}

// Ordinary content is returned as it stands. Content that is the node's own sealed sentinel is
// opened through the graph, and no value means that it could not be opened. The callers here hold
// the graph's lock around this call.
std::optional<std::string> stored_node_text(const MemoryGraph& graph, const MemoryNode& stored) {
  if (!is_own_sealed_sentinel(stored.id, stored.content)) return stored.content;
  // Opened as held: no page-in, no hot cache, no access counted.
  const auto opened = graph.get_node_thin(stored.id);
  // If the opened node still carries its sentinel, the result is no value, so the placeholder is
  // not mistaken for text to search or show.
  if (!opened || is_own_sealed_sentinel(opened->id, opened->content)) return std::nullopt;
  return opened->content;
}

namespace {

// Nodes taken per page of a stored-node scan: the first page is small, so a
// search that its limit ends early reads little; later pages grow to the
// size of the store's paged readers.
constexpr std::size_t kScanFirstPage = 250;
constexpr std::size_t kScanMaxPage = 2000;

}  // namespace

// Works page by page in four steps: note under the lock which stubs need their stored record, read
// those records without the lock, build the entries under the lock again, then visit them without
// it. Slow store reads and the caller's own work therefore do not hold up other users of the
// graph.
void scan_stored_nodes(const MemoryGraph& graph, const std::vector<std::shared_ptr<MemoryNode>>& nodes,
                       const StoredNodeScan& options, const std::function<bool(ScannedNode&)>& visit) {
  // May be null for a graph without a store. needs_record then answers false for every node, and
  // entries are built from what the graph holds.
  const std::shared_ptr<GraphStore> store = graph.storage_backend();
  const auto passed_by = [&](const MemoryNode& node) { return options.skip && options.skip(node); };
  // A materialized node does not need its record. A stub does when the caller asks for every stub
  // to be read, or when the content it holds is unreadable.
  const auto needs_record = [&](const MemoryNode& node) {
    return store && !node._materialized && (options.read_every_stub || is_unreadable(node.content));
  };
  std::size_t page = kScanFirstPage;
  std::vector<std::string> to_read;
  std::unordered_map<std::string, StoredNodeText> records;
  std::vector<ScannedNode> taken;
  for (std::size_t pos = 0; pos < nodes.size();) {
    const std::size_t end = std::min(nodes.size(), pos + page);
    // Doubles up to the cap, so pages take 250, 500, 1000 and then 2000 nodes each.
    page = std::min(page * 2, kScanMaxPage);
    to_read.clear();
    {
      auto held = graph.lock();
      for (std::size_t i = pos; i < end; ++i) {
        // The list supplies just the id. The node is looked up afresh because it may have been
        // removed or replaced since the list was taken.
        const auto current = graph.get_raw_node(nodes[i]->id);
        if (current && !passed_by(*current) && needs_record(*current)) to_read.push_back(current->id);
      }
    }
    // The store is read without the graph's lock.
    records.clear();
    // A non-empty list also proves that store is set, since needs_record adds nothing without one.
    if (!to_read.empty())
      for (StoredNodeText& text : store->load_node_texts(to_read)) {
        // The key is copied out first because the record, its node_id included, is then moved into
        // the map.
        std::string id = text.node_id;
        records.emplace(std::move(id), std::move(text));
      }
    taken.clear();
    {
      auto held = graph.lock();
      for (std::size_t i = pos; i < end; ++i) {
        const auto current = graph.get_raw_node(nodes[i]->id);
        // Both tests are repeated because the lock was released during the store read: the node
        // may have gone, or may now be one to skip.
        if (!current || passed_by(*current)) continue;
        ScannedNode& out = taken.emplace_back();
        out.id = current->id;
        out.classification = current->epistemic.classification;
        out.confidence = current->epistemic.confidence;
        // A node that was materialized while the store was being read uses its live content, and
        // the record fetched for it is ignored.
        if (!current->_materialized) {
          if (auto it = records.find(current->id); it != records.end()) {
            if (it->second.content) out.text = std::move(it->second.content);
            // The record's confidence, where it has one, replaces the value copied from the stub
            // above.
            if (it->second.confidence) out.confidence = *it->second.confidence;
          }
        }
        // Covers materialized nodes as well as stubs with no record or a record without content.
        // The text can still end up unset, and the visitor receives the entry all the same.
        if (!out.text) out.text = stored_node_text(graph, *current);
      }
    }
    // The visitor runs without the lock. Returning false ends the whole scan: the rest of this
    // page is not visited and no further page is read.
    for (ScannedNode& node : taken)
      if (!visit(node)) return;
    pos = end;
  }
}

// ---- show ----------------------------------------------------------------------------

std::string _render_content(const std::optional<std::string>& content) {
  if (!content) return "Content: (none)";
  // Length is counted in code points, as is the cut below, so a multi-byte character is not split
  // and the reported numbers are characters, not bytes.
  const std::size_t length = base::cp_len(*content);
  // Content of exactly the limit is still shown whole. At 500 characters over it, the notice
  // reports 500 not shown.
  if (length <= SHOW_CONTENT_LIMIT) return "Content: " + *content;
  const auto limit = static_cast<long long>(SHOW_CONTENT_LIMIT);
  const auto full = static_cast<long long>(length);
  return "Content: " + base::cp_cut(*content, SHOW_CONTENT_LIMIT) + "\n... [TRUNCATED] showing " +
         base::group_thousands(limit) + " of " + base::group_thousands(full) + " characters; " +
         base::group_thousands(full - limit) +
         " not shown. The node is intact -- this view is bounded so the reply fits the daemon's 4 MB RPC cap "
         "and the reader's context window.";
}

namespace {

// What the show view prints of a node, copied out under the graph's lock.
struct ShowFields {
  std::string id;
  std::string content;
  std::string classification;
  double confidence = 0.0;
  std::string memory_kind;
  std::string state;
  double trust = 0.0;
  std::string origin;
  std::int64_t depth = 0;
  std::optional<std::string> sensitivity;
  std::vector<std::string> data_types;
  std::vector<std::string> entities;
  std::vector<std::string> domain;
  bool validated = false;
  std::vector<std::string> flags;
  // Counts all neighbors, while the list below stops at five. The difference between the two
  // becomes the "... and N more" line.
  std::size_t neighbor_count = 0;
  std::vector<std::string> neighbor_contents;  // the first five
};

// Copies everything in one hold of the lock, so the view describes the node at a single moment,
// and formatting can then run without the lock. Any field added to the view should be copied here,
// not read from the node later.
ShowFields copy_show_fields(MemoryGraph& graph, const MemoryNode& node) {
  auto held = graph.lock();
  ShowFields f;
  f.id = node.id;
  f.content = node.content;
  f.classification = upper_value(node.epistemic.classification);
  f.confidence = node.epistemic.confidence;
  f.memory_kind = std::string(value_text(node.memory_kind));
  f.state = std::string(value_text(node.state));
  f.trust = node.get_trust_score();
  f.origin = std::string(value_text(node.provenance->origin_type));
  f.depth = node.provenance->get_chain_depth();
  f.sensitivity = node.sensitivity;
  f.data_types = node.data_type_tags;
  f.entities = node.context->entities;
  f.domain = node.context->domain;
  f.validated = node.validation->validated;
  f.flags = node.validation->flags;
  const auto neighbors = graph.get_neighbors(node.id);
  f.neighbor_count = neighbors.size();
  for (std::size_t i = 0; i < neighbors.size() && i < kViewListedItems; ++i)
    f.neighbor_contents.push_back(neighbors[i]->content);
  return f;
}

}  // namespace

// Returns the text together with the full id of the node shown, or no id when nothing was found.
// The not-found message repeats the id as the caller gave it, not the resolved form.
std::pair<std::string, std::optional<std::string>> build_show_view(const ViewPipeline& pipeline,
                                                                   const std::string& node_id) {
  const auto resolved = resolve_partial_node_id(pipeline.graph, node_id);
  if (!resolved) return {not_found_text(node_id), std::nullopt};
  const auto node = pipeline.get_node(*resolved);
  // An id that resolved can still yield no node, so this second test is needed before the fields
  // are copied.
  if (!node) return {not_found_text(node_id), std::nullopt};
  const ShowFields f = copy_show_fields(pipeline.graph, *node);

  std::vector<std::string> lines{"Node Details", std::string(kViewRule), "ID: " + f.id, _render_content(f.content),
                                 ""};
  lines.push_back("Classification: " + f.classification);
  lines.push_back("Confidence: " + percent_number(f.confidence) + "%");
  lines.push_back("Memory Kind: " + f.memory_kind);
  lines.push_back("State: " + f.state);
  // The bracket stays open until the depth is known. With depth 2 the line ends in ", depth: 2)",
  // and with depth 0 the origin alone is followed by the bracket.
  std::string trust = "Trust Score: " + percent_number(f.trust) + "% (origin: " + f.origin;
  if (f.depth > 0) trust += ", depth: " + std::to_string(f.depth);
  lines.push_back(trust + ")");
  if (f.sensitivity && !f.sensitivity->empty()) lines.push_back("Sensitivity: " + base::py_upper(*f.sensitivity));
  if (!f.data_types.empty()) {
    std::vector<std::string> upper;
    for (const auto& tag : f.data_types) upper.push_back(base::py_upper(tag));
    lines.push_back("Data Types: " + joined(upper, ", "));
  }
  if (!f.entities.empty()) lines.push_back("Entities: " + joined(f.entities, ", "));
  if (!f.domain.empty()) {
    std::vector<std::string> quoted;
    // Each item is quoted in Python style, so the line reads like a Python list, for example ['a',
    // 'b'].
    for (const auto& item : f.domain) quoted.push_back(base::py_repr(std::string_view(item)));
    lines.push_back("Domain: [" + joined(quoted, ", ") + "]");
  }
  // Three outcomes are kept apart: a node that was not validated prints nothing here, one
  // validated without flags prints OK, and one with flags lists them.
  if (f.validated) {
    if (f.flags.empty()) {
      lines.push_back("Validation: OK (no issues)");
    } else {
      lines.push_back("");
      lines.push_back("Validation flags:");
      for (std::size_t i = 0; i < f.flags.size() && i < kViewListedItems; ++i) {
        std::string flag = f.flags[i];
        // A flag such as "low_trust" is shown as "Low Trust".
        std::replace(flag.begin(), flag.end(), '_', ' ');
        lines.push_back("  - " + base::py_title(flag));
      }
    }
  }
  // With seven neighbors this prints the count 7, five previews and "... and 2 more".
  if (f.neighbor_count > 0) {
    lines.push_back("");
    lines.push_back("Connections: " + std::to_string(f.neighbor_count));
    for (const auto& content : f.neighbor_contents) lines.push_back("  -> " + base::cp_preview(content, 40));
    if (f.neighbor_count > kViewListedItems)
      lines.push_back("  ... and " + std::to_string(f.neighbor_count - kViewListedItems) + " more");
  }
  return {join_view_lines(lines), f.id};
}

// ---- search ----------------------------------------------------------------------------

std::string _search_partial_line(std::int64_t scanned, std::int64_t unscannable, std::int64_t skipped_cold,
                                 std::int64_t unscanned) {
  // The total is rebuilt from the counts: 90 scanned, 5 cold, 3 encrypted and 2 unscanned read as
  // "covered 90 of 100". With no shortfall the result is empty, and the caller leaves the line
  // out.
  const std::int64_t shortfall = unscannable + skipped_cold + unscanned;
  if (shortfall == 0) return {};
  std::vector<std::string> reasons;
  if (skipped_cold != 0) reasons.push_back(std::to_string(skipped_cold) + " not yet warm (demand-paged)");
  if (unscannable != 0) reasons.push_back(std::to_string(unscannable) + " encrypted");
  if (unscanned != 0) reasons.push_back(std::to_string(unscanned) + " beyond the time budget");
  return "[PARTIAL] content scan covered " + std::to_string(scanned) + " of " + std::to_string(scanned + shortfall) +
         " active nodes; " + joined(reasons, ", ") +
         " -- results may be incomplete. A semantic recall covers all nodes; coverage grows as the graph warms.";
}

namespace {

// The snippet of a match (offsets in code points) in `content`.
std::string search_snippet(const std::string& content, std::size_t match_start, std::size_t match_end) {
  const std::size_t length = base::cp_len(content);
  if (length <= kSnippetWhole) return content;
  // The comparison guards an unsigned subtraction: a match at position 10 starts the snippet at 0
  // instead of wrapping round. In a content of 200 characters, a match from 50 to 55 gives
  // positions 30 to 95 with dots on both sides.
  const std::size_t start = match_start > kSnippetBefore ? match_start - kSnippetBefore : 0;
  const std::size_t end = std::min(length, match_end + kSnippetAfter);
  std::string out;
  if (start > 0) out += "...";
  out += base::cp_substr(content, start, end - start);
  if (end < length) out += "...";
  return out;
}

// Matches are kept aside until the scan is over, because the total and the coverage line are
// printed above them.
struct ListedMatch {
  std::string id;
  std::string classification;
  std::string snippet;
};

}  // namespace

// Counts every match the scan finds but builds snippets for just the first `limit` of them. Each
// scanned text is copied out under the lock and matched without it, so a slow pattern does not
// block the graph.
std::string build_search_view(const ViewPipeline& pipeline, std::string_view pattern, bool case_sensitive,
                              std::int64_t limit, std::optional<double> time_budget_s) {
  if (pipeline.node_count == 0) return "Memory graph is empty. Add memories first.";
  std::optional<base::Regex> regex;
  try {
    regex.emplace(pattern, content_search_options(case_sensitive));
  } catch (const base::RegexError& exc) {
    // A pattern that does not compile is answered as ordinary view text, so the caller needs no
    // handler for it.
    return "Invalid regex pattern: " + std::string(exc.what());
  }
  const base::Clock& clock = pipeline.graph.clock();
  std::optional<double> deadline;
  // No budget and a budget of zero both mean no deadline. A negative budget has already run out at
  // the first reading, and every node then counts as unscanned.
  if (time_budget_s && *time_budget_s != 0.0) deadline = clock.monotonic() + *time_budget_s;

  const std::size_t listed = count_or_zero(limit);
  std::vector<ListedMatch> matches;
  std::size_t match_count = 0;
  std::int64_t scanned = 0, unscannable = 0, skipped_cold = 0, unscanned = 0;
  // The nodes as stored: a sealed node is opened only when the scan reaches
  // it and its text is to be matched.
  const auto nodes = pipeline.graph.all_raw_nodes();
  for (std::size_t pos = 0; pos < nodes.size(); ++pos) {
    // Positions count every node, including those skipped, so the clock is read at 0, 2048, 4096
    // and so on. If time is up at 2048 of 5000 nodes, the remaining 2952 are added to unscanned.
    if (deadline && pos % kBudgetStride == 0 && clock.monotonic() > *deadline) {
      unscanned += static_cast<std::int64_t>(nodes.size() - pos);
      break;
    }
    std::string content;
    {
      auto held = pipeline.graph.lock();
      const MemoryNode& node = *nodes[pos];
      // A stub is counted and left alone, so a search does not page the graph in. This test comes
      // before the one for retraction, so a retracted stub counts as cold.
      if (!node._materialized) {
        ++skipped_cold;
        continue;
      }
      // A retracted node reached here enters none of the counts and so does not lower the reported
      // coverage.
      if (node.state == NodeState::RETRACTED) continue;
      std::optional<std::string> text = stored_node_text(pipeline.graph, node);
      // This test must also catch a missing text, because the value is dereferenced right after
      // it.
      if (is_unreadable(text)) {
        ++unscannable;
        continue;
      }
      content = std::move(*text);
    }
    base::RegexMatch m;
    try {
      m = regex->search(content);
    } catch (const base::RegexLimitError&) {
      // No verdict on this node: it counts with the nodes the scan did not cover.
      ++unscanned;
      continue;
    }
    // Counted once the pattern has given a verdict, match or not, so a node that hit the match
    // limit is not counted twice.
    ++scanned;
    if (!m) continue;
    ++match_count;
    // Past the limit a match still adds to the total, but its snippet is not built.
    if (matches.size() >= listed) continue;
    ListedMatch rec;
    {
      auto held = pipeline.graph.lock();
      rec.id = std::string(base::short_id(nodes[pos]->id));
      rec.classification = upper_value(nodes[pos]->epistemic.classification);
    }
    // The regex reports byte offsets while the snippet works in code points. In "éab", a match on
    // "b" starts at byte 3 but at code point 2.
    rec.snippet = search_snippet(content, base::byte_to_cp(content, m.start()), base::byte_to_cp(content, m.end()));
    matches.push_back(std::move(rec));
  }

  const std::string coverage = _search_partial_line(scanned, unscannable, skipped_cold, unscanned);
  if (match_count == 0) {
    std::string out = "No matches found for: " + std::string(pattern);
    // Coverage is added to an empty result too, so that "no matches" is not read as "not in the
    // graph" when part of it was left out.
    if (!coverage.empty()) out += "\n" + coverage;
    return out;
  }
  std::vector<std::string> lines{"Search: " + std::string(pattern), "Matches: " + std::to_string(match_count)};
  if (!coverage.empty()) lines.push_back(coverage);
  lines.emplace_back();
  for (std::size_t i = 0; i < matches.size(); ++i) {
    lines.push_back(std::to_string(i + 1) + ". [" + matches[i].id + "] " + matches[i].classification);
    lines.push_back("   " + matches[i].snippet);
  }
  // With 25 matches and a limit of 10 this says 15 more. With a limit of zero, all of them are
  // reported here and none is listed.
  if (match_count > listed)
    lines.push_back("... and " + std::to_string(match_count - listed) + " more matches");
  return join_view_lines(lines);
}

// ---- history and lists -------------------------------------------------------------------

std::string build_history_view(const ViewPipeline& pipeline, const std::string& node_id) {
  const auto resolved = resolve_partial_node_id(pipeline.graph, node_id);
  if (!resolved) return not_found_text(node_id);
  const auto node = pipeline.get_node(*resolved);
  if (!node) return not_found_text(node_id);

  std::vector<std::string> lines{"History for: " + std::string(base::short_id(*resolved)), std::string(kViewRule)};
  // ep and tm below are references into the node, so the lock is held until the last field has
  // been read and is released just before the lines are joined.
  auto held = pipeline.graph.lock();
  const auto& ep = node->epistemic;
  const auto& tm = node->temporal;
  lines.push_back("Content: " + base::cp_preview(node->content, 60));
  lines.emplace_back();
  lines.emplace_back("Timeline:");
  lines.push_back("  [CREATED] " + view_time(tm.created_at));
  if (tm.consolidated_at) lines.push_back("  [CONSOLIDATED] " + view_time(*tm.consolidated_at));
  // Both conditions are needed: the count says that there is something to report, and the time is
  // optional and dereferenced below. The contradiction block follows the same pattern.
  if (ep.verification_count > 0 && ep.last_verified) {
    lines.push_back("  [VERIFIED] " + view_time(*ep.last_verified) + " via " +
                    std::string(value_text(ep.verification_method)));
    lines.push_back("            Verification count: " + std::to_string(ep.verification_count));
  }
  if (ep.contradiction_count > 0 && ep.last_contradiction) {
    lines.push_back("  [CONTESTED] " + view_time(*ep.last_contradiction));
    lines.push_back("              Contradiction count: " + std::to_string(ep.contradiction_count));
  }
  lines.push_back("  [ACCESSED] " + view_time(tm.last_accessed) + " (total: " + std::to_string(tm.access_count) +
                  "x)");
  lines.emplace_back();
  lines.push_back("Current State: " + upper_value(node->state));
  lines.push_back("Classification: " + upper_value(ep.classification));
  lines.push_back("Confidence: " + percent_number(ep.confidence) + "%");
  // An empty id counts as no link, as it does for supersedes below.
  if (node->superseded_by && !node->superseded_by->empty()) {
    lines.emplace_back();
    lines.emplace_back("Supersession:");
    lines.push_back("  Superseded by: " + std::string(base::short_id(*node->superseded_by)));
  }
  if (node->supersedes && !node->supersedes->empty()) {
    lines.emplace_back();
    lines.emplace_back("Supersession:");
    lines.push_back("  Supersedes: " + std::string(base::short_id(*node->supersedes)));
  }
  // Depth zero omits the whole block. Above zero, the depth is printed even if no sources are
  // recorded, and at most three source ids follow it.
  const std::int64_t depth = node->provenance->get_chain_depth();
  if (depth > 0) {
    lines.emplace_back();
    lines.push_back("Derivation depth: " + std::to_string(depth));
    const auto& sources = node->provenance->derived_from;
    if (!sources.empty()) {
      std::vector<std::string> shorts;
      for (std::size_t i = 0; i < sources.size() && i < 3; ++i) shorts.emplace_back(base::short_id(sources[i]));
      lines.push_back("  Derived from: " + joined(shorts, ", "));
    }
  }
  held.unlock();
  return join_view_lines(lines);
}

// Each filter fills the same node list, and one listing loop then serves them all. The filter is
// matched without regard to case or outer spaces, so " Facts " works and a filter of spaces alone
// lists every node.
std::string build_nodes_view(const ViewPipeline& pipeline, std::string_view filter_type, std::int64_t limit) {
  if (pipeline.node_count == 0) return "Memory graph is empty.";
  const std::string filter(base::py_strip(base::py_lower(filter_type)));
  // The nodes as stored: only the sealed ones listed are opened, for their
  // previews.
  std::vector<std::shared_ptr<MemoryNode>> nodes;
  // The ids and their nodes are taken in one hold of the lock so that they agree. An id without a
  // node is dropped and does not count in the total.
  const auto stored_of_class = [&](EpistemicClassification classification) {
    auto held = pipeline.graph.lock();
    for (const std::string& id : pipeline.graph.ids_by_classification(classification))
      if (auto node = pipeline.graph.get_raw_node(id)) nodes.push_back(std::move(node));
  };
  std::string title;
  if (filter == "facts") {
    stored_of_class(EpistemicClassification::FACT);
    title = "Facts";
  } else if (filter == "assumptions") {
    stored_of_class(EpistemicClassification::ASSUMPTION);
    title = "Assumptions";
  } else if (filter == "speculations") {
    stored_of_class(EpistemicClassification::SPECULATION);
    title = "Speculations";
  } else if (!filter.empty()) {
    return "Unknown filter: " + std::string(filter_type) + ". Use: facts, assumptions, speculations";
  } else {
    nodes = pipeline.graph.all_raw_nodes();
    title = "All Nodes";
  }
  // The smaller of the two keeps the loop's index in range. A zero or negative limit leaves the
  // title with its total and the "more" line.
  const std::size_t listed = std::min(count_or_zero(limit), nodes.size());
  std::vector<std::string> lines{title + ": " + std::to_string(nodes.size()), ""};
  {
    auto held = pipeline.graph.lock();
    for (std::size_t i = 0; i < listed; ++i) {
      // A sealed node that cannot be opened still gets its line, with the sentinel in place of its
      // content.
      const MemoryNode& node = *nodes[i];
      const std::string text =
          stored_node_text(pipeline.graph, node).value_or(std::string(ENCRYPTED_CONTENT_SENTINEL));
      lines.push_back(fmt::format("[{}] {} ({}%): {}", base::short_id(node.id), upper_value(node.epistemic.classification),
                                  percent_number(node.epistemic.confidence), base::cp_preview(text, 50)));
    }
  }
  if (nodes.size() > listed) lines.push_back("... and " + std::to_string(nodes.size() - listed) + " more");
  return join_view_lines(lines);
}

// ---- deep recall ---------------------------------------------------------------------------

namespace {

// The mutex guards the pointer alone. Calls into the factory are made outside it, on a copy.
struct RecursiveFactorySlot {
  std::mutex mu;
  std::shared_ptr<RecursiveRetrieverFactory> factory;
};

RecursiveFactorySlot& recursive_factory_slot() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static RecursiveFactorySlot& slot = *new RecursiveFactorySlot;
  return slot;
}

}  // namespace

// Replaces whatever was registered before, and a null pointer leaves deep recall unavailable. A
// recall that already holds the earlier factory carries on with it.
void set_recursive_retriever_factory(std::shared_ptr<RecursiveRetrieverFactory> factory) {
  auto& slot = recursive_factory_slot();
  std::lock_guard lk(slot.mu);
  slot.factory = std::move(factory);
}

std::shared_ptr<RecursiveRetrieverFactory> recursive_retriever_factory() {
  auto& slot = recursive_factory_slot();
  std::lock_guard lk(slot.mu);
  return slot.factory;
}

DeepRecallResult run_recall_deep(const ViewPipeline& pipeline, const std::string& query, std::int64_t max_passes,
                                 std::int64_t limit, bool use_llm, std::shared_ptr<void> llm_provider,
                                 std::shared_ptr<void> rate_limiter) {
  // This copy keeps the factory alive through create and retrieve, even if another thread
  // registers a new one meanwhile.
  const auto factory = recursive_retriever_factory();
  if (!factory)
    throw RecursiveRetrieverUnavailable(
        "Deep recall needs a recursive retriever, and the host has registered none "
        "(set_recursive_retriever_factory)");
  // Requests out of range are clamped, not refused: 0 passes become 1, 50 become 10, and a limit
  // of 500 becomes 100. Without use_llm the provider and the rate limiter are withheld as well, so
  // the retriever is not handed either of them.
  RecursiveRetrieverParts parts{
      RecursiveRetrievalConfig{std::clamp<std::int64_t>(max_passes, 1, 10), std::clamp<std::int64_t>(limit, 1, 100),
                               use_llm},
      pipeline.graph, pipeline.retriever, use_llm ? std::move(llm_provider) : nullptr,
      use_llm ? std::move(rate_limiter) : nullptr};
  auto retriever = factory->create(parts);
  if (!retriever) throw RecursiveRetrieverUnavailable("The recursive retriever factory built no retriever");
  return retriever->retrieve(query);
}

// Rewrites result.nodes in place, keeping its order, and returns how many entries were dropped.
// The other figures in the result, such as total_unique_nodes, are left as the retriever set them.
std::int64_t filter_recall_deep_by_dates(const ViewPipeline& pipeline, DeepRecallResult& result,
                                         std::string_view date_from, std::string_view date_to) {
  if (date_from.empty() && date_to.empty()) return 0;
  // A bound that is empty or yields no parsed time leaves its side open.
  const auto lower = parse_iso_or_none(date_from);
  const auto upper = parse_iso_or_none(date_to);
  std::vector<DeepRecallEntry> kept;
  std::int64_t removed = 0;
  for (auto& entry : result.nodes) {
    const auto node = pipeline.get_node(entry.node_id);
    std::optional<base::Timestamp> created;
    if (node) {
      auto held = pipeline.graph.lock();
      created = node->temporal.created_at;
    }
    // Both bounds are inclusive, so an entry created exactly at either one is kept. An entry whose
    // node cannot be found has no creation time and is removed.
    if (!created || (lower && *created < lower->instant) || (upper && *created > upper->instant)) {
      ++removed;
      continue;
    }
    kept.push_back(std::move(entry));
  }
  result.nodes = std::move(kept);
  return removed;
}

namespace {

// One shown entry of a deep recall, in either form.
struct RecallLine {
  std::string activation;
  std::string label;
  std::string short_id;
  std::string content;
};

// Works even when the node is gone: the entry's own content is used and the label becomes "?". The
// entry's content also comes first when the node exists.
RecallLine recall_line(const ViewPipeline& pipeline, const DeepRecallEntry& entry, bool compact) {
  RecallLine line;
  line.activation = fmt::format("{:.3f}", entry.activation);
  const auto node = pipeline.get_node(entry.node_id);
  std::string content = entry.content;
  if (node) {
    auto held = pipeline.graph.lock();
    // The node's content steps in just when the entry's is unreadable and the node has some text,
    // so an empty node does not blank the line.
    if (is_unreadable(content) && !node->content.empty()) content = node->content;
    line.label = upper_value(node->epistemic.classification);
    // The compact form keeps four characters, so a label "ASSUMPTION" would read "ASSU".
    if (compact) line.label = base::cp_cut(line.label, 4);
  } else {
    line.label = "?";
  }
  line.content = base::cp_shorten(content, compact ? 40 : 80);
  line.short_id = std::string(base::short_id(entry.node_id));
  return line;
}

// An entry found in passes 1 and 3 reads "pass 1,3". Missing and empty pass lists both read "?".
std::string pass_label(const DeepRecallEntry& entry) {
  if (!entry.found_in_passes || entry.found_in_passes->empty()) return "?";
  std::string out = "pass ";
  for (std::size_t i = 0; i < entry.found_in_passes->size(); ++i) {
    if (i > 0) out.push_back(',');
    out += std::to_string((*entry.found_in_passes)[i]);
  }
  return out;
}

}  // namespace

// Returns the text and the ids of the entries it shows, in the order shown. Entries cut off by the
// limit are left out of both.
std::pair<std::string, std::vector<std::string>> format_recall_deep_result(
    const ViewPipeline& pipeline, const std::string& query, const DeepRecallResult& result, std::int64_t limit,
    std::string_view form, const std::optional<std::vector<std::string>>& header_extra_lines,
    const std::optional<std::vector<std::string>>& compact_extra_lines) {
  const std::size_t shown = std::min(count_or_zero(limit), result.nodes.size());
  std::vector<std::string> accessed;
  for (std::size_t i = 0; i < shown; ++i) accessed.push_back(result.nodes[i].node_id);
  // Any other value of form, including an unknown one, selects the long layout.
  const bool compact = form == "compact";
  const std::string coverage = percent_number(result.cluster_coverage) + "%";

  std::vector<std::string> lines;
  if (compact) {
    lines.push_back("Q: " + query + " (" + std::to_string(result.total_passes) + " passes, " +
                    std::to_string(result.total_unique_nodes) + " unique, " + coverage + " coverage)");
    // The extra lines go between the header and the numbered entries. Each layout reads its own
    // list and ignores the other.
    if (compact_extra_lines) lines.insert(lines.end(), compact_extra_lines->begin(), compact_extra_lines->end());
    for (std::size_t i = 0; i < shown; ++i) {
      const RecallLine l = recall_line(pipeline, result.nodes[i], true);
      lines.push_back(std::to_string(i + 1) + ". [" + l.short_id + "] " + l.label + " [" + l.activation + "] " +
                      l.content);
    }
    return {join_view_lines(lines), std::move(accessed)};
  }

  lines.push_back("Query: " + query);
  lines.push_back("Passes: " + std::to_string(result.total_passes) +
                  ", Unique results: " + std::to_string(result.total_unique_nodes));
  // The slash joins a count and a percentage, not a count and a total: 3 clusters at a coverage of
  // 0.75 print as "3/75% coverage".
  lines.push_back("Clusters: " + std::to_string(result.clusters_covered.size()) + "/" + coverage +
                  " coverage, Diversity: " + fmt::format("{:.2f}", result.topic_diversity));
  lines.push_back("Termination: " + result.termination_reason);
  lines.push_back("Volume: " + fmt::format("{:.2f}", result.volume_achieved));
  if (header_extra_lines) lines.insert(lines.end(), header_extra_lines->begin(), header_extra_lines->end());
  lines.emplace_back();
  lines.emplace_back("Results:");
  for (std::size_t i = 0; i < shown; ++i) {
    const DeepRecallEntry& entry = result.nodes[i];
    const RecallLine l = recall_line(pipeline, entry, false);
    lines.push_back(std::to_string(i + 1) + ". [" + l.short_id + "] " + l.label + " (" + pass_label(entry) + ") [" +
                    l.activation + "]");
    lines.push_back("   " + l.content);
  }
  lines.emplace_back();
  lines.emplace_back("Pass Summary:");
  // All recorded passes are listed, whatever the limit on entries. A line reads like "Pass 2:
  // 'query' -> 4 new, 1 dup", with the strategy and the LLM mark added where they apply.
  for (const PassRecord& pass : result.passes) {
    std::string line = "  Pass " + std::to_string(pass.pass_number) + ": '" + base::cp_preview(pass.query, 50) +
                       "' -> " + std::to_string(pass.new_node_ids.size()) + " new, " +
                       std::to_string(pass.duplicate_count) + " dup";
    if (!pass.refinement_strategy.empty()) line += " [" + pass.refinement_strategy + "]";
    if (pass.llm_used) line += " +LLM";
    lines.push_back(std::move(line));
  }
  if (result.clarion_triggered) {
    lines.emplace_back();
    lines.push_back("[Clarionbound triggered: " + result.termination_reason + "]");
  }
  return {join_view_lines(lines), std::move(accessed)};
}

}  // namespace orvel::core
