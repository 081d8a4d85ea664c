// SQLiteBackend: raw record writes of the import path, and clearing the store.
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/node_registry.hpp"
#include "orvel/storage/record_text.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::storage {

namespace {

const base::Logger& sqlite_raw_logger() {
  static const base::Logger& l = base::get_logger("orvel.storage.sqlite_backend");
  return l;
}

// What a raw import writes between two looks at the store's size.
constexpr std::uint64_t RAW_IMPORT_CHECK_BYTES = std::uint64_t{1} << 20;

std::int64_t single_int(sqlite::Connection& c, const char* sql) {
  const auto row = c.query_one(sql);
  const auto* n = row ? std::get_if<std::int64_t>(&(*row)[0]) : nullptr;
  return n != nullptr ? *n : 0;
}

std::uint64_t value_bytes(const sqlite::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return text->size();
  if (const auto* blob = std::get_if<sqlite::Blob>(&value)) return blob->size();
  return 8;
}

// What the values of a row take, its id counted twice (the row and its
// primary-key index).
template <std::size_t N>
std::uint64_t row_bytes(const std::array<sqlite::Value, N>& row) {
  std::uint64_t bytes = RAW_IMPORT_ROW_OVERHEAD_BYTES + value_bytes(row[0]);
  for (const auto& value : row) bytes += value_bytes(value);
  return bytes;
}

// A record value bound as it stands (JSON null as NULL, booleans as 0/1).
sqlite::Value bind_value(const base::Json& v, std::string_view field) {
  switch (v.type()) {
    case base::Json::value_t::null: return std::monostate{};
    case base::Json::value_t::boolean: return std::int64_t{v.get<bool>() ? 1 : 0};
    case base::Json::value_t::number_integer: return v.get<std::int64_t>();
    case base::Json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX))
        throw base::ValueError("raw record field " + std::string(field) + " is out of range");
      return static_cast<std::int64_t>(u);
    }
    case base::Json::value_t::number_float: return v.get<double>();
    case base::Json::value_t::string: return v.get<std::string>();
    default:
      throw base::TypeError("raw record field " + std::string(field) + " holds a " +
                            base::py_type_name(v) + ", which has no column form");
  }
}

// The value under `key`, the default when the key is missing (a present null
// stays null).
sqlite::Value field_or(const base::Json& obj, const char* key, sqlite::Value fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  return bind_value(*it, key);
}

// A sub-record: an empty map when missing or false-like, else it must be a map.
const base::Json& sub_record(const base::Json& record, const char* key) {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const base::Json& kEmpty = *new base::Json(base::Json::object());
  auto it = record.find(key);
  if (it == record.end() || !base::truthy(*it)) return kEmpty;
  if (!it->is_object())
    throw base::TypeError(std::string("raw record field ") + key + " must be a map, got " +
                          base::py_type_name(*it));
  return *it;
}

int truth(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && base::truthy(*it) ? 1 : 0;
}

// Times go into their columns in the form ordinary writes use (ISO-8601 with
// 'T' and the UTC offset), so the columns order and compare alike whichever
// path wrote them; a text that is no time is kept as it stands.
sqlite::Value time_column(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::monostate{};
  if (it->is_string()) {
    if (auto t = base::try_parse_timestamp(it->get_ref<const std::string&>()))
      return base::format_iso(*t);
  }
  return bind_value(*it, key);
}

std::optional<std::vector<float>> raw_vector(const base::Json& record) {
  auto it = record.find("content_embedding");
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (!it->is_array())
    throw base::TypeError(std::string("content_embedding must be a list of numbers, got ") +
                          base::py_type_name(*it));
  std::vector<float> v;
  v.reserve(it->size());
  for (const auto& x : *it) {
    if (x.is_boolean())
      v.push_back(x.get<bool>() ? 1.0f : 0.0f);
    else if (x.is_number())
      v.push_back(static_cast<float>(x.get<double>()));
    else
      throw base::TypeError("content_embedding holds a value that is not a number");
  }
  return v;
}

