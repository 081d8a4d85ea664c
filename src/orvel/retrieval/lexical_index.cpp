/*
 * Keeps an inverted index in memory and scores queries against it with BM25. Documents live in
 * slots and terms in numbered records; both numbers are recycled through free stacks, so a slot or
 * term id means something only while its owner is live. Adding collects the postings of the whole
 * batch, then merges them into each term's arrays; removing strips the postings first and frees
 * the slots last. Queries go through plan, which turns the text into weighted posting lists that
 * score_array sums per slot and scores filters.
 */
#include "orvel/retrieval/lexical_index.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "orvel/retrieval/lexical_tokenizer.hpp"

namespace orvel::retrieval {

// Runs through add_many, so when an id occurs twice the first document wins; each tag is 0.
LexicalIndex::LexicalIndex(const std::vector<std::string>& ids, const std::vector<std::vector<std::string>>& docs) {
  const std::size_t n = std::min(ids.size(), docs.size());
  std::vector<LexicalDocument> batch;
  batch.reserve(n);
  for (std::size_t i = 0; i < n; ++i) batch.push_back({ids[i], docs[i], 0});
  add_many(std::move(batch));
}

bool LexicalIndex::contains(std::string_view nid) const { return slot_of_.find(nid) != slot_of_.end(); }

std::optional<std::int32_t> LexicalIndex::slot_of(std::string_view nid) const {
  auto it = slot_of_.find(nid);
  if (it == slot_of_.end()) return std::nullopt;
  return it->second;
}

// A negative slot, one past the end and a free one all give nullopt. The view points into ids_, so
// use it before the index next changes.
std::optional<std::string_view> LexicalIndex::id_at(std::int32_t slot) const {
  if (slot < 0 || static_cast<std::size_t>(slot) >= ids_.size() || !ids_[static_cast<std::size_t>(slot)])
    return std::nullopt;
  return std::string_view(*ids_[static_cast<std::size_t>(slot)]);
}

std::vector<std::string> LexicalIndex::doc_terms(std::int32_t slot) const {
  std::vector<std::string> out;
  if (slot < 0 || static_cast<std::size_t>(slot) >= doc_terms_.size()) return out;
  for (std::uint32_t t : doc_terms_[static_cast<std::size_t>(slot)]) out.push_back(terms_[t].text);
  return out;
}

std::vector<std::string> LexicalIndex::indexed_ids() const {
  std::vector<std::string> out;
  out.reserve(slot_of_.size());
  for (const auto& id : ids_) {
    if (id) out.push_back(*id);
  }
  return out;
}

std::optional<PostingArrays> LexicalIndex::posting_arrays(std::string_view term) const {
  auto it = term_of_.find(term);
  if (it == term_of_.end()) return std::nullopt;
  const Term& t = terms_[it->second];
  if (t.slots.empty()) return std::nullopt;
  return PostingArrays{t.slots, t.tfs, t.max_tf};
}

// Finds or creates a term's number. Creating one may grow terms_ and move its elements, so no Term
// reference may be held across this call; add_many takes its references only once all ids are
// assigned.
std::uint32_t LexicalIndex::term_id(std::string_view text) {
  auto it = term_of_.find(text);
  if (it != term_of_.end()) return it->second;
  std::uint32_t id;
  if (!free_terms_.empty()) {
    id = free_terms_.back();
    free_terms_.pop_back();
  } else {
    id = static_cast<std::uint32_t>(terms_.size());
    terms_.emplace_back();
  }
  terms_[id].text.assign(text);
  term_of_.emplace(terms_[id].text, id);
  return id;
}

// Call only when the term has no postings left, because the id may go to a different text next.
// The map entry is erased while t.text still holds the key.
void LexicalIndex::release_term(std::uint32_t id) {
  Term& t = terms_[id];
  term_of_.erase(t.text);
  t = Term{};
  free_terms_.push_back(id);
}

void LexicalIndex::add(std::string_view nid, const std::vector<std::string>& tokens, std::uint64_t tag) {
  std::vector<LexicalDocument> one;
  one.push_back({std::string(nid), tokens, tag});
  add_many(std::move(one));
}

void LexicalIndex::add_many(std::vector<LexicalDocument> docs) {
  // New postings per touched term, merged into the term's arrays once.
  std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> pending;
  std::vector<std::uint32_t> touched;
  // Position of a term in the current document's counts, valid while its
  // stamp equals the document's number (no per-document map).
  std::vector<std::uint32_t> pos_of;
  std::vector<std::uint64_t> stamp_of;
  std::uint64_t doc_no = 0;
  std::vector<std::pair<std::uint32_t, std::int32_t>> counts;

  for (auto& doc : docs) {
    // Also skips an id repeated within the batch, since slot_of_ is filled before the next
    // document is read. Checking ahead of term_id keeps a skipped document from creating terms
    // without postings.
    if (slot_of_.find(doc.id) != slot_of_.end()) continue;
    ++doc_no;
    counts.clear();
    for (const auto& tok : doc.tokens) {
      const std::uint32_t tid = term_id(tok);
      if (stamp_of.size() <= tid) {
        stamp_of.resize(terms_.size(), 0);
        pos_of.resize(terms_.size(), 0);
      }
      // Document numbers start at 1, so the zero fill never matches. Tokens "a b a" give counts
      // (a,2), (b,1) in order of first occurrence.
      if (stamp_of[tid] != doc_no) {
        stamp_of[tid] = doc_no;
        pos_of[tid] = static_cast<std::uint32_t>(counts.size());
        counts.emplace_back(tid, 1);
      } else {
        ++counts[pos_of[tid]].second;
      }
    }
    std::int32_t slot;
    std::vector<std::uint32_t> term_list;
    term_list.reserve(counts.size());
    for (const auto& [tid, c] : counts) term_list.push_back(tid);
    // Length counts repeated tokens too: "a b a" is 3 long with two distinct terms.
    const auto len = static_cast<std::int32_t>(doc.tokens.size());
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
      const auto s = static_cast<std::size_t>(slot);
      ids_[s] = doc.id;
      doc_lens_[s] = len;
      doc_lens_f_[s] = static_cast<double>(len);
      doc_terms_[s] = std::move(term_list);
      tags_[s] = doc.tag;
    } else {
      slot = static_cast<std::int32_t>(ids_.size());
      ids_.emplace_back(doc.id);
      doc_lens_.push_back(len);
      doc_lens_f_.push_back(static_cast<double>(len));
      doc_terms_.push_back(std::move(term_list));
      tags_.push_back(doc.tag);
    }
    // The id is moved from here, so it has to come after the copy into ids_.
    slot_of_.emplace(std::move(doc.id), slot);
    if (pending.size() < terms_.size()) pending.resize(terms_.size());
    for (const auto& [tid, c] : counts) {
      auto& p = pending[tid];
      if (p.empty()) touched.push_back(tid);
      p.emplace_back(slot, c);
    }
    ++n_;
    total_len_ += len;
  }

