// EncryptedSQLiteBackend: node reads (single, raw, the index walk, batches,
// the full load, embeddings), column-only updates and the content search.
#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_registry.hpp"
#include "orvel/storage/boot_profile.hpp"
#include "orvel/storage/encrypted_sqlite_backend_internal.hpp"
#include "orvel/storage/encryption.hpp"
#include "orvel/storage/index_fields.hpp"
#include "orvel/storage/record_text.hpp"

namespace orvel::storage {

using encrypted_detail::logger;
using encrypted_detail::ms_between;
using encrypted_detail::SealedNodeRow;
using encrypted_detail::SteadyClock;

namespace {

// A column of any type but text, null included, comes out as an empty string. Several readers
// below take that as a row with no record and skip decryption.
std::string text_column(const sqlite::Statement& st, int i) {
  return st.column_type(i) == 3 /* SQLITE_TEXT */ ? std::string(st.column_text(i)) : std::string();
}

// The bytes are copied because SQLite's column memory is valid only until the statement steps
// again or is finalized, and the rows outlive both.
Bytes blob_column(const sqlite::Statement& st, int i) {
  if (st.column_is_null(i)) return {};
  auto b = st.column_blob(i);
  return Bytes(b.begin(), b.end());
}

}  // namespace

namespace {

// The embedding sits in a column of its own, outside the sealed record, so the callback first
// builds the node from the parsed record and then joins the row's blob to it. Node class and clock
// are looked up once for the whole set of rows.
std::vector<encrypted_detail::OpenedRecord<core::MemoryNode>> open_node_rows(EncryptedSQLiteBackend& backend,
                                                                            const std::vector<SealedNodeRow>& rows) {
  const auto node_class = core::get_node_class();
  const base::Clock& clock = backend.clock();
  return encrypted_detail::open_records<core::MemoryNode>(
      backend.encryption_manager(), rows, "nodes", [&](const SealedNodeRow& row, const base::Json& record) {
        return backend._reattach_embedding(node_class->from_dict(record, clock), row.embedding);
      });
}

}  // namespace

// Reads the sealed row under the lock, then opens it outside that block. A missing row and a
// record that fails with StorageEncryptionError both give nullptr. Whatever the payload lookup,
// the JSON parse or from_dict throws goes on to the caller, because those calls stand outside the
// try.
NodePtr EncryptedSQLiteBackend::load_node(const std::string& node_id) {
  std::optional<SealedNodeRow> row;
  {
    // The statement is declared after the lock guard, so it is destroyed first, while the
    // connection is still held. Everything the later steps need has been copied into row by then.
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    sqlite::Statement st = conn().prepare("SELECT id, data, embedding FROM nodes WHERE id = ?");
    st.bind_text(1, node_id);
    if (st.step()) row = SealedNodeRow{std::string(st.column_text(0)), text_column(st, 1), blob_column(st, 2)};
  }
  if (!row) return nullptr;
  const std::string payload = _resolve_node_data(row->id, row->data);
  std::optional<SecureContent> plain;
  try {
    // The table name and row id go in with the payload, just as they go into encrypt_record in the
    // update methods below. Both sides have to pass the same pair.
    plain.emplace(_enc->decrypt_record(payload, "nodes", row->id));
  } catch (const StorageEncryptionError& e) {
    // The failure is handed over inside the handler because std::current_exception() is null once
    // the handler has ended. The source location is taken here, so it names this function and not
    // a place inside the guard.
    ReadGuard guard(*this, ReadGuard::Kind::node);
    guard.failed(row->id, payload, open_failure_kind(e), std::current_exception());
    guard.settle(std::source_location::current());
    return nullptr;
  }
  note_key_opened();
  base::Json record = base::loads(plain->view_str());
  // The parsed copy is all that is needed from here on, so the decrypted buffer is cleared before
  // the node is built.
  plain->wipe();
  return _reattach_embedding(core::get_node_class()->from_dict(record, clock()), row->embedding);
}

// Stops at the parsed JSON: no node is built and no embedding is read. Unlike load_node it reports
// nothing to a ReadGuard, and an absent row, an empty record, a failed decryption and bad JSON all
// look the same to the caller, as nullopt.
std::optional<base::Json> EncryptedSQLiteBackend::load_node_raw_dict(const std::string& node_id) {
  std::optional<SealedRow> row;
  {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    sqlite::Statement st = conn().prepare("SELECT id, data FROM nodes WHERE id = ?");
    st.bind_text(1, node_id);
    if (st.step()) row = SealedRow(std::string(st.column_text(0)), text_column(st, 1));
  }
  if (!row || row->second.empty()) return std::nullopt;
  const std::string payload = _resolve_node_data(row->first, row->second);  // ColdPayloadMissing goes on
  try {
    SecureContent plain = _enc->decrypt_record(payload, "nodes", row->first);
    base::Json record = base::loads(plain.view_str());
    plain.wipe();
    return record;
  } catch (const StorageEncryptionError&) {
    return std::nullopt;
  } catch (const base::ValueError&) {  // not UTF-8, not JSON
    return std::nullopt;
  } catch (const base::TypeError&) {
    return std::nullopt;
  }
}

// ---- the index walk ----------------------------------------------------------------------------------

Cursor<IndexFieldRow> EncryptedSQLiteBackend::iter_node_index_fields(std::int64_t batch_size) {
  // The outer lambda sets up one pass and returns the step, which yields one row a call and
  // fetches a page when the current one is used up. With batch_size 2 and ids a, b, c, the first
  // query gives a and b, the second c, and the third nothing, which ends the walk. The lambdas
  // capture this, so the backend has to outlive the cursor.
  return Cursor<IndexFieldRow>([this, batch_size]() -> Cursor<IndexFieldRow>::Step {
    // One page row after harvesting: fields, unreadable, or an error that
    // ends the walk when the row is reached.
    struct Harvested {
      std::string id;
      // With error also unset, an empty value means unreadable. That is the state a fresh entry
      // starts in, so a worker that gives up early has nothing to write.
      std::optional<HarvestedIndexFields> fields;
      std::exception_ptr error;
    };
    // Position, key and unreadable count have to survive from one step to the next, and copies of
    // the step share them through this pointer.
    auto pager = std::make_shared<KeysetPager<Harvested>>();
    return [this, pager, batch_size]() -> std::optional<IndexFieldRow> {
      while (true) {
        if (pager->pos < pager->page.size()) {
          Harvested& row = pager->page[pager->pos++];
          if (row.error) std::rethrow_exception(row.error);
          if (!row.fields) {
            ++pager->unreadable;
            return unreadable_index_field_row(std::move(row.id));
          }
          return make_index_field_row(std::move(row.id), std::move(*row.fields));
        }
        // Once set, later calls end here without another query, and the summary warning is not
        // repeated.
        if (pager->done) return std::nullopt;
        std::vector<SealedRow> rows;
        {
          // The lock covers one page's query, so other users of the connection get a turn between
          // pages. Paging by the last id seen, not by an offset, means rows deleted in between do
          // not shift the rest; a row inserted below the key is not visited.
          std::lock_guard<InstrumentedRLock> hold(_db_lock);
          sqlite::Statement st = conn().prepare("SELECT id, data FROM nodes WHERE id > ? ORDER BY id LIMIT ?");
          st.bind_text(1, pager->key, true);
          st.bind_int(2, batch_size);
          while (st.step()) rows.emplace_back(std::string(st.column_text(0)), text_column(st, 1));
        }
        pager->page.clear();
        pager->pos = 0;
        if (rows.empty()) {
          pager->done = true;
          if (pager->unreadable > 0)
            logger()->warn(
                "[IBA-24] {} node rows were unreadable during blob-index harvest; their domain/project entries "
                "stay absent (rows left intact -- an index build does not purge)",
                pager->unreadable);
          return std::nullopt;
        }
        // The key moves on even when the last row turns out unreadable, so a bad record cannot
        // make the walk fetch the same page again.
        pager->key = rows.back().first;
        // Each record is opened, parsed and wiped on the decryption pool
        // before its fields are harvested; only the fields come back.
        pager->page.resize(rows.size());
        // The page has its full size before the workers start, and a worker writes only the
        // entries of its own index range. The vector must not grow or shrink while they run.
        _run_decrypt_blocks(rows.size(), _decrypt_worker_count(), _DECRYPT_PARALLEL_THRESHOLD,
                            [&](std::size_t begin, std::size_t end) {
                              for (std::size_t i = begin; i < end; ++i) {
                                const auto& [id, data] = rows[i];
                                Harvested& out = pager->page[i];
                                out.id = id;
                                if (data.empty()) continue;
                                std::string payload;
                                try {
                                  payload = _resolve_node_data(id, data);
                                } catch (...) {
                                  // An exception from the payload lookup is kept with its row
                                  // instead of leaving the worker, so the rows before it in id
                                  // order are still delivered first.
                                  out.error = std::current_exception();
                                  continue;
                                }
                                base::Json record;
                                try {
                                  SecureContent plain = _enc->decrypt_record(payload, "nodes", id);
                                  record = base::loads(plain.view_str());
                                } catch (const std::exception&) {
                                  continue;  // does not open, not UTF-8, not JSON: unreadable
                                }
                                try {
                                  // The record has opened and parsed by now, so a failure in
                                  // harvesting counts as an error that ends the walk, not as an
                                  // unreadable row.
                                  out.fields = harvest_index_fields(record);
                                } catch (...) {
                                  out.error = std::current_exception();
                                }
                              }
                            });
      }
    };
  });
}

// ---- batch and full loads ----------------------------------------------------------------------------

core::NodeBatch EncryptedSQLiteBackend::load_nodes_batch(const std::vector<std::string>& node_ids) {
  // Only empty ids are dropped here; repeats stay and are settled when the result is built. A
  // request for b, "", a, b becomes b, a, b and returns b, a when both rows are readable. Ids with
  // no usable row are simply absent from the result.
  std::vector<std::string> wanted;
  wanted.reserve(node_ids.size());
  for (const auto& id : node_ids)
    if (!id.empty()) wanted.push_back(id);
  if (wanted.empty()) return {};

  const auto started = SteadyClock::now();
  boot_profile::_PhaseBuckets m;
  std::unordered_map<std::string, NodePtr> found;
  // One guard covers all chunks and is settled after the loop, so the outcome of every page is in
  // before settle runs.
  ReadGuard guard(*this, ReadGuard::Kind::node);
  // SQLite limits how many parameters one statement may bind, so a long request is split into
  // several queries.
  for (std::size_t start = 0; start < wanted.size(); start += _BATCH_MATERIALIZE_CHUNK) {
    const std::size_t end = std::min(wanted.size(), start + _BATCH_MATERIALIZE_CHUNK);
    std::vector<SealedNodeRow> rows;
    const auto t_sql = SteadyClock::now();
    {
      std::lock_guard<InstrumentedRLock> hold(_db_lock);
      std::string sql = "SELECT id, data, embedding FROM nodes WHERE id IN (";
      // Three ids give "?,?,?". SQLite numbers parameters from 1, so the id at index start binds
      // to 1 and the one at start + 2 binds to 3.
      for (std::size_t i = start; i < end; ++i) sql += i == start ? "?" : ",?";
      sql += ")";
      sqlite::Statement st = conn().prepare_once(sql);
      for (std::size_t i = start; i < end; ++i) st.bind_text(static_cast<int>(i - start) + 1, wanted[i], true);
      while (st.step()) rows.push_back({std::string(st.column_text(0)), text_column(st, 1), blob_column(st, 2)});
    }
    const auto t_dec = SteadyClock::now();
    m.sql_ms += ms_between(t_sql, t_dec);
    m.rows += static_cast<std::int64_t>(rows.size());
    for (auto& row : rows) {
      // The resolved payload replaces the column text in place, because both open_node_rows and
      // the guard work from these same rows. An exception from the lookup is not caught here and
      // ends the whole batch.
      if (!row.data.empty()) row.data = _resolve_node_data(row.id, row.data);
    }
    auto opened = open_node_rows(*this, rows);
    m.decrypt_ms += ms_between(t_dec, SteadyClock::now());
    // An IN query promises no row order, so nodes are collected by id and put in request order at
    // the end.
    guard.take_page(rows, opened, m, [&](const SealedNodeRow& row, NodePtr node) { found[row.id] = std::move(node); });
  }
  // This has to come before the phase record, which carries the purge count, and before the
  // summary, which logs and resets the shared counters.
  m.purged = guard.settle(std::source_location::current());
  m.total_ms = ms_between(started, SteadyClock::now());
  boot_profile::record("load_nodes_batch", m);
  _log_purge_summary(false);

  core::NodeBatch out;
  out.reserve(found.size());
  for (const auto& id : wanted) {
    auto it = found.find(id);
    // A null entry is a node already handed out for an earlier mention of the same id.
    if (it == found.end() || !it->second) continue;
    out.emplace_back(id, std::move(it->second));
    it->second = nullptr;  // an id given twice yields one entry
  }
  return out;
}

// A lighter read than load_nodes_batch: no node is built, no embedding is fetched, and no
// ReadGuard is involved, so a bad row is only counted and logged. The result follows the first
// mention of each id in the request. A stored row that could not be read still gets an entry,
// carrying its id without text from the record.
std::vector<core::StoredNodeText> EncryptedSQLiteBackend::load_node_texts(const std::vector<std::string>& node_ids) {
  std::vector<std::string> wanted;
  wanted.reserve(node_ids.size());
  {
    // The set holds views into the caller's strings, which stay in place for the length of this
    // block. insert reports false in second for a repeat, so each id is queried once.
    std::unordered_set<std::string_view> seen;
    for (const auto& id : node_ids)
      if (!id.empty() && seen.insert(id).second) wanted.push_back(id);
  }
  if (wanted.empty()) return {};

  std::vector<SealedRow> rows;
  rows.reserve(wanted.size());
  {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    sqlite::select_where_id_in(conn(), "SELECT id, data FROM nodes", wanted, _BATCH_MATERIALIZE_CHUNK,
                               [&](sqlite::Statement& st) {
                                 rows.emplace_back(std::string(st.column_text(0)), text_column(st, 1));
                               });
  }

  // How each row fared, for the summary below.
  enum class Fate : std::uint8_t { opened, unreadable, missing_payload, refused };
  std::vector<core::StoredNodeText> texts(rows.size());
  // Unreadable is the starting value, so the early exits for empty data or a failed open need not
  // set it.
  std::vector<Fate> fates(rows.size(), Fate::unreadable);
  std::vector<std::exception_ptr> refusals(rows.size());
  // Each record is opened, read and wiped on the decryption pool; only its
  // content and confidence come back.
  _run_decrypt_blocks(rows.size(), _decrypt_worker_count(), _DECRYPT_PARALLEL_THRESHOLD,
                      [&](std::size_t begin, std::size_t end) {
                        // Each block makes its own opener, so none is shared between blocks.
                        StorageEncryptionManager::RecordOpener opener(*_enc);
                        for (std::size_t i = begin; i < end; ++i) {
                          const auto& [id, data] = rows[i];
                          // The id is set before anything can fail, because the entry is returned
                          // even when the record is not read.
                          texts[i].node_id = id;
                          if (data.empty()) continue;
                          std::string payload;
                          try {
                            payload = _resolve_node_data(id, data);
                          } catch (const ColdPayloadMissing&) {
                            fates[i] = Fate::missing_payload;
                            continue;
                          }
                          // Declared outside the parsing try so that its handler can still reach
                          // the buffer and wipe it.
                          std::optional<SecureContent> plain;
                          try {
                            plain.emplace(opener.open(payload, "nodes", id));
                          } catch (const StorageEncryptionError& e) {
                            // A refused open is kept apart from the other failures because it
                            // fails the whole call later on; the others cost just this row's text.
                            if (open_failure_kind(e) == OpenFailure::refused) {
                              fates[i] = Fate::refused;
                              refusals[i] = std::current_exception();
                            }
                            continue;
                          }
                          try {
                            base::Json record = base::loads(plain->view_str());
                            plain->wipe();
                            texts[i] = core::node_text_of_record(id, record);
                            fates[i] = Fate::opened;
                          } catch (const std::exception&) {
                            plain->wipe();  // not UTF-8, not JSON: unreadable
                          }
                        }
                      });
  std::size_t unreadable = 0, missing = 0;
  bool opened_any = false;
  // Fates are read after the workers are done, so the refusal rethrown is the first in row order,
  // whichever thread met one first. It leaves before the key is noted or a summary is logged.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    switch (fates[i]) {
      case Fate::opened:
        opened_any = true;
        break;
      case Fate::refused:
        std::rethrow_exception(refusals[i]);
      case Fate::missing_payload:
        ++missing;
        break;
      case Fate::unreadable:
        ++unreadable;
        break;
    }
  }
  // Called once, on the calling thread, and not from the workers. One record that opened and
  // parsed is enough.
  if (opened_any) note_key_opened();
  if (missing > 0)
    logger()->warn("{} archived node payloads are missing from the cold sidecar; their text was not read", missing);
  if (unreadable > 0)
    logger()->debug("{} node rows did not open or parse for a text read (rows left intact)", unreadable);

  // The keys are views of the ids in rows, not of those in texts, because the texts are moved out
  // below while rows stays untouched.
  std::unordered_map<std::string_view, std::size_t> at;
  at.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) at.emplace(rows[i].first, i);
  std::vector<core::StoredNodeText> out;
  out.reserve(texts.size());
  // Since wanted holds no repeats, no text is moved out twice. Ids without a stored row are passed
  // over.
  for (const auto& id : wanted)
    if (auto it = at.find(id); it != at.end()) out.push_back(std::move(texts[it->second]));
  return out;
}