// The switch record identities a raw node record with a text id carries in
// its provenance (a list of texts), each once, in the order given; nothing
// when it carries no such list (a record without one, or with something else
// there, is written as it stands).
std::optional<std::vector<std::string>> raw_switch_identities(const base::Json& record) {
  const auto id = record.find("id");
  const auto provenance = record.find("provenance");
  if (id == record.end() || !id->is_string() || provenance == record.end() || !provenance->is_object())
    return std::nullopt;
  const auto list = provenance->find("switch_records");
  if (list == provenance->end() || !list->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(list->size());
  std::unordered_set<std::string_view> seen;
  for (const auto& item : *list) {
    if (!item.is_string()) return std::nullopt;
    const auto& text = item.get_ref<const std::string&>();
    if (seen.insert(text).second) out.push_back(text);
  }
  return out;
}

// The record without its provenance's switch record identities (the list
// itself is not copied).
base::Json without_switch_identities(const base::Json& record) {
  base::Json out = base::Json::object();
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (it.key() != "provenance") {
      out[it.key()] = it.value();
      continue;
    }
    base::Json& provenance = out[it.key()] = base::Json::object();
    for (auto field = it.value().begin(); field != it.value().end(); ++field)
      if (field.key() != "switch_records") provenance[field.key()] = field.value();
  }
  return out;
}

}  // namespace

namespace {

// The log opens with a header of 32 bytes; each page in it is a frame, its
// 24-byte header and the page.
constexpr std::uint64_t WAL_HEADER_BYTES = 32;
constexpr std::uint64_t WAL_FRAME_HEADER_BYTES = 24;

}  // namespace

std::uint64_t store_bytes_written(std::int64_t new_pages, std::int64_t rewritten_pages, std::int64_t page_size) {
  const auto pages = [](std::int64_t n) { return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0)); };
  const std::uint64_t size = pages(page_size);
  return pages(new_pages) * size + (pages(new_pages) + pages(rewritten_pages)) * (size + WAL_FRAME_HEADER_BYTES) +
         WAL_HEADER_BYTES;
}

std::int64_t store_pages_within(std::uint64_t most_bytes, std::int64_t page_size) {
  if (page_size <= 0) throw base::ValueError("a page size is positive, not " + std::to_string(page_size));
  if (most_bytes <= WAL_HEADER_BYTES) return 0;
  const std::uint64_t pages =
      (most_bytes - WAL_HEADER_BYTES) / (2 * static_cast<std::uint64_t>(page_size) + WAL_FRAME_HEADER_BYTES);
  return static_cast<std::int64_t>(std::min<std::uint64_t>(pages, INT64_MAX));
}

StoreSizeLimitPassed::StoreSizeLimitPassed(std::uint64_t most_bytes)
    : base::ValueError("the store and its log would take more than " + std::to_string(most_bytes) + " bytes"),
      most_bytes_(most_bytes) {}

