// ClusterDetector: building a cluster from a community (name, key terms,
// domain tags, centroid, level) and marking gateway nodes.
#include <utf8proc.h>

#include <algorithm>
#include <exception>

#include "orvel/clustering/cluster_detector.hpp"
#include "orvel/clustering/cluster_detector_internal.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"

namespace orvel::clustering {

namespace {

// Letters and numbers (Unicode categories L* and N*).
bool is_term_char(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    // Punctuation, symbols, spaces and combining marks all land here. An accent stored as its own
    // code point is therefore dropped from a term while its base letter stays.
    default:
      return false;
  }
}

// Both limits are inclusive: 50 members give TOPIC, 51 to 500 give DOMAIN, and 501 or more give
// AREA.
core::ClusterLevel level_for_size(std::size_t members) {
  if (members <= 50) return core::ClusterLevel::TOPIC;
  if (members <= 500) return core::ClusterLevel::DOMAIN;
  return core::ClusterLevel::AREA;
}

}  // namespace

// Entries must be lower case, because _extract_key_terms lowers the text before it looks words up.
// That method also drops terms of three characters or fewer, so only the longer entries change its
// result. The views point at string literals, which live as long as the program.
const std::unordered_set<std::string_view>& ClusterDetector::stop_words() {
  static const std::unordered_set<std::string_view> words = {
      "a",     "above",  "after",   "again",  "all",     "also",  "an",    "and",   "any",
      "are",   "as",     "at",      "be",     "been",    "before", "being", "below", "between",
      "both",  "but",    "by",      "can",    "could",   "dare",  "did",   "do",    "does",
      "during", "each",  "either",  "every",  "few",     "for",   "from",  "further", "had",
      "has",   "have",   "here",    "how",    "in",      "into",  "is",    "just",  "may",
      "might", "more",   "most",    "must",   "need",    "neither", "no",  "nor",   "not",
      "now",   "of",     "on",      "once",   "only",    "or",    "other", "ought", "same",
      "shall", "should", "so",      "some",   "such",    "than",  "that",  "the",   "then",
      "there", "this",   "through", "to",     "too",     "under", "used",  "very",  "was",
      "were",  "when",   "where",   "why",    "will",    "with",  "would", "yet"};
  return words;
}

// Builds the record without registering it: detect() puts it into clusters_ and maps its members.
// The index is the position among the communities that detect() kept and is used only for naming.
core::ClusterPtr ClusterDetector::_create_cluster_from_community(const Community& community,
                                                                 std::size_t index) {
  RunScope scope(*this);
  core::ClusterFields fields;
  fields.id = new_cluster_id();
  fields.name = _generate_cluster_name(community, index);
  fields.centroid_node_id = _find_centroid(community);
  fields.level = level_for_size(community.size());
  fields.state = core::ClusterState::ACTIVE;
  // Copied rather than moved, since the tag step below and the caller's member loop still read the
  // community.
  fields.child_ids = community;
  fields.node_count = static_cast<std::int64_t>(community.size());
  fields.auto_detected = true;
  fields.detection_algorithm = std::string(detection_algorithm_value(config_.algorithm));
  core::ClusterPtr cluster = core::get_cluster_class()->create(std::move(fields), graph_.clock());
  std::vector<std::string> tags = _extract_domain_tags(community);
  // The cut comes after most_common has ordered the tags, so the first five in that order stay.
  if (tags.size() > 5) tags.resize(5);
  cluster->domain_tags = std::move(tags);
  return cluster;
}

// Tries the sources in turn and stops at the first that yields something: domains, then memory
// kinds. Ids the graph doesn't know are skipped. A domain is returned bare, so two clusters with
// the same top domain share a name; callers must tell clusters apart by id.
std::string ClusterDetector::_generate_cluster_name(const Community& community, std::size_t index) {
  RunScope scope(*this);
  Counts domains;
  for (const std::string& id : community)
    if (core::MemoryGraph::NodePtr node = graph_.get_node(id))
      for (const std::string& domain : node->context->domain) ++domains[domain];
  if (auto top = top_counted(domains)) return *top;

  Counts kinds;
  for (const std::string& id : community)
    if (core::MemoryGraph::NodePtr node = graph_.get_node(id))
      ++kinds[std::string(core::value_text(node->memory_kind))];
  // Kinds repeat easily across clusters, so the index is appended: a top kind of "note" at index 2
  // becomes "note_2".
  if (auto top = top_counted(kinds)) return *top + "_" + std::to_string(index);

  const auto terms = most_common(_extract_key_terms(community));
  if (terms.size() >= 2) return terms[0].first + "_" + terms[1].first;
  if (terms.size() == 1) return terms[0].first;
  return "cluster_" + std::to_string(index);
}