// The same path as load_nodes_batch with the whole table as a single page, so every sealed row is
// in memory before the first one is opened. The query has no ORDER BY, and callers should not
// count on an order.
std::vector<NodePtr> EncryptedSQLiteBackend::load_all_nodes() {
  const auto started = SteadyClock::now();
  boot_profile::_PhaseBuckets m;
  std::vector<SealedNodeRow> rows;
  {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    sqlite::Statement st = conn().prepare("SELECT id, data, embedding FROM nodes");
    while (st.step()) rows.push_back({std::string(st.column_text(0)), text_column(st, 1), blob_column(st, 2)});
  }
  const auto t_dec = SteadyClock::now();
  m.sql_ms = ms_between(started, t_dec);
  m.rows = static_cast<std::int64_t>(rows.size());
  for (auto& row : rows) {
    if (!row.data.empty()) row.data = _resolve_node_data(row.id, row.data);
  }
  auto opened = open_node_rows(*this, rows);
  m.decrypt_ms = ms_between(t_dec, SteadyClock::now());
  ReadGuard guard(*this, ReadGuard::Kind::node);
  std::vector<NodePtr> out;
  out.reserve(rows.size());
  guard.take_page(rows, opened, m, [&](const SealedNodeRow&, NodePtr node) { out.push_back(std::move(node)); });
  m.purged = guard.settle(std::source_location::current());
  m.total_ms = ms_between(started, SteadyClock::now());
  boot_profile::record("load_all_nodes", m);
  // With force set, the summary is logged at info level even after a single purge.
  _log_purge_summary(true);
  return out;
}