SQLiteBackend::NodeRowValues SQLiteBackend::_raw_node_columns(const base::Json& record,
                                                              std::string data_json) {
  if (!record.is_object())
    throw base::TypeError(std::string("raw node record must be a map, got ") +
                          base::py_type_name(record));
  auto id_it = record.find("id");
  if (id_it == record.end()) throw base::KeyError("'id'");
  const base::Json& temporal = sub_record(record, "temporal");
  const base::Json& salience = sub_record(record, "salience");
  const base::Json& epistemic = sub_record(record, "epistemic");

  int has_spec = 0;
  if (auto spec = record.find("spec"); spec != record.end() && !spec->is_null()) {
    has_spec = 1;
  } else {
    for (auto name : core::get_node_class()->spec_field_names()) {
      auto f = record.find(std::string(name));
      if (f != record.end() && !f->is_null()) {
        has_spec = 1;
        break;
      }
    }
  }

  NodeRowValues v;
  v[0] = bind_value(*id_it, "id");
  v[1] = field_or(record, "content", std::string());
  v[2] = field_or(record, "memory_kind", std::monostate{});
  v[3] = field_or(epistemic, "classification", std::monostate{});
  v[4] = field_or(record, "state", std::monostate{});
  v[5] = time_column(temporal, "created_at");
  v[6] = std::move(data_json);
  v[7] = field_or(record, "accessibility", 1.0);
  v[8] = field_or(salience, "score", 0.5);
  v[9] = field_or(record, "cluster_id", std::monostate{});
  v[10] = std::int64_t{truth(record, "is_gateway")};
  v[11] = time_column(temporal, "last_accessed");
  v[12] = field_or(temporal, "access_count", std::int64_t{0});
  v[13] = field_or(record, "superseded_by", std::monostate{});
  v[14] = field_or(record, "supersedes", std::monostate{});
  v[15] = std::int64_t{truth(record, "significant")};
  v[16] = field_or(record, "decay_resistance", 1.0);
  v[17] = std::int64_t{has_spec};
  v[18] = field_or(record, "sensitivity", std::monostate{});
  const std::string id_text = id_it->is_string() ? id_it->get<std::string>() : base::dumps(*id_it);
  if (auto packed = _pack_embedding(raw_vector(record), id_text)) v[19] = std::move(*packed);
  v[20] = time_column(temporal, "consolidated_at");
  return v;
}

void SQLiteBackend::begin_raw_import(std::size_t settle_held_bytes, bool tombstones_come) {
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  if (_raw_import_open) throw base::Error("a raw import is already open");
  sqlite::Connection& c = conn();
  // What the store's log holds already (the set-up of a store the import
  // made) goes into the file first, so the import's pages start the log
  // anew rather than follow it. Another connection reading keeps it from
  // being cut; that costs only the room.
  if (!is_memory()) {
    try {
      truncate_wal(c, RECLAIM_BRIEF_BUSY_MS);
    } catch (const std::exception& e) {
      sqlite_raw_logger()->debug("the log was not folded in before the import: {}", sqlite::cause_text(e));
    }
  }
  // An edge may come before its nodes; the links are checked once, as a
  // whole, before the commit. (The setting only changes outside a transaction.)
  c.exec("PRAGMA foreign_keys = OFF");
  try {
    c.exec("BEGIN IMMEDIATE");
    // The tombstones the store held before: those of memories it forgot.
    _raw_import_tombstones_before =
        _tombstones_table_exists() ? single_int(c, "SELECT coalesce(max(rowid), 0) FROM tombstones") : 0;
    _raw_import_pages_before = single_int(c, "PRAGMA page_count");
    _raw_import_free_before = single_int(c, "PRAGMA freelist_count");
    _raw_import_page_size = single_int(c, "PRAGMA page_size");
    _import_settling_begin(c, settle_held_bytes, tombstones_come);
  } catch (...) {
    _import_settling.reset();
    if (c.in_transaction()) c.rollback();
    c.exec("PRAGMA foreign_keys = ON");
    throw;
  }
  _raw_import_open = true;
  _raw_import_identity_form.reset();
  _raw_import_most_bytes.reset();
  _raw_import_unchecked = 0;
}

void SQLiteBackend::set_raw_import_size_limit(std::optional<std::uint64_t> most_bytes) {
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  if (!_raw_import_open) throw base::Error("no raw import is open");
  _raw_import_most_bytes = most_bytes;
}

std::uint64_t SQLiteBackend::raw_import_bytes_before() {
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  if (!_raw_import_open) throw base::Error("no raw import is open");
  return static_cast<std::uint64_t>(_raw_import_pages_before) * static_cast<std::uint64_t>(_raw_import_page_size);
}

