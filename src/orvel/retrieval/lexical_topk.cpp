// The pruned exact top-k of the lexical index. Terms go in plan order
// (largest score ceiling first); the exhaustive pass stops once no document
// it has not touched can still reach the top k, and the surviving candidates
// are then completed by binary search in the remaining terms' postings and
// pruned again after each term. Every survivor ends with the same additions,
// in the same order, as the dense scores, so the result equals the dense
// ranking cut to k bit for bit.
#include <algorithm>
#include <functional>
#include <vector>

#include "orvel/retrieval/fsum.hpp"
#include "orvel/retrieval/lexical_index.hpp"

namespace orvel::retrieval {

namespace {

// The k-th largest of `values` (k >= 1, values.size() >= k); reorders them.
double kth_largest(std::vector<double>& values, std::size_t k) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k - 1), values.end(),
                   std::greater<double>());
  return values[k - 1];
}

}  // namespace

std::vector<std::string> LexicalIndex::top_ids(std::string_view query, std::int64_t top_k) const {
  std::vector<std::string> out;
  if (n_ == 0 || top_k <= 0) return out;
  const auto entries = plan(query);
  if (entries.empty()) return out;
  const auto k = static_cast<std::size_t>(top_k);
  const std::size_t m = entries.size();

  // Each tail's ceiling sum, correctly rounded and taken afresh per tail.
  std::vector<double> suffix(m + 1, 0.0);
  {
    std::vector<double> ceilings;
    ceilings.reserve(m);
    for (const auto& e : entries) ceilings.push_back(e.ceiling);
    for (std::size_t i = m; i-- > 0;) suffix[i] = fsum(std::span<const double>(ceilings).subspan(i));
  }

  const double avg = avgdl();
  const std::vector<double>& dl = doc_lens_f_;
  std::vector<double> acc(ids_.size(), 0.0);
  std::vector<std::int32_t> probe;
  bool have_probe = false;
  double kth = 0.0;
  std::size_t scanned = 0;
  std::vector<double> scratch;

  // Exhaustive pass.
  for (std::size_t i = 0; i < m; ++i) {
    const double remaining = suffix[i];
    if (have_probe && probe.size() >= k) {
      scratch.clear();
      for (std::int32_t s : probe) scratch.push_back(acc[static_cast<std::size_t>(s)]);
      kth = kth_largest(scratch, k);
      if (kth > remaining) break;
    }
    const PlanEntry& e = entries[i];
    for (std::size_t j = 0; j < e.slots.size(); ++j) {
      const auto s = static_cast<std::size_t>(e.slots[j]);
      acc[s] += bm25_contribution(e.idf, static_cast<double>(e.tfs[j]), dl[s], avg);
    }
    scanned = i + 1;
    if (!have_probe) {
      probe.assign(e.slots.begin(), e.slots.end());
      have_probe = true;
    } else if (probe.size() < k) {
      std::vector<std::int32_t> merged;
      merged.reserve(probe.size() + e.slots.size());
      std::set_union(probe.begin(), probe.end(), e.slots.begin(), e.slots.end(), std::back_inserter(merged));
      probe = std::move(merged);
    }
  }

  std::vector<std::int32_t> hits;
  if (scanned == m) {
    for (std::size_t s = 0; s < acc.size(); ++s) {
      if (acc[s] != 0.0) hits.push_back(static_cast<std::int32_t>(s));
    }
  } else {
    // Candidate pass: no untouched document can reach the result.
    const double floor = kth - suffix[scanned];
    std::vector<std::int32_t> survivors;
    for (std::size_t s = 0; s < acc.size(); ++s) {
      if (acc[s] >= floor) survivors.push_back(static_cast<std::int32_t>(s));
    }
    for (std::size_t j = scanned; j < m; ++j) {
      const PlanEntry& e = entries[j];
      const auto begin = e.slots.begin();
      const auto last = static_cast<std::ptrdiff_t>(e.slots.size()) - 1;
      for (std::int32_t s : survivors) {
        auto pos = std::lower_bound(begin, e.slots.end(), s) - begin;
        if (pos > last) pos = last;
        if (e.slots[static_cast<std::size_t>(pos)] == s) {
          const auto su = static_cast<std::size_t>(s);
          acc[su] += bm25_contribution(e.idf, static_cast<double>(e.tfs[static_cast<std::size_t>(pos)]), dl[su], avg);
        }
      }
      const double rest = suffix[j + 1];
      if (rest <= 0.0 || survivors.size() <= k) continue;
      scratch.clear();
      for (std::int32_t s : survivors) scratch.push_back(acc[static_cast<std::size_t>(s)]);
      const double kth_s = kth_largest(scratch, k);
      const double keep = kth_s - rest;
      std::size_t w = 0;
      for (std::int32_t s : survivors) {
        if (acc[static_cast<std::size_t>(s)] >= keep) survivors[w++] = s;
      }
      survivors.resize(w);
    }
    for (std::int32_t s : survivors) {
      if (acc[static_cast<std::size_t>(s)] > 0.0) hits.push_back(s);
    }
  }

  // Final order: score descending, then slot ascending.
  std::vector<std::int32_t> candidates;
  // k is checked against hits / 8 first: 8 * k would wrap for a huge k.
  if (k <= hits.size() / 8 && hits.size() > 8 * k) {
    scratch.clear();
    for (std::int32_t s : hits) scratch.push_back(acc[static_cast<std::size_t>(s)]);
    const double cut = kth_largest(scratch, k);
    for (std::int32_t s : hits) {
      if (acc[static_cast<std::size_t>(s)] >= cut) candidates.push_back(s);
    }
  } else {
    candidates = std::move(hits);
  }
  const auto by_score = [&acc](std::int32_t a, std::int32_t b) {
    const double sa = acc[static_cast<std::size_t>(a)], sb = acc[static_cast<std::size_t>(b)];
    if (sa != sb) return sa > sb;
    return a < b;
  };
  const std::size_t keep = std::min(k, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(),
                    by_score);
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(*ids_[static_cast<std::size_t>(candidates[i])]);
  return out;
}

}  // namespace orvel::retrieval
