// SQLiteBackend: the embedding column on its own (bulk rewrite, boot read).
#include <algorithm>
#include <exception>
#include <memory>
#include <string>

#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::storage {

namespace {

const base::Logger& sqlite_embeddings_logger() {
  static const base::Logger& l = base::get_logger("orvel.storage.sqlite_backend");
  return l;
}

}  // namespace

// Writes all vectors in one transaction and returns the sum of the row counts. An id that matches
// no node adds nothing. If an id appears twice, the later vector stays and both updates are
// counted. An empty list or an incident write lock gives 0 before anything is touched.
std::int64_t SQLiteBackend::update_embeddings_bulk(const std::vector<EmbeddingUpdate>& embeddings) {
  if (embeddings.empty() || _incident_write_locked.load()) return 0;
  // Vectors are node data: no plaintext vectors into a store marked encrypted.
  _guard_plaintext_record_write("node");
  try {
    return _transaction([&](sqlite::Connection& c) {
      std::int64_t updated = 0;
      // Prepared once for the whole batch. Both parameters are bound again in every round, so NULL
      // must be bound explicitly or the previous node's vector would remain in place.
      sqlite::Statement st = c.prepare("UPDATE nodes SET embedding = ? WHERE id = ?");
      for (const auto& [node_id, vector] : embeddings) {
        std::optional<Bytes> blob = _pack_embedding(vector, node_id);
        if (blob)
          st.bind_blob(1, *blob, true);
        else
          st.bind_null(1);
        st.bind_text(2, node_id, true);
        updated += st.run();
      }
      // Runs inside the transaction, so the stamp is kept only if the vectors are.
      _update_last_modified(c);
      return updated;
    });
  } catch (const std::exception& e) {
    // Nothing of the call was kept; the caller learns it failed.
    sqlite_embeddings_logger()->warn("Bulk embedding update failed: {}", sqlite::cause_text(e));
    throw;
  }
}

namespace {

// A node without a vector: no embedding, or an empty one (which load_node_embeddings passes over).
constexpr const char* kWithoutVector = "(embedding IS NULL OR length(embedding) = 0)";

}  // namespace

// Takes no lock itself, so the caller must already have the connection to itself, as the method
// below does. For a NULL column the inner condition is true and NOT excludes the row; for a
// 12-byte blob both halves are false and the row counts. EXISTS lets the search stop at the first
// hit.
bool holds_stored_vectors(sqlite::Connection& c) {
  sqlite::Statement st = c.prepare(std::string("SELECT EXISTS (SELECT 1 FROM nodes WHERE NOT ") + kWithoutVector + ")");
  return st.step() && st.column_int(0) != 0;
}

bool SQLiteBackend::holds_stored_vectors() {
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  // The qualifier is needed: the bare name would find the member function, which takes no
  // argument.
  return storage::holds_stored_vectors(conn());
}

// Looks only at the stored length. A blob that is present but cannot be decrypted still counts as
// an embedding.
std::int64_t SQLiteBackend::count_nodes_without_embedding() {
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  sqlite::Statement st = conn().prepare(std::string("SELECT COUNT(*) FROM nodes WHERE ") + kWithoutVector);
  return st.step() ? st.column_int(0) : 0;
}

// Reads in pages keyed on the last id. With a batch size of 2 and ids a, b, c the pages are a and
// b, then c, then an empty one that ends the walk. The lock is held only while a page is read, so
// a consumer can store vectors between steps. Rows that drop out of the condition that way do not
// shift later pages, as they would with an OFFSET. The step uses this backend, which must outlive
// the cursor.
Cursor<std::string> SQLiteBackend::iter_node_ids_without_embedding(std::int64_t batch_size) {
  return Cursor<std::string>([this, batch_size]() -> Cursor<std::string>::Step {
    auto pager = std::make_shared<KeysetPager<std::string>>();
    const std::string sql =
        std::string("SELECT id FROM nodes WHERE id > ? AND ") + kWithoutVector + " ORDER BY id LIMIT ?";
    return [this, pager, sql, batch_size]() -> std::optional<std::string> {
      if (pager->pos >= pager->page.size()) {
        // Once an empty page has been seen, further calls return at once without another query.
        if (pager->done) return std::nullopt;
        pager->page.clear();
        pager->pos = 0;
        {
          std::lock_guard<InstrumentedRLock> hold(_db_lock);
          sqlite::Statement st = conn().prepare(sql);
          st.bind_text(1, pager->key, true);
          // SQLite treats a negative LIMIT as no limit, and 0 would give an empty page and end the
          // walk early, so the batch size is raised to at least 1.
          st.bind_int(2, std::max<std::int64_t>(1, batch_size));
          while (st.step()) pager->page.emplace_back(st.column_text(0));
        }
        if (pager->page.empty()) {
          pager->done = true;
          return std::nullopt;
        }
        // Copied now, because the return below moves strings out of the page and would leave the
        // last one unusable as a key.
        pager->key = pager->page.back();
      }
      return std::move(pager->page[pager->pos++]);
    };
  });
}

// The opening step copies every non-NULL blob under the lock, and the consumer then works through
// that copy. Later writes are not seen, and memory use starts at the size of the whole column.
Cursor<EmbeddingPair> SQLiteBackend::load_node_embeddings() {
  return Cursor<EmbeddingPair>([this]() -> Cursor<EmbeddingPair>::Step {
    struct Pass {
      std::vector<std::pair<std::string, Bytes>> rows;
      std::size_t pos = 0;
      std::int64_t plaintext_seen = 0;
    };
    auto pass = std::make_shared<Pass>();
    {
      std::lock_guard<InstrumentedRLock> hold(_db_lock);
      sqlite::Statement st =
          conn().prepare("SELECT id, embedding FROM nodes WHERE embedding IS NOT NULL");
      while (st.step()) {
        auto b = st.column_blob(1);
        // The blob must be copied, since SQLite's column memory is valid only until the next step.
        pass->rows.emplace_back(std::string(st.column_text(0)), Bytes(b.begin(), b.end()));
      }
    }
    // Unsealing and decoding run on the consumer's thread, outside the lock.
    return [this, pass]() -> std::optional<EmbeddingPair> {
      while (pass->pos < pass->rows.size()) {
        auto& [node_id, blob] = pass->rows[pass->pos++];
        if (blob.empty()) continue;
        // Counted before decoding, so a plaintext blob that turns out unreadable is included.
        // Without a cipher nothing is counted, as plain bytes are then the normal layout.
        if (_embedding_enc() != nullptr && !is_encrypted_embedding(blob)) ++pass->plaintext_seen;
        auto vector = _unpack_embedding(blob, node_id);
        Bytes().swap(blob);  // the pass holds each blob only until it is handed out
        if (!vector) {
          sqlite_embeddings_logger()->debug("Unreadable embedding blob for node {}", node_id);
          continue;
        }
        return EmbeddingPair(node_id, std::move(*vector));
      }
      // Reached only when the consumer drains the cursor; a pass dropped halfway gives no warning.
      if (pass->plaintext_seen > 0) {
        sqlite_embeddings_logger()->warn(
            "[i-0118] {} of {} stored embeddings are still PLAINTEXT on an encrypted store -- a "
            "readable semantic index of encrypted content. Run the at-rest encryption repair "
            "(orvel encrypt-store --verify) to seal them.",
            pass->plaintext_seen, pass->rows.size());
        // Reset so that calling the finished cursor again does not repeat the warning.
        pass->plaintext_seen = 0;
      }
      return std::nullopt;
    };
  });
}

}  // namespace orvel::storage