// ---- embeddings ------------------------------------------------------------------------------------------

Cursor<EmbeddingPair> EncryptedSQLiteBackend::load_node_embeddings() {
  // The sealed blobs of all rows are read up front under one lock; only the opening is paged. With
  // 10000 rows the pages hold 4096, 4096 and 1808 vectors, and next_row moves through 4096, 8192
  // and 10000.
  return Cursor<EmbeddingPair>([this]() -> Cursor<EmbeddingPair>::Step {
    // Vectors are opened a page at a time on the decryption pool, as the
    // consumer reaches them.
    static constexpr std::size_t kPage = 4096;
    // Entry i of page belongs to rows[page_start + i]. Rows keeps its length for the whole pass,
    // though blobs are emptied as they are used.
    struct Pass {
      std::vector<std::pair<std::string, Bytes>> rows;
      std::size_t next_row = 0;
      std::vector<std::optional<std::vector<float>>> page;
      std::size_t page_start = 0;
      std::size_t pos = 0;
      std::int64_t plaintext_seen = 0;
    };
    auto pass = std::make_shared<Pass>();
    {
      std::lock_guard<InstrumentedRLock> hold(_db_lock);
      sqlite::Statement st = conn().prepare("SELECT id, embedding FROM nodes WHERE embedding IS NOT NULL");
      while (st.step()) {
        auto b = st.column_blob(1);
        pass->rows.emplace_back(std::string(st.column_text(0)), Bytes(b.begin(), b.end()));
      }
    }
    return [this, pass]() -> std::optional<EmbeddingPair> {
      while (true) {
        while (pass->pos < pass->page.size()) {
          const std::size_t i = pass->pos++;
          auto& vector = pass->page[i];
          const std::string& node_id = pass->rows[pass->page_start + i].first;
          // An empty slot is either an empty blob, passed over silently, or one that did not
          // unpack, which is logged. Neither reaches the consumer.
          if (!vector) {
            if (!pass->rows[pass->page_start + i].second.empty())
              logger()->debug("Unreadable embedding blob for node {}", node_id);
            // Swapping with a temporary gives the blob's memory back, where clear() would keep the
            // capacity. Memory use thus falls as the consumer moves on.
            Bytes().swap(pass->rows[pass->page_start + i].second);
            continue;
          }
          Bytes().swap(pass->rows[pass->page_start + i].second);
          return EmbeddingPair(node_id, std::move(*vector));
        }
        if (pass->next_row >= pass->rows.size()) {
          // The total is known only after the last page. Setting it to zero keeps a further call
          // past the end from warning again.
          if (pass->plaintext_seen > 0) {
            logger()->warn(
                "[i-0118] {} of {} stored embeddings are still PLAINTEXT on an encrypted store -- a readable "
                "semantic index of encrypted content. Run the at-rest encryption repair (orvel encrypt-store "
                "--verify) to seal them.",
                pass->plaintext_seen, pass->rows.size());
            pass->plaintext_seen = 0;
          }
          return std::nullopt;
        }
        pass->page_start = pass->next_row;
        const std::size_t n = std::min(kPage, pass->rows.size() - pass->page_start);
        pass->next_row += n;
        pass->page.assign(n, std::nullopt);
        pass->pos = 0;
        // Counted on the calling thread before the pool starts, so the counter needs no lock, and
        // while the blobs of this page are still held.
        for (std::size_t i = 0; i < n; ++i) {
          const Bytes& blob = pass->rows[pass->page_start + i].second;
          if (!blob.empty() && !is_encrypted_embedding(blob)) ++pass->plaintext_seen;
        }
        _run_decrypt_blocks(n, _decrypt_worker_count(), _DECRYPT_PARALLEL_THRESHOLD,
                            [&](std::size_t begin, std::size_t end) {
                              for (std::size_t i = begin; i < end; ++i) {
                                const auto& [node_id, blob] = pass->rows[pass->page_start + i];
                                // A worker fills just the slots of its own range; an empty blob
                                // leaves its slot unset.
                                if (!blob.empty()) pass->page[i] = _unpack_embedding(blob, node_id);
                              }
                            });
      }
    };
  });
}

