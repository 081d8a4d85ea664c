/*
 * Finds a stored recall result by cosine similarity with a linear scan over a vector kept in
 * insertion order. store appends at the back and evicts at the front, while lookup also removes
 * the stale entries it meets, so there is no separate sweep. The public methods take the one mutex
 * for as long as they touch the entries or the counters.
 */
#include "orvel/retrieval/result_cache.hpp"

#include <cmath>

#include "orvel/base/errors.hpp"
#include "orvel/base/format.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"

namespace orvel::retrieval {

namespace {

const base::Logger& result_cache_logger() {
  static const base::Logger& l = base::get_logger("orvel.agents.gossip_retriever");
  return l;
}

// Sums in double: a component of 1e20 squares to 1e40, which a float cannot hold.
double norm_of(std::span<const float> v) {
  double sq = 0.0;
  for (float x : v) sq += static_cast<double>(x) * x;
  return std::sqrt(sq);
}

}  // namespace

// The clock is held by reference, so it must outlive the cache.
RetrievalCache::RetrievalCache(std::int64_t max_size, double threshold, double ttl_s, const base::Clock& clock)
    : _max_size(max_size), _threshold(threshold), _ttl_s(ttl_s), clock_(clock) {
  // A cache that can hold nothing would fail on its first store.
  if (max_size < 1) throw base::ValueError("max_size must be >= 1, got " + std::to_string(max_size));
}

ResultPtr RetrievalCache::lookup(std::span<const float> query_embedding, const std::string& shape_key,
                                 std::optional<std::uint64_t> generation) {
  std::lock_guard<std::mutex> guard(mu_);
  if (_entries.empty()) {
    ++_misses;
    return nullptr;
  }
  try {
    const double now = clock_.monotonic();
    const double q_norm = norm_of(query_embedding);
    // A zero vector has no direction, and dividing by its norm below would give NaN.
    if (q_norm == 0.0) {
      ++_misses;
      return nullptr;
    }
    double best_sim = -1.0;
    ResultPtr best;
    std::vector<std::size_t> expired;
    for (std::size_t i = 0; i < _entries.size(); ++i) {
      const Entry& e = _entries[i];
      // Expired, or stored before a graph write this lookup knows of.
      if (now - e.ts > _ttl_s || (generation && e.generation != generation)) {
        expired.push_back(i);
        continue;
      }
      if (e.entry_shape != shape_key) continue;
      const double e_norm = norm_of(e.emb);
      if (e_norm == 0.0) continue;
      if (e.emb.size() != query_embedding.size())
        throw base::ValueError(base::pct("shapes (%d,) and (%d,) not aligned", query_embedding.size(), e.emb.size()));
      // For the query (3, 4) and an entry (4, 3), both norms are 5: dot = 0.6 * 4 + 0.8 * 3 = 4.8
      // and sim = 4.8 / 5 = 0.96, a hit at the default threshold of 0.88.
      double dot = 0.0;
      for (std::size_t k = 0; k < e.emb.size(); ++k)
        dot += (static_cast<double>(query_embedding[k]) / q_norm) * static_cast<double>(e.emb[k]);
      const double sim = dot / e_norm;
      if (sim > best_sim) {
        best_sim = sim;
        best = e.result;
      }
    }
    // Erases from the highest index down, so that the indices still to come keep pointing at the
    // right entries.
    for (auto it = expired.rbegin(); it != expired.rend(); ++it)
      _entries.erase(_entries.begin() + static_cast<std::ptrdiff_t>(*it));
    // An entry whose stored result is null can win the scan but still counts as a miss.
    if (best && best_sim >= _threshold) {
      ++_hits;
      result_cache_logger()->debug("{}", base::pct("[RetrievalCache] HIT sim=%.3f threshold=%.3f size=%d", best_sim, _threshold,
                                      _entries.size()));
      return best;
    }
  } catch (const std::exception& e) {
    result_cache_logger()->debug("{}", base::pct("[RetrievalCache] lookup error: %s", e.what()));
  }
  ++_misses;
  return nullptr;
}

void RetrievalCache::store(std::span<const float> query_embedding, ResultPtr result, const std::string& shape_key,
                           std::optional<std::uint64_t> generation) {
  std::vector<float> emb;
  try {
    emb.assign(query_embedding.begin(), query_embedding.end());
  } catch (const std::exception& e) {
    result_cache_logger()->debug("{}", base::pct("[RetrievalCache] store: embed conversion failed: %s", e.what()));
    return;
  }
  const double ts = clock_.monotonic();
  std::lock_guard<std::mutex> guard(mu_);
  // One eviction is enough, since a store adds one entry. The constructor's minimum of 1 means a
  // full cache has a first entry to erase.
  if (static_cast<std::int64_t>(_entries.size()) >= _max_size) _entries.erase(_entries.begin());
  _entries.push_back(Entry{std::move(emb), std::move(result), ts, shape_key, generation});
}

void RetrievalCache::invalidate() {
  std::lock_guard<std::mutex> guard(mu_);
  const std::size_t count = _entries.size();
  _entries.clear();
  if (count != 0) result_cache_logger()->debug("{}", base::pct("[RetrievalCache] invalidated %d entries", count));
}

nlohmann::ordered_json RetrievalCache::stats() const {
  std::lock_guard<std::mutex> guard(mu_);
  const std::int64_t total = _hits + _misses;
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["hits"] = _hits;
  d["misses"] = _misses;
  // One hit and two misses give 0.333; before the first lookup the rate is 0.0, which avoids
  // dividing by zero.
  d["hit_rate"] = total ? base::py_round(static_cast<double>(_hits) / static_cast<double>(total), 3) : 0.0;
  // Reads the vector directly: size() would lock mu_ again, and std::mutex is not recursive.
  d["size"] = _entries.size();
  d["max_size"] = _max_size;
  d["threshold"] = _threshold;
  return d;
}

std::size_t RetrievalCache::size() const {
  std::lock_guard<std::mutex> guard(mu_);
  return _entries.size();
}

}  // namespace orvel::retrieval
