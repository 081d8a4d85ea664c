#pragma once
// Memory views: bounded plain text about the memory graph for a reader that a
// host serves (an assistant's context window, a person at a terminal). One
// memory in full, a pattern search over the content held in memory, one
// memory's timeline, the lists of facts, assumptions or speculations, and the
// run, date filter and text of a multi-pass ("deep") recall.
//
// The views never change the graph, write no log and keep nothing between
// calls. Node fields are copied out under the graph's lock; matching and
// formatting run on the copies. A reader's bad request (an empty graph, an id
// that names no node, an unknown filter, a pattern that does not compile) is
// answered with a message text; errors of the graph, the pipeline or a node
// reach the caller. Every length, cut and offset counts code points.
//
// Deep recall runs a recursive retriever that the host supplies through a
// registered factory; this package ships none. Without one, run_recall_deep
// throws RecursiveRetrieverUnavailable and every other view works.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/base/regex.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/node_enums.hpp"

namespace orvel::core {

class MemoryGraph;
class MemoryNode;

// The most characters of a node's content that the show view prints.
inline constexpr std::size_t SHOW_CONTENT_LIMIT = 16384;

// What the host hands every view. `get_node` takes a full id and returns the
// node or null; `node_count` is the number of nodes of `graph`, read as a
// value. `retriever` is the host's spreading-activation retriever, an opaque
// handle that deep recall only hands on.
struct ViewPipeline {
  MemoryGraph& graph;
  std::function<std::shared_ptr<MemoryNode>(const std::string&)> get_node;
  std::size_t node_count = 0;
  std::shared_ptr<void> retriever;
};

// ---- node lookup ------------------------------------------------------------------

// How a stored id relates to a prepared query (lower-cased, trimmed text).
enum class IdMatch : std::uint8_t { none, prefix, whole };
IdMatch match_node_id(std::string_view id, std::string_view prepared_query);
// The text a query id is compared in: lower-cased, then trimmed.
std::string prepare_id_query(std::string_view partial);

// The id of the node that `partial` names, compared without regard to case
// and surrounding blanks: the node whose id equals it, else the first node in
// map order whose id begins with it. Nothing for blank text or no match.
std::optional<std::string> resolve_partial_node_id(const MemoryGraph& graph, std::string_view partial);

// An ISO 8601 date or date-time ("Z" read as +00:00); a text without an offset
// is taken as UTC. Nothing for empty or unparsable text.
std::optional<base::ZonedTimestamp> parse_iso_or_none(std::string_view value);

// Regex options of a content search: case-insensitive unless asked, anchors
// at the ends of the content, under match and depth limits.
base::RegexOptions content_search_options(bool case_sensitive);

// The text of a node taken from a walk over the stored nodes
// (MemoryGraph::all_raw_nodes): its content as held; for a node the graph
// keeps sealed, its opened text (that node alone is opened), or nothing when
// it cannot be opened. Call under the graph's lock.
std::optional<std::string> stored_node_text(const MemoryGraph& graph, const MemoryNode& stored);

// One node met by scan_stored_nodes, as the graph held it when the scan took
// it. `text` is what stored_node_text gives, or for a stub the content of its
// stored record when the record gives one; `confidence` is the stub's record's
// when it gives one, else the node's own.
struct ScannedNode {
  std::string id;
  EpistemicClassification classification = EpistemicClassification::ASSUMPTION;
  double confidence = 0.0;
  std::optional<std::string> text;
};

struct StoredNodeScan {
  // Read the record of every stub (for its confidence), not only of the
  // stubs whose own content cannot be read (an encrypted store's
  // placeholder).
  bool read_every_stub = false;
  // Nodes the scan passes by, neither read nor visited; tested under the
  // graph's lock on the node as the graph then holds it.
  std::function<bool(const MemoryNode&)> skip;
};

// Walks `nodes` (nodes of the graph, e.g. all_raw_nodes) in their order and
// hands `visit` each node the graph still holds; `visit` answers false to end
// the walk and runs without the graph's lock. The stubs' records are read
// through the graph's store (load_node_texts) a page at a time, outside the
// graph's lock, and dropped once visited: no node is paged in, cached or
// counted as accessed. A node forgotten while its page was read is passed
// by; one paged in meanwhile is taken as the graph then holds it. Errors of
// the store and of `visit` reach the caller.
void scan_stored_nodes(const MemoryGraph& graph, const std::vector<std::shared_ptr<MemoryNode>>& nodes,
                       const StoredNodeScan& options, const std::function<bool(ScannedNode&)>& visit);

// ---- show ----------------------------------------------------------------------------

// The show view's content line(s); nothing stands for content that is absent.
std::string _render_content(const std::optional<std::string>& content);

// The node `node_id` names (whole or a leading part of its id) with its
// metadata and connections, and its id; ("Node not found: <node_id>", none)
// when there is none.
std::pair<std::string, std::optional<std::string>> build_show_view(const ViewPipeline& pipeline,
                                                                   const std::string& node_id);

// ---- search ----------------------------------------------------------------------------

// Lists the nodes whose in-memory content matches `pattern` (at most `limit`
// of them; a negative limit counts as 0). A time budget that is set and not
// zero bounds the scan on the graph's monotonic clock. Stubs are never paged
// in; what the scan left out is counted in its coverage line.
std::string build_search_view(const ViewPipeline& pipeline, std::string_view pattern,
                              bool case_sensitive = false, std::int64_t limit = 20,
                              std::optional<double> time_budget_s = std::nullopt);
// The coverage line of a search, or "" when no node was left out.
std::string _search_partial_line(std::int64_t scanned, std::int64_t unscannable,
                                 std::int64_t skipped_cold = 0, std::int64_t unscanned = 0);

// ---- history and lists -------------------------------------------------------------------

std::string build_history_view(const ViewPipeline& pipeline, const std::string& node_id);
// `filter_type`: "facts", "assumptions", "speculations" (any case, blanks
// around allowed) or empty for every node.
std::string build_nodes_view(const ViewPipeline& pipeline, std::string_view filter_type = "",
                             std::int64_t limit = 20);

// ---- deep recall ---------------------------------------------------------------------------

// One entry of a deep-recall result.
struct DeepRecallEntry {
  std::string node_id;
  std::string content;  // as the retriever delivered it; may be unreadable
  double activation = 0.0;
  std::optional<std::vector<std::int64_t>> found_in_passes;
};

// One pass of a deep recall.
struct PassRecord {
  std::int64_t pass_number = 0;
  std::string query;
  std::vector<std::string> new_node_ids;
  std::int64_t duplicate_count = 0;
  std::string refinement_strategy;  // empty: the query was not refined
  bool llm_used = false;
};

struct DeepRecallResult {
  std::vector<DeepRecallEntry> nodes;
  std::int64_t total_passes = 0;
  std::int64_t total_unique_nodes = 0;
  double cluster_coverage = 0.0;  // 1.0 is 100%
  std::vector<std::string> clusters_covered;
  double topic_diversity = 0.0;
  std::string termination_reason;
  double volume_achieved = 0.0;
  std::vector<PassRecord> passes;
  bool clarion_triggered = false;
};

struct RecursiveRetrievalConfig {
  std::int64_t max_passes = 4;
  std::int64_t max_total_results = 15;
  bool enable_llm_refinement = false;
};

// The host's multi-pass retriever.
class RecursiveRetriever {
 public:
  virtual ~RecursiveRetriever() = default;
  virtual DeepRecallResult retrieve(const std::string& query) = 0;
};

// What a recursive retriever is built from. The retriever, provider and rate
// limiter are opaque handles of the host's types.
struct RecursiveRetrieverParts {
  RecursiveRetrievalConfig config;
  MemoryGraph& graph;
  std::shared_ptr<void> gossip_retriever;
  std::shared_ptr<void> llm_provider;
  std::shared_ptr<void> rate_limiter;
};

class RecursiveRetrieverFactory {
 public:
  virtual ~RecursiveRetrieverFactory() = default;
  virtual std::unique_ptr<RecursiveRetriever> create(const RecursiveRetrieverParts& parts) = 0;
};

// Registers the factory deep recall builds its retriever with (null removes it).
void set_recursive_retriever_factory(std::shared_ptr<RecursiveRetrieverFactory> factory);
std::shared_ptr<RecursiveRetrieverFactory> recursive_retriever_factory();

// Deep recall was asked for and no recursive retriever is registered.
class RecursiveRetrieverUnavailable : public base::Error {
 public:
  using base::Error::Error;
};

// Builds the retriever (passes clamped to 1..10, limit to 1..100; the provider
// and rate limiter are handed on only with `use_llm`) and returns what its
// retrieve gives for `query`.
DeepRecallResult run_recall_deep(const ViewPipeline& pipeline, const std::string& query,
                                 std::int64_t max_passes = 4, std::int64_t limit = 15, bool use_llm = false,
                                 std::shared_ptr<void> llm_provider = nullptr,
                                 std::shared_ptr<void> rate_limiter = nullptr);

// Keeps the entries whose node was created within [date_from, date_to] (an
// empty or unparsable bound is no bound; entries whose node is missing go);
// returns how many were removed. Both bounds empty: nothing is touched.
std::int64_t filter_recall_deep_by_dates(const ViewPipeline& pipeline, DeepRecallResult& result,
                                         std::string_view date_from = "", std::string_view date_to = "");

// The text of a deep recall in the "compact" form or, for any other `form`, the
// full form, and the ids of the entries shown (the first `limit`).
std::pair<std::string, std::vector<std::string>> format_recall_deep_result(
    const ViewPipeline& pipeline, const std::string& query, const DeepRecallResult& result, std::int64_t limit,
    std::string_view form = "full", const std::optional<std::vector<std::string>>& header_extra_lines = std::nullopt,
    const std::optional<std::vector<std::string>>& compact_extra_lines = std::nullopt);

}  // namespace orvel::core