// Counts occurrences, not nodes: a word used three times in one node adds three. Text is lowered
// first so that case variants share one entry and match the stop words.
Counts ClusterDetector::_extract_key_terms(const Community& community) {
  RunScope scope(*this);
  const auto& stops = stop_words();
  Counts terms;
  for (const std::string& id : community) {
    core::MemoryGraph::NodePtr node = graph_.get_node(id);
    if (!node || node->content.empty()) continue;
    for (const std::string& piece : base::py_split(base::py_lower(node->content))) {
      std::string term;
      std::size_t length = 0;
      // next_code_point moves i past the character it reads, so start to i spans that character's
      // bytes. Characters that aren't letters or numbers are cut out and the rest is joined:
      // "don't" becomes "dont" and "follow-up" becomes "followup".
      for (std::size_t i = 0; i < piece.size();) {
        const std::size_t start = i;
        const char32_t cp = base::next_code_point(piece, i);
        if (!is_term_char(cp)) continue;
        term.append(piece, start, i - start);
        ++length;
      }
      // Length counts code points, not bytes. "été" takes five bytes in composed UTF-8 but has
      // length 3, so it is left out like any three-letter word.
      if (length > 3 && !stops.contains(term)) ++terms[term];
    }
  }
  return terms;
}

std::vector<std::string> ClusterDetector::_extract_domain_tags(const Community& community) {
  RunScope scope(*this);
  Counts domains;
  for (const std::string& id : community)
    if (core::MemoryGraph::NodePtr node = graph_.get_node(id))
      for (const std::string& domain : node->context->domain) ++domains[domain];
  std::vector<std::string> tags;
  // The names are moved out of the temporary list that most_common returns, so domains itself is
  // untouched.
  for (auto& [domain, count] : most_common(domains)) tags.push_back(std::move(domain));
  return tags;
}

// Picks the member with the highest degree centrality. An empty community has none, and a single
// member is returned without any graph work. The first member stands in when the calculation
// throws or returns nothing.
std::optional<std::string> ClusterDetector::_find_centroid(const Community& community) {
  if (community.empty()) return std::nullopt;
  if (community.size() == 1) return community.front();
  RunScope scope(*this);
  const std::vector<std::uint32_t> vertices = run_graph().vertices_of(community);
  try {
    const auto centrality = algorithms_->degree_centrality(run_graph(), vertices);
    if (!centrality.empty()) {
      auto best = centrality.begin();
      // The strict comparison keeps the earliest entry on a tie, so the result then depends on the
      // order in which centrality is iterated.
      for (auto it = centrality.begin(); it != centrality.end(); ++it)
        if (it->second > best->second) best = it;
      return run_graph().id(best->first);
    }
  } catch (const std::exception& e) {
    cluster_detector_logger()->debug("Cluster hub node centrality guard failed: {}", e.what());
  }
  return community.front();
}

// Needs clusters_ and node_to_cluster_ filled for all clusters first, because a member is judged
// by the clusters its neighbours belong to. These pointers refer to strings held in
// node_to_cluster_, so that map must not change while the step runs.
void ClusterDetector::_identify_gateways() {
  RunScope scope(*this);
  const IdGraph& g = run_graph();
  // The detector's cluster of every vertex, looked up once for the step.
  std::vector<const std::string*> cluster_of(g.node_count(), nullptr);
  for (std::uint32_t v = 0; v < g.node_count(); ++v) {
    const std::string* cid = node_to_cluster_.find(g.id(v));
    if (cid && !cid->empty()) cluster_of[v] = cid;
  }
  clusters_.for_each([&](const std::string&, const core::ClusterPtr& cluster) {
    std::vector<std::string> gateways;
    for (const std::string& member : cluster->child_ids) {
      // A cluster can list a member that has no vertex in the run graph; it can't be judged and is
      // passed over.
      const std::optional<std::uint32_t> v = g.vertex(member);
      if (!v) continue;
      std::int64_t cross_cluster_count = 0;
      std::vector<std::string> connected_clusters;  // distinct, in order of first meeting
      for (std::uint32_t u : g.neighbors(*v)) {
        const std::string* cid = cluster_of[u];
        // Neighbours without a cluster don't count as crossings, nor do those in this same
        // cluster.
        if (cid == nullptr || *cid == cluster->id) continue;
        ++cross_cluster_count;
        if (std::find(connected_clusters.begin(), connected_clusters.end(), *cid) ==
            connected_clusters.end())
          connected_clusters.push_back(*cid);
      }
      // Each outside neighbour counts, even when several share a cluster. With neighbours in B, B
      // and C the count is 3 but connected_clusters is B, C; a threshold of 3 makes the member a
      // gateway and links the cluster to B and C once each.
      if (cross_cluster_count >= config_.gateway_threshold) {
        gateways.push_back(member);
        graph_.mark_node_gateway(member);
        for (const std::string& cid : connected_clusters) cluster->connect_to(cid);
      }
    }
    // Replaces the whole list, even with an empty one, so gateways from an earlier run don't
    // linger in the record.
    cluster->gateway_ids = std::move(gateways);
  });
}

}  // namespace orvel::clustering