SQLiteBackend::HeldRecords SQLiteBackend::raw_import_held_records() {
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  if (!_raw_import_open) throw base::Error("no raw import is open");
  sqlite::Connection& c = conn();
  HeldRecords held;
  held.nodes = single_int(c, "SELECT count(*) FROM nodes");
  held.edges = single_int(c, "SELECT count(*) FROM edges");
  held.tombstones = _tombstones_table_exists() ? single_int(c, "SELECT count(*) FROM tombstones") : 0;
  return held;
}

void SQLiteBackend::raw_import_take_back_records() {
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  if (!_raw_import_open) throw base::Error("no raw import is open");
  sqlite::Connection& c = conn();
  c.exec("DELETE FROM edges");
  delete_switch_identities_of_nodes(c);
  c.exec("DELETE FROM nodes");
}

void SQLiteBackend::_raw_import_wrote(sqlite::Connection& c, std::uint64_t bytes, bool now) {
  if (!_raw_import_open || !_raw_import_most_bytes) return;
  _raw_import_unchecked += bytes;
  if (_raw_import_unchecked == 0 || (!now && _raw_import_unchecked < RAW_IMPORT_CHECK_BYTES)) return;
  _raw_import_unchecked = 0;
  // The pages of the open transaction, those not yet written out included:
  // those it added, and the free pages it took.
  const std::int64_t added = single_int(c, "PRAGMA page_count") - _raw_import_pages_before;
  const std::int64_t reused = _raw_import_free_before - single_int(c, "PRAGMA freelist_count");
  if (store_bytes_written(added, reused, _raw_import_page_size) > *_raw_import_most_bytes)
    throw StoreSizeLimitPassed(*_raw_import_most_bytes);
}

void SQLiteBackend::_insert_identities_bounded(sqlite::Connection& c, const std::string& node_id,
                                               const std::vector<std::string>& identities) {
  if (!_raw_import_open || !_raw_import_most_bytes) {
    _insert_switch_identities(c, node_id, identities);
    return;
  }
  // Each row names its memory (by its key, or in a table an earlier version
  // wrote by its id), and so does its entry in the index.
  const std::size_t owner =
      _identity_form(c) == SwitchIdentityForm::by_node_id ? node_id.size() : SWITCH_IDENTITY_KEY_BYTES;
  const auto cost = [owner](const std::string& identity) {
    return 2 * owner + identity.size() + RAW_IMPORT_ROW_OVERHEAD_BYTES;
  };
  std::uint64_t total = 0;
  for (const auto& identity : identities) total += cost(identity);
  if (total < RAW_IMPORT_CHECK_BYTES) {
    _insert_switch_identities(c, node_id, identities);
    _raw_import_wrote(c, total);
    return;
  }
  // A long list (or a long id) goes in in pieces, the size looked at after
  // each; a piece is a run of the list as it stands, its identities not
  // copied (one may take many megabytes).
  const std::span<const std::string> all(identities);
  std::size_t begin = 0;
  std::uint64_t piece_bytes = 0;
  for (std::size_t at = 0; at < all.size(); ++at) {
    piece_bytes += cost(all[at]);
    if (piece_bytes < RAW_IMPORT_CHECK_BYTES) continue;
    _insert_switch_identities(c, node_id, all.subspan(begin, at + 1 - begin));
    _raw_import_wrote(c, piece_bytes, true);
    begin = at + 1;
    piece_bytes = 0;
  }
  if (begin == all.size()) return;
  _insert_switch_identities(c, node_id, all.subspan(begin));
  _raw_import_wrote(c, piece_bytes);
}

void SQLiteBackend::end_raw_import(bool commit) {
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  if (!_raw_import_open) return;
  _raw_import_open = false;
  _raw_import_identity_form.reset();
  _raw_import_most_bytes.reset();
  _raw_import_tombstones_before = 0;
  _import_settling.reset();
  sqlite::Connection& c = conn();
  struct KeysOn {
    sqlite::Connection& c;
    ~KeysOn() {
      try {
        c.exec("PRAGMA foreign_keys = ON");
      } catch (const std::exception& e) {
        sqlite_raw_logger()->warn("could not switch the link checks back on: {}", sqlite::cause_text(e));
      }
    }
  } keys_on{c};
  _end_open_transaction(c, commit);
}