// ---- column-only updates --------------------------------------------------------------------------------

std::int64_t EncryptedSQLiteBackend::update_node_states_bulk(const std::vector<NodeStateUpdate>& updates) {
  // Writes plain columns only and never opens the sealed record. An empty list, a changed envelope
  // and a failed transaction all return 0, so the caller cannot tell them apart from the result.
  if (updates.empty()) return 0;
  if (envelope_changed()) {
    logger()->debug("State-only bulk update refused: the store's key envelope changed");
    return 0;
  }
  try {
    return _transaction([&](sqlite::Connection& c) {
      // The two optional values treat null differently. A missing superseded_by is written as NULL
      // and clears the column, while COALESCE turns a missing classification into the value
      // already stored.
      sqlite::Statement st = c.prepare(
          "UPDATE nodes SET state = ?, superseded_by = ?, epistemic_classification = COALESCE(?, "
          "epistemic_classification) WHERE id = ?");
      for (const auto& u : updates) {
        st.bind_text(1, u.state, true);
        // SQLite keeps bindings when a statement is run again, so the empty case must bind null
        // explicitly. Otherwise the value of the previous update would be written to this row.
        if (u.superseded_by)
          st.bind_text(2, *u.superseded_by, true);
        else
          st.bind_null(2);
        if (u.classification)
          st.bind_text(3, *u.classification, true);
        else
          st.bind_null(3);
        st.bind_text(4, u.node_id, true);
        st.run();
      }
      // This is the number of updates given, not of rows matched; an id with no row still counts.
      return static_cast<std::int64_t>(updates.size());
    });
  } catch (const std::exception& e) {
    logger()->debug("State-only bulk update failed: {}", sqlite::cause_text(e));
    return 0;
  }
}