  for (std::uint32_t tid : touched) {
    auto& p = pending[tid];
    Term& t = terms_[tid];
    // Reused slots come off a stack and can arrive out of order: with free slots 2 and 5, the
    // batch gets 5, 2, then new ones. A term gets one pair per slot, so the frequency never
    // decides the order.
    std::sort(p.begin(), p.end());
    for (const auto& [s, c] : p) t.max_tf = std::max(t.max_tf, c);
    if (t.slots.empty() || p.front().first > t.slots.back()) {
      t.slots.reserve(t.slots.size() + p.size());
      t.tfs.reserve(t.tfs.size() + p.size());
      for (const auto& [s, c] : p) {
        t.slots.push_back(s);
        t.tfs.push_back(c);
      }
    } else {
      // Merges two ascending lists: held slots 1, 4, 9 and new 2, 5 become 1, 2, 4, 5, 9. No slot
      // is in both, because a slot is freed only after its old postings are gone.
      std::vector<std::int32_t> slots, tfs;
      slots.reserve(t.slots.size() + p.size());
      tfs.reserve(t.slots.size() + p.size());
      std::size_t i = 0, j = 0;
      while (i < t.slots.size() || j < p.size()) {
        if (j == p.size() || (i < t.slots.size() && t.slots[i] < p[j].first)) {
          slots.push_back(t.slots[i]);
          tfs.push_back(t.tfs[i]);
          ++i;
        } else {
          slots.push_back(p[j].first);
          tfs.push_back(p[j].second);
          ++j;
        }
      }
      t.slots = std::move(slots);
      t.tfs = std::move(tfs);
    }
    p.clear();
  }
}

void LexicalIndex::remove(std::string_view nid) { remove_many({std::string(nid)}); }