std::optional<std::string> SQLiteBackend::raw_import_text_node_at(const base::Json& id) {
  sqlite::Value value;
  try {
    value = bind_value(id, "id");
  } catch (const base::Error&) {
    return std::nullopt;  // no column form: such a record is never written
  }
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  // The column's text affinity turns the value into the text it is stored as.
  sqlite::Statement st = conn().prepare("SELECT id, data FROM nodes WHERE id = ?");
  st.bind(1, value);
  if (!st.step()) return std::nullopt;
  const sqlite::Value found = st.column_value(0);
  const auto* text = std::get_if<std::string>(&found);
  if (!text) return std::nullopt;
  // The kind of id the row was written from is read back from its record with
  // our own reader, not SQLite's JSON functions: a record may hold NaN or an
  // infinity, which our writer spells out as literals and SQLite refuses as
  // malformed. Only the one row found is read.
  const base::Json record = base::loads(st.column_text(1));
  const auto stored_id = record.find("id");
  if (stored_id == record.end() || !stored_id->is_string()) return std::nullopt;
  return *text;
}

SQLiteBackend::DanglingEdges SQLiteBackend::raw_import_dangling_edges(std::size_t most_examples) {
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  DanglingEdges found;
  sqlite::Statement st = conn().prepare_once(
      "SELECT e.id, CASE WHEN s.id IS NULL THEN e.source_node ELSE e.target_node END FROM edges e "
      "LEFT JOIN nodes s ON s.id = e.source_node LEFT JOIN nodes t ON t.id = e.target_node "
      "WHERE s.id IS NULL OR t.id IS NULL ORDER BY e.rowid");
  while (st.step()) {
    ++found.count;
    if (found.examples.size() < most_examples) {
      const auto text = [&](int i) {
        const sqlite::Value v = st.column_value(i);
        if (const auto* s = std::get_if<std::string>(&v)) return *s;
        if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
        if (const auto* d = std::get_if<double>(&v)) return base::float_repr(*d);
        return std::string("None");
      };
      found.examples.emplace_back(text(0), text(1));
    }
  }
  return found;
}

SQLiteBackend::ForgottenNodes SQLiteBackend::raw_import_forgotten_nodes(std::size_t most_examples) {
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  ForgottenNodes found;
  if (_raw_import_tombstones_before == 0) return found;
  sqlite::Statement st = conn().prepare(
      "SELECT n.id FROM nodes AS n JOIN tombstones AS t ON t.node_id = n.id WHERE t.rowid <= ? ORDER BY n.id");
  st.bind_int(1, _raw_import_tombstones_before);
  while (st.step()) {
    ++found.count;
    if (found.examples.size() < most_examples) found.examples.emplace_back(st.column_text(0));
  }
  return found;
}

template <typename F>
std::int64_t SQLiteBackend::_raw_write(F&& body) {
  if (_raw_import_open) {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    return body(conn());
  }
  return _transaction(std::forward<F>(body));
}

