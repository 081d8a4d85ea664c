// RuleBasedConnector: connections by shared entities, domains and content
// words, without embeddings.
#include <algorithm>
#include <cmath>
#include <string_view>

#include "orvel/clustering/thought_connector.hpp"
#include "orvel/clustering/thought_connector_internal.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/residency.hpp"

namespace orvel::clustering {

namespace {

// The distinct items of a list, sorted.
std::vector<std::string_view> distinct_sorted(const std::vector<std::string>& items) {
  // The views point into the strings of `items`, so that list must outlive the result and stay
  // unchanged while it is in use.
  std::vector<std::string_view> out(items.begin(), items.end());
  // Sorting comes first because std::unique drops only neighbouring duplicates, and
  // sorted_intersection_size needs the order as well.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The distinct words of lower-cased text (split at runs of white space),
// sorted, into `words` (views into `lowered`).
void distinct_words(std::string_view lowered, std::vector<std::string_view>& words) {
  // Clearing keeps the vector's capacity, so a caller can pass the same vector for one text after
  // another.
  words.clear();
  std::size_t i = 0, word_start = std::string_view::npos;
  while (i < lowered.size()) {
    // next_code_point moves `i` past the character, so its starting byte is kept here: a word ends
    // just before the space that closes it. For "tea  garden tea" the cuts are bytes 0 to 3, 5 to
    // 11 and 12 to the end, which leaves "garden" and "tea" after sorting.
    const std::size_t at = i;
    const char32_t cp = base::next_code_point(lowered, i);
    if (base::is_py_space(cp)) {
      if (word_start != std::string_view::npos) {
        words.push_back(lowered.substr(word_start, at - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  // A word that runs to the end of the text has no space after it to close it, so it is added
  // here.
  if (word_start != std::string_view::npos) words.push_back(lowered.substr(word_start));
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
}

// Walks both lists in step and advances whichever side holds the smaller item, so both must be
// sorted and free of duplicates. For {garden, tea} and {cup, tea} it passes "cup", then "garden",
// then counts "tea" and returns 1.
std::size_t sorted_intersection_size(const std::vector<std::string_view>& a,
                                     const std::vector<std::string_view>& b) {
  std::size_t count = 0;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++count;
      ++i;
      ++j;
    }
  }
  return count;
}

// The vector sizes serve as set sizes, which holds only because distinct_sorted and distinct_words
// have removed duplicates.
double jaccard_of(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  return RuleBasedConnector::_jaccard_similarity(sorted_intersection_size(a, b), a.size(), b.size());
}

// Highest similarity first; NaN (possible only with NaN weights) last.
bool ranks_higher(const ConnectionCandidate& a, const ConnectionCandidate& b) {
  // Testing `a` first makes two NaNs equal in rank and keeps this a strict weak ordering, which
  // std::stable_sort requires; a bare `>` would make NaN equivalent to every number.
  if (std::isnan(a.similarity)) return false;
  return std::isnan(b.similarity) || a.similarity > b.similarity;
}

}  // namespace

RuleBasedConnector::RuleBasedConnector(double entity_weight, double domain_weight, double content_weight)
    : entity_weight_(entity_weight), domain_weight_(domain_weight), content_weight_(content_weight) {}

double RuleBasedConnector::_jaccard_similarity(std::size_t intersection, std::size_t size_a,
                                               std::size_t size_b) {
  // The sizes are unsigned, so the intersection must not exceed either of them or the subtraction
  // can wrap. Sets of 3 and 4 items with 2 in common give a union of 5 and a score of 0.4.
  const std::size_t union_size = size_a + size_b - intersection;
  // Two nodes that both lack entities, for example, score 0.0 for them, so missing data never
  // counts as likeness and 0/0 never yields NaN.
  if (union_size == 0) return 0.0;
  return static_cast<double>(intersection) / static_cast<double>(union_size);
}

std::vector<ConnectionCandidate> RuleBasedConnector::find_connections(
    const ConnectorNodePtr& node, const std::vector<ConnectorNodePtr>& candidates,
    const ConnectionContext* context) {
  const ConnectionContext settings = context ? *context : ConnectionContext();
  const auto& excluded = settings.exclude_node_ids;
  // The source node's sets are built once, before the loop, and compared with every candidate.
  const std::vector<std::string_view> entities = distinct_sorted(node->context->entities);
  const std::vector<std::string_view> domains = distinct_sorted(node->context->domain);
  // Unreadable content (a placeholder, a sealed node's sentinel) has no words.
  const std::string lowered = core::is_unreadable(node->content) ? std::string() : base::py_lower(node->content);
  std::vector<std::string_view> words;
  distinct_words(lowered, words);

  std::vector<ConnectionCandidate> out;
  std::string their_lowered;
  // Holds views into `their_lowered`, so its contents are good only until that string is assigned
  // again for the next candidate.
  std::vector<std::string_view> their_words;
  for (const ConnectorNodePtr& candidate : candidates) {
    // Compares ids rather than pointers, so a separate object with the same id is skipped too.
    if (candidate->id == node->id) continue;
    if (std::find(excluded.begin(), excluded.end(), candidate->id) != excluded.end()) continue;
    if (settings.only_active_nodes && !candidate->is_retrievable()) continue;

    const double entity_score = jaccard_of(entities, distinct_sorted(candidate->context->entities));
    const double domain_score = jaccard_of(domains, distinct_sorted(candidate->context->domain));
    their_lowered = core::is_unreadable(candidate->content) ? std::string() : base::py_lower(candidate->content);
    distinct_words(their_lowered, their_words);
    const double content_score = jaccard_of(words, their_words);
    // With the default weights, scores of 0.5 for entities, 0 for domains and 0.2 for content give
    // 0.2 + 0 + 0.06 = 0.26, which the default minimum of 0.3 rejects.
    const double similarity =
        entity_score * entity_weight_ + domain_score * domain_weight_ + content_score * content_weight_;
    // A similarity equal to the minimum is kept. NaN compares false and also gets through, which
    // is why ranks_higher has to place it.
    if (similarity < settings.minimum_threshold) continue;

    ConnectionCandidate proposal;
    proposal.target_node = candidate;
    proposal.similarity = similarity;
    proposal.relationship_type =
        determine_relationship_type(similarity, settings.similar_to_threshold, settings.semantic_threshold);
    // Taken from the original lists rather than the sorted views, so the shared items appear in
    // the source node's own order.
    proposal.shared_entities =
        connector_detail::shared_items(node->context->entities, candidate->context->entities);
    proposal.shared_domains = connector_detail::shared_items(node->context->domain, candidate->context->domain);
    proposal.reasoning = _build_candidate_reasoning(similarity, entity_score, domain_score, content_score,
                                                    proposal.shared_entities, proposal.shared_domains);
    out.push_back(std::move(proposal));
  }
  // The sort is stable, so candidates with equal similarity keep the order in which the caller
  // listed them.
  std::stable_sort(out.begin(), out.end(), ranks_higher);
  // Cutting after the sort drops the weakest proposals; cutting earlier would drop whichever came
  // last in the caller's list.
  if (out.size() > static_cast<std::size_t>(settings.max_candidates_to_consider))
    out.resize(static_cast<std::size_t>(settings.max_candidates_to_consider));
  return out;
}

ConnectorEdgePtr RuleBasedConnector::create_edge(const core::MemoryNode& source_node,
                                                 const core::MemoryNode& target_node,
                                                 const ConnectionCandidate& candidate,
                                                 const ConnectionContext* context) {
  const ConnectionContext settings = context ? *context : ConnectionContext();
  // The first kind of overlap found names the edge: a candidate sharing both an entity and a
  // domain becomes "shared_entities". "content_overlap" is what remains when both lists are empty.
  std::string subtype = !candidate.shared_entities.empty() ? "shared_entities"
                        : !candidate.shared_domains.empty() ? "shared_domain"
                                                            : "content_overlap";
  return connector_detail::build_edge(source_node, target_node, candidate, settings, std::move(subtype));
}

std::string RuleBasedConnector::_build_candidate_reasoning(double similarity, double entity_score,
                                                           double domain_score, double content_score,
                                                           const std::vector<std::string>& shared_entities,
                                                           const std::vector<std::string>& shared_domains) {
  using connector_detail::two_decimals;
  std::vector<std::string> parts;
  parts.push_back("Combined similarity: " + two_decimals(similarity));
  parts.push_back("(entities: " + two_decimals(entity_score) + ", domains: " + two_decimals(domain_score) +
                  ", content: " + two_decimals(content_score) + ")");
  // append_shared adds nothing for an empty list, so the text ends after the scores when neither
  // entities nor domains are shared.
  connector_detail::append_shared(parts, "Shared entities", shared_entities);
  connector_detail::append_shared(parts, "Shared domains", shared_domains);
  return connector_detail::join(parts, " ");
}

}  // namespace orvel::clustering