// The counters live both in columns and inside the sealed record. The columns are written first,
// and the record is then opened, changed and sealed again, all in one transaction for the whole
// list.
std::int64_t EncryptedSQLiteBackend::batch_update_counters(const std::vector<core::CounterUpdate>& updates) {
  if (updates.empty()) return 0;
  if (envelope_changed()) {
    logger()->debug("Batch counter update refused: the store's key envelope changed");
    return 0;
  }
  try {
    return _transaction([&](sqlite::Connection& c) {
      std::int64_t count = 0;
      for (const auto& u : updates) {
        // Zero changed rows means no node has this id, so there is no record to bring in line.
        if (c.execute("UPDATE nodes SET access_count = ?, last_accessed = ? WHERE id = ?",
                      {u.access_count, u.last_accessed, u.node_id}) == 0)
          continue;
        std::string data;
        if (auto row = c.query_one("SELECT data FROM nodes WHERE id = ?", {u.node_id}))
          if (const auto* text = std::get_if<std::string>(&(*row)[0])) data = *text;
        if (is_cold_sentinel(data)) continue;  // the sidecar copy stays as it is
        if (!data.empty()) {
          // The inner try keeps one record that cannot be opened or parsed from undoing the whole
          // batch. That node keeps its new column values and its old record.
          try {
            SecureContent plain = _enc->decrypt_record(data, "nodes", u.node_id);
            base::Json record = base::loads(plain.view_str());
            plain.wipe();
            if (!record.is_object()) throw base::TypeError("node record is not an object");
            // Subscripting a JSON object adds a null member when the key is absent, and the next
            // line turns that, or any other non-object, into an empty object. A record without
            // temporal thus gains one holding just the two counters. The reference points into
            // record, so the changes are part of what is sealed.
            base::Json& temporal = record["temporal"];
            if (!temporal.is_object()) temporal = base::Json::object();
            temporal["access_count"] = u.access_count;
            temporal["last_accessed"] = u.last_accessed;
            const std::string sealed = _enc->encrypt_record(stored_record_text(record), "nodes", u.node_id);
            c.execute("UPDATE nodes SET data = ? WHERE id = ?", {sealed, u.node_id});
          } catch (const std::exception& e) {
            logger()->debug("Counter data sync failed for node {} (columns updated OK): {}", u.node_id,
                            sqlite::cause_text(e));
          }
        }
        ++count;
      }
      _update_last_modified(c);
      return count;
    });
  } catch (const std::exception& e) {
    logger()->debug("Batch counter update (encrypted) failed: {}", sqlite::cause_text(e));
    return 0;
  }
}