void LexicalIndex::remove_many(const std::vector<std::string>& ids) {
  std::vector<std::int32_t> removed;
  std::vector<char> gone;
  std::vector<char> term_mark;
  std::vector<std::uint32_t> touched;
  for (const auto& id : ids) {
    auto it = slot_of_.find(id);
    if (it == slot_of_.end()) continue;
    const std::int32_t slot = it->second;
    // Erasing at once makes a repeated id in the list a no-op, so its slot cannot be freed or
    // counted twice.
    slot_of_.erase(it);
    if (gone.size() < ids_.size()) gone.resize(ids_.size(), 0);
    gone[static_cast<std::size_t>(slot)] = 1;
    removed.push_back(slot);
    if (term_mark.size() < terms_.size()) term_mark.resize(terms_.size(), 0);
    for (std::uint32_t tid : doc_terms_[static_cast<std::size_t>(slot)]) {
      if (!term_mark[tid]) {
        term_mark[tid] = 1;
        touched.push_back(tid);
      }
    }
  }
  if (removed.empty()) return;
  for (std::uint32_t tid : touched) {
    Term& t = terms_[tid];
    // Compacts in place and keeps the order: slots 1, 4, 7 with 4 gone become 1, 7. The largest
    // frequency is recomputed from the survivors, as the removed document may have held it.
    std::size_t w = 0;
    std::int32_t max_tf = 0;
    for (std::size_t r = 0; r < t.slots.size(); ++r) {
      if (gone[static_cast<std::size_t>(t.slots[r])]) continue;
      t.slots[w] = t.slots[r];
      t.tfs[w] = t.tfs[r];
      max_tf = std::max(max_tf, t.tfs[r]);
      ++w;
    }
    t.slots.resize(w);
    t.tfs.resize(w);
    t.max_tf = max_tf;
    if (w == 0) release_term(tid);
  }
  // Runs after the postings are stripped, which needed doc_terms_ intact; a slot freed earlier
  // could pass old postings on to its next document.
  for (std::int32_t slot : removed) {
    const auto s = static_cast<std::size_t>(slot);
    --n_;
    total_len_ -= doc_lens_[s];
    ids_[s].reset();
    doc_lens_[s] = 0;
    doc_lens_f_[s] = 0.0;
    doc_terms_[s].clear();
    doc_terms_[s].shrink_to_fit();
    tags_[s] = 0;
    free_.push_back(slot);
  }
}

// ---------------------------------------------------------------------------
// BM25

double LexicalIndex::term_score_ceiling(double idf, std::int32_t max_tf) {
  const double m = static_cast<double>(max_tf);
  return ((idf * m) * (LEXICAL_K1 + 1.0)) / (m + LEXICAL_K1 * (1.0 - LEXICAL_B));
}

std::vector<PlanEntry> LexicalIndex::plan(std::string_view query) const {
  std::vector<PlanEntry> out;
  const auto tokens = lexical_tokenize(query);
  std::unordered_set<std::string_view> seen;
  for (const auto& tok : tokens) {
    if (!seen.insert(tok).second) continue;
    auto it = term_of_.find(tok);
    if (it == term_of_.end()) continue;
    const Term& t = terms_[it->second];
    if (t.slots.empty()) continue;
    const auto df = static_cast<std::int64_t>(t.slots.size());
    // The 1 inside the logarithm keeps idf above zero even when every document holds the term.
    // With 10 documents and df 2 it is ln(1 + 8.5 / 2.5), about 1.48.
    const double idf =
        std::log(1.0 + (static_cast<double>(n_ - df) + 0.5) / (static_cast<double>(df) + 0.5));
    out.push_back({term_score_ceiling(idf, t.max_tf), t.text, idf, t.slots, t.tfs});
  }
  // The tie-break on the term makes the order independent of the query's word order, so
  // floating-point sums add up in the same sequence for "a b" and "b a".
  std::sort(out.begin(), out.end(), [](const PlanEntry& a, const PlanEntry& b) {
    if (a.ceiling != b.ceiling) return a.ceiling > b.ceiling;
    return a.term < b.term;
  });
  return out;
}

std::optional<std::vector<double>> LexicalIndex::score_array(std::string_view query) const {
  const auto entries = plan(query);
  // Returning here also protects avgdl from dividing by zero: a non-empty plan means some live
  // document has a token, so count and total length are positive.
  if (entries.empty()) return std::nullopt;
  const double avg = avgdl();
  std::vector<double> acc(ids_.size(), 0.0);
  for (const auto& e : entries) {
    for (std::size_t i = 0; i < e.slots.size(); ++i) {
      const auto s = static_cast<std::size_t>(e.slots[i]);
      acc[s] += bm25_contribution(e.idf, static_cast<double>(e.tfs[i]), doc_lens_f_[s], avg);
    }
  }
  return acc;
}

std::vector<std::pair<std::int32_t, double>> LexicalIndex::scores(std::string_view query) const {
  std::vector<std::pair<std::int32_t, double>> out;
  auto acc = score_array(query);
  if (!acc) return out;
  for (std::size_t s = 0; s < acc->size(); ++s) {
    // Idf and frequencies are positive, so zero marks a slot that matched no query term.
    if ((*acc)[s] != 0.0) out.emplace_back(static_cast<std::int32_t>(s), (*acc)[s]);
  }
  return out;
}

}  // namespace orvel::retrieval
