#pragma once
// The semantic result cache ("PF-2"): recent recall results kept with their
// query vector and context shape key; a later recall whose query points in
// nearly the same direction, with the same shape, gets the stored result.
//
// Entries also carry the graph's write generation: a lookup serves only
// entries stored under the generation it presents, so no result computed
// before a graph write (a forgotten, retracted or superseded memory) is
// served after it. The cache holds its own mutex: recalls run on many threads.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/base/time.hpp"
#include "orvel/retrieval/recall_records.hpp"

namespace orvel::retrieval {

class RetrievalCache {
 public:
  static constexpr std::int64_t _DEFAULT_MAX_SIZE = 64;
  static constexpr double _DEFAULT_THRESHOLD = 0.88;
  static constexpr double _DEFAULT_TTL_S = 300.0;

  // Throws base::ValueError "max_size must be >= 1, got <n>" for a capacity below 1.
  explicit RetrievalCache(std::int64_t max_size = _DEFAULT_MAX_SIZE, double threshold = _DEFAULT_THRESHOLD,
                          double ttl_s = _DEFAULT_TTL_S, const base::Clock& clock = base::system_clock());

  // The stored result of the most similar live entry of the same shape (and
  // generation, when given), when its cosine similarity reaches the
  // threshold; ties go to the older entry. Never throws; a miss is counted.
  ResultPtr lookup(std::span<const float> query_embedding, const std::string& shape_key = "",
                   std::optional<std::uint64_t> generation = std::nullopt);
  // Keeps a copy of the vector and the result itself; a full cache drops its
  // oldest entry first.
  void store(std::span<const float> query_embedding, ResultPtr result, const std::string& shape_key = "",
             std::optional<std::uint64_t> generation = std::nullopt);
  // Removes every entry (counters stay).
  void invalidate();
  // {"hits", "misses", "hit_rate", "size", "max_size", "threshold"}
  nlohmann::ordered_json stats() const;
  std::size_t size() const;

 private:
  struct Entry {
    std::vector<float> emb;
    ResultPtr result;
    double ts;
    std::string entry_shape;
    std::optional<std::uint64_t> generation;
  };

  mutable std::mutex mu_;
  std::vector<Entry> _entries;
  const std::int64_t _max_size;
  const double _threshold;
  const double _ttl_s;
  const base::Clock& clock_;
  std::int64_t _hits = 0;
  std::int64_t _misses = 0;
};

}  // namespace orvel::retrieval