// Returns the ids actually written; the caller has to save the others whole. Unlike the two
// updates above, it lets a failed transaction throw instead of returning an empty result.
std::vector<std::string> EncryptedSQLiteBackend::update_accessibility_bulk(
    const std::vector<AccessibilityUpdate>& updates) {
  if (updates.empty()) return {};
  if (envelope_changed() || is_write_locked()) {
    logger()->debug("Accessibility update refused: record writes are locked");
    return {};
  }
  return _transaction([&](sqlite::Connection& c) {
    std::vector<std::string> written;
    for (const auto& u : updates) {
      std::string data;
      if (auto row = c.query_one("SELECT data FROM nodes WHERE id = ?", {u.node_id})) {
        if (const auto* text = std::get_if<std::string>(&(*row)[0])) data = *text;
      }
      // No row, no record, or a payload in the cold sidecar: a whole save.
      if (data.empty() || is_cold_sentinel(data)) continue;
      // The sealed record takes the value too, so a full read agrees with
      // the column a stub is built from.
      std::string sealed;
      // The new record is sealed completely before the row is touched, so a failure here leaves
      // the column and the record as they were, still agreeing.
      try {
        SecureContent plain = _enc->decrypt_record(data, "nodes", u.node_id);
        base::Json record = base::loads(plain.view_str());
        plain.wipe();
        if (!record.is_object()) throw base::TypeError("node record is not an object");
        record["accessibility"] = u.accessibility;
        sealed = _enc->encrypt_record(stored_record_text(record), "nodes", u.node_id);
      } catch (const std::exception& e) {
        logger()->debug("Accessibility of node {} left to a full save: its record was not rewritten: {}",
                        base::short_id(u.node_id), sqlite::cause_text(e));
        continue;
      }
      // One statement sets both copies, so neither can change without the other.
      c.execute("UPDATE nodes SET accessibility = ?, data = ? WHERE id = ?", {u.accessibility, sealed, u.node_id});
      written.push_back(u.node_id);
    }
    if (!written.empty()) _update_last_modified(c);
    return written;
  });
}

// The content is inside the sealed records, where SQL cannot filter it, so every search opens the
// whole table and has the side effects of load_all_nodes. The limit shortens only the matching.
// Both sides are lowercased before a plain substring test, and an empty query matches every node.
std::vector<NodePtr> EncryptedSQLiteBackend::search_nodes_by_content(const std::string& query, std::int64_t limit) {
  const std::string needle = base::py_lower(query);
  std::vector<NodePtr> out;
  for (auto& node : load_all_nodes()) {
    if (base::py_lower(node->content).find(needle) == std::string::npos) continue;
    out.push_back(std::move(node));
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
  }
  return out;
}

}  // namespace orvel::storage