std::int64_t SQLiteBackend::save_nodes_raw_bulk(const std::vector<base::Json>& records) {
  if (records.empty() || _incident_write_locked.load()) return 0;
  _guard_raw_record_write("node");
  return _raw_write([&](sqlite::Connection& c) {
    std::int64_t count = 0;
    sqlite::Statement st = c.prepare(_NODE_UPSERT_SQL);
    // The switch record identities a record carries are filed as the node's
    // identity rows, as the store keeps them, and its record is written
    // without them. A node written again (its id twice in one file) keeps
    // the later record's rows.
    bool keeps_rows = keeps_switch_identity_rows(c);
    std::optional<sqlite::Statement> stored;
    for (const auto& record : records) {
      if (!record.is_object())
        throw base::TypeError(std::string("raw node record must be a map, got ") +
                              base::py_type_name(record));
      if (_import_settling) _import_settling_node(record);
      const auto identities = raw_switch_identities(record);
      std::optional<base::Json> stripped;
      if (identities) stripped = without_switch_identities(record);
      const base::Json& written = stripped ? *stripped : record;
      if (identities && !identities->empty() && !keeps_rows) {
        _ensure_switch_identities(c);
        keeps_rows = true;
      }
      const auto id = record.find("id");
      if (keeps_rows && id != record.end() && id->is_string()) {
        if (!stored) stored.emplace(c.prepare("SELECT 1 FROM nodes WHERE id = ?"));
        stored->bind_text(1, id->get_ref<const std::string&>(), true);
        const bool written_before = stored->step();
        stored->reset();
        if (written_before) delete_switch_identities_of(c, id->get_ref<const std::string&>());
      }
      // The row in the store's own form, as a save writes it: the embedding
      // and a text content have columns of their own, and the record leaves
      // them out (record_text.hpp). Content of another kind stays in the
      // record too, which keeps it as the file gave it (the column holds it
      // as text).
      const auto content = written.find("content");
      const bool text_content = content != written.end() && content->is_string();
      NodeRowValues row = _raw_node_columns(
          written, text_content
                       ? base::dumps_without(written, {"content_embedding", "content"}, base::STORED_RECORD_STYLE)
                       : base::dumps_without(written, {"content_embedding"}, base::STORED_RECORD_STYLE));
      st.bind_all(row, true);
      st.run();
      _raw_import_wrote(c, row_bytes(row));
      if (identities && !identities->empty())
        _insert_identities_bounded(c, id->get_ref<const std::string&>(), *identities);
      ++count;
    }
    _update_last_modified(c);
    _raw_import_wrote(c, 0, true);
    return count;
  });
}

std::int64_t SQLiteBackend::save_edges_raw_bulk(const std::vector<base::Json>& records) {
  if (records.empty() || _incident_write_locked.load()) return 0;
  _guard_raw_record_write("edge");
  return _raw_write([&](sqlite::Connection& c) {
    std::int64_t count = 0;
    sqlite::Statement st = c.prepare(_EDGE_UPSERT_SQL);
    for (const auto& record : records) {
      if (!record.is_object())
        throw base::TypeError(std::string("raw edge record must be a map, got ") +
                              base::py_type_name(record));
      const std::string data = stored_record_text(record);
      const base::Json& relationship = sub_record(record, "relationship");
      const base::Json& weight = sub_record(record, "weight");
      for (const char* key : {"id", "source_node", "target_node"})
        if (!record.contains(key)) throw base::KeyError(std::string("'") + key + "'");
      EdgeRowValues row;
      row[0] = bind_value(record.at("id"), "id");
      row[1] = bind_value(record.at("source_node"), "source_node");
      row[2] = bind_value(record.at("target_node"), "target_node");
      row[3] = field_or(relationship, "type", std::monostate{});
      row[4] = field_or(weight, "current", 0.0);
      row[5] = data;
      st.bind_all(row, true);
      st.run();
      // Its ends are in indexes of their own.
      _raw_import_wrote(c, row_bytes(row) + value_bytes(row[1]) + value_bytes(row[2]));
      ++count;
    }
    _update_last_modified(c);
    _raw_import_wrote(c, 0, true);
    return count;
  });
}

bool SQLiteBackend::clear_all() {
  try {
    _transaction([&](sqlite::Connection& c) {
      c.exec("DELETE FROM edges");
      c.exec("DELETE FROM nodes");
      if (_tombstones_table_exists()) c.exec("DELETE FROM tombstones");
      if (keeps_switch_identity_rows(c)) c.exec(("DELETE FROM " + std::string(SWITCH_IDENTITIES_TABLE)).c_str());
      _update_last_modified(c);
    });
    return true;
  } catch (const std::exception& e) {
    sqlite_raw_logger()->debug("clear_all failed: {}", sqlite::cause_text(e));
    return false;
  }
}

}  // namespace orvel::storage
