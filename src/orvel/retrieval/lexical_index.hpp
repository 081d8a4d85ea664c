#pragma once
// The lexical arm's incremental inverted index with Okapi BM25 scoring
// (k1 1.5, b 0.75) and an exact top-k that prunes by per-term score ceilings.
//
// One document per node id, each in a slot (a small integer); a removed
// document's slot is reused, last freed first, so the per-slot arrays stay as
// long as the peak number of live documents. Each term keeps its postings as
// two parallel int32 arrays (slots ascending, term frequencies) that are
// always current, so queries only read the index.
//
// Not synchronised: changes need exclusive access; any number of queries may
// run at once while nothing changes it (the arm holds the locks).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvel::retrieval {

inline constexpr double LEXICAL_K1 = 1.5;
inline constexpr double LEXICAL_B = 0.75;

// The (retrievable version, retrievable count) of a graph when the arm last
// brought the index up to date.
struct LexicalStamp {
  std::int64_t version = 0;
  std::int64_t count = 0;
  friend bool operator==(const LexicalStamp&, const LexicalStamp&) = default;
};

// A term's postings: slots ascending, frequencies position for position,
// and the largest frequency.
struct PostingArrays {
  std::span<const std::int32_t> slots;
  std::span<const std::int32_t> tfs;
  std::int32_t max_tf = 0;
};

// One query term of a plan. The spans point into the index and stay valid
// until the index next changes.
struct PlanEntry {
  double ceiling = 0.0;
  std::string term;
  double idf = 0.0;
  std::span<const std::int32_t> slots;
  std::span<const std::int32_t> tfs;
};

// One document to add: id, tokens, and a caller's tag kept with it (the arm
// keeps a fingerprint of the text the tokens came from).
struct LexicalDocument {
  std::string id;
  std::vector<std::string> tokens;
  std::uint64_t tag = 0;
};

class LexicalIndex {
 public:
  LexicalIndex() = default;
  // Adds ids[i] with docs[i] in order, up to the shorter of the two.
  LexicalIndex(const std::vector<std::string>& ids, const std::vector<std::vector<std::string>>& docs);

  // Adds a document; an id already indexed is left as it is, whatever the tokens.
  void add(std::string_view nid, const std::vector<std::string>& tokens, std::uint64_t tag = 0);
  // Adds documents in order (same rules as add), touching each term once.
  void add_many(std::vector<LexicalDocument> docs);
  // Removes a document; an id that is not indexed is ignored.
  void remove(std::string_view nid);
  // Removes documents, in order, touching each term once.
  void remove_many(const std::vector<std::string>& ids);

  // ---- reads ------------------------------------------------------------------
  std::int64_t live_count() const { return n_; }          // live documents
  std::int64_t total_length() const { return total_len_; }  // their summed lengths
  std::size_t slot_count() const { return ids_.size(); }
  bool contains(std::string_view nid) const;
  std::optional<std::int32_t> slot_of(std::string_view nid) const;
  // The id in a slot; nullopt for a free slot.
  std::optional<std::string_view> id_at(std::int32_t slot) const;
  std::int32_t doc_length(std::int32_t slot) const { return doc_lens_[static_cast<std::size_t>(slot)]; }
  std::uint64_t tag_at(std::int32_t slot) const { return tags_[static_cast<std::size_t>(slot)]; }
  // Distinct terms of a slot's document in order of first occurrence (empty for a free slot).
  std::vector<std::string> doc_terms(std::int32_t slot) const;
  // Free slots in stack order (the last is reused first).
  const std::vector<std::int32_t>& free_slots() const { return free_; }
  // The indexed ids (a copy), in slot order.
  std::vector<std::string> indexed_ids() const;
  // Postings of a term; nullopt when no live document holds it.
  std::optional<PostingArrays> posting_arrays(std::string_view term) const;
  // Every slot's document length (free slots 0).
  const std::vector<double>& doc_len_array() const { return doc_lens_f_; }
  std::size_t term_count() const { return term_of_.size(); }

  // ---- BM25 -------------------------------------------------------------------
  static double term_score_ceiling(double idf, std::int32_t max_tf);
  // Distinct known query terms, by ceiling descending, then term ascending.
  std::vector<PlanEntry> plan(std::string_view query) const;
  // Every slot's score (free and non-matching slots 0.0); nullopt when the plan is empty.
  std::optional<std::vector<double>> score_array(std::string_view query) const;
  // (slot, score) of every slot with a non-zero score, slots ascending.
  std::vector<std::pair<std::int32_t, double>> scores(std::string_view query) const;
  // The ids of the top_k best documents, by score descending then slot
  // ascending: exactly the dense ranking cut to top_k, computed by pruning.
  std::vector<std::string> top_ids(std::string_view query, std::int64_t top_k) const;

  // Where the arm last brought this index up to date (the index never reads it).
  std::optional<LexicalStamp> maintained_at;

 private:
  struct Term {
    std::string text;
    std::vector<std::int32_t> slots;
    std::vector<std::int32_t> tfs;
    std::int32_t max_tf = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  };
  using IdMap = std::unordered_map<std::string, std::int32_t, Hash, Eq>;
  using TermMap = std::unordered_map<std::string, std::uint32_t, Hash, Eq>;

  std::uint32_t term_id(std::string_view text);
  void release_term(std::uint32_t id);
  double avgdl() const { return static_cast<double>(total_len_) / static_cast<double>(n_); }

  std::vector<std::optional<std::string>> ids_;
  std::vector<std::int32_t> doc_lens_;
  std::vector<double> doc_lens_f_;
  std::vector<std::vector<std::uint32_t>> doc_terms_;
  std::vector<std::uint64_t> tags_;
  IdMap slot_of_;
  std::vector<std::int32_t> free_;
  std::int64_t n_ = 0;
  std::int64_t total_len_ = 0;

  std::vector<Term> terms_;
  TermMap term_of_;
  std::vector<std::uint32_t> free_terms_;
};

// A term's contribution to a document's BM25 score, with the one grouping
// every scorer uses (so pruned and dense scores agree bit for bit).
inline double bm25_contribution(double idf, double tf, double dl, double avgdl) {
  const double denominator = tf + LEXICAL_K1 * ((1.0 - LEXICAL_B) + (LEXICAL_B * dl) / avgdl);
  return ((idf * tf) * (LEXICAL_K1 + 1.0)) / denominator;
}

}  // namespace orvel::retrieval
