// Reading an export file back with every check, and importing it into an
// empty store.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/transfer/export_file.hpp"
#include "orvel/transfer/export_lines.hpp"
#include "orvel/transfer/scratch.hpp"
#include "orvel/transfer/gzip_stream.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/threads.hpp"
#include "orvel/security/crypto/storage_key_source.hpp"
#include "orvel/storage/migration.hpp"
#include "orvel/storage/pending_reclaim.hpp"
#include "orvel/storage/plaintext_gate.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_kind.hpp"
#include "orvel/storage/store_setup.hpp"
#include "orvel/storage/unlock.hpp"

namespace orvel::transfer {

using security::crypto::StorageEncryptionError;

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool blank_piece(std::string_view piece) {
  for (const char c : piece)
    if (!is_ascii_space(c)) return false;
  return true;
}

// A value written as a literal: text in single quotes, numbers in decimal,
// a missing or null value as None.
std::string literal(const Json* value) {
  if (value == nullptr || value->is_null()) return "None";
  return base::py_repr(*value);
}

const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string shown_number(const Json* value) {
  if (value == nullptr || value->is_null()) return "None";
  return base::py_str(*value);
}

// Python's == between a count field and a number: numbers compare by value.
bool same_number(const Json* a, const Json* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->is_number() && b->is_number()) {
    if (a->is_number_float() || b->is_number_float()) return a->get<double>() == b->get<double>();
    if (a->is_number_unsigned() && b->is_number_unsigned()) return a->get<std::uint64_t>() == b->get<std::uint64_t>();
    return a->get<std::int64_t>() == b->get<std::int64_t>();
  }
  if (a->is_boolean() || b->is_boolean()) {
    auto as_num = [](const Json* v) -> std::optional<double> {
      if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
      if (v->is_number()) return v->get<double>();
      return std::nullopt;
    };
    const auto x = as_num(a);
    const auto y = as_num(b);
    if (x && y) return *x == *y;
  }
  return *a == *b;
}

ExportFileError parse_too_large_error(std::size_t line_number, std::uint64_t max_parse_bytes) {
  return ExportFileError("import file line " + std::to_string(line_number) + " would take more than " +
                         std::to_string(max_parse_bytes) +
                         " bytes of memory once parsed, the most this tool gives one line; nothing was imported");
}

// A line of the file to parse: where it stands (counting from 1, blank lines
// too) and the most its parse may take.
struct LineAt {
  std::size_t number;
  std::uint64_t max_parse_bytes;
};

// The line's value; `parsed_bytes` gets what it takes.
Json parse_line(std::string_view line, const char* what, const LineAt& at, std::uint64_t& parsed_bytes) {
  if (!base::is_valid_utf8(line)) {
    const auto offset = base::invalid_utf8_offset(line).value_or(0);
    throw ExportFileError(std::string(what) + "'utf-8' codec can't decode byte at position " +
                          std::to_string(offset) + ": invalid UTF-8");
  }
  try {
    return base::loads_bounded(line, at.max_parse_bytes, &parsed_bytes);
  } catch (const base::JsonTooLarge&) {
    throw parse_too_large_error(at.number, at.max_parse_bytes);
  } catch (const base::ValueError& exc) {
    throw ExportFileError(std::string(what) + exc.what());
  }
}

// A line that is valid JSON but no object fails as a value of the wrong kind
// (the command reports a failed import), not as one of the file's refusals.
Json parse_object_line(std::string_view line, const char* what, const char* name, const LineAt& at,
                       std::uint64_t& parsed_bytes) {
  Json value = parse_line(line, what, at, parsed_bytes);
  if (!value.is_object()) throw base::TypeError(std::string(name) + " is not a JSON object");
  return value;
}

void check_count(const Json& header, const Json& footer, const char* key, std::int64_t actual, const char* label,
                 bool missing_is_zero) {
  const Json zero = 0;
  const Json* in_header = member(header, key);
  const Json* in_footer = member(footer, key);
  if (missing_is_zero) {
    if (in_header == nullptr) in_header = &zero;
    if (in_footer == nullptr) in_footer = &zero;
  }
  const Json actual_json = actual;
  if (same_number(in_header, in_footer) && same_number(in_header, &actual_json)) return;
  throw ExportFileError(std::string(label) + " count mismatch (header " + shown_number(in_header) + ", footer " +
                        shown_number(in_footer) + ", actual " + std::to_string(actual) + ")");
}

Json read_export_header(std::string_view line, const LineAt& at, std::uint64_t& parsed_bytes) {
  Json header = parse_object_line(line, "header line is not valid JSON: ", "header line", at, parsed_bytes);
  const Json* record = member(header, "record");
  const Json* format = member(header, "format");
  if (record == nullptr || !base::is_text(*record, "header") || format == nullptr || !base::is_text(*format, FORMAT_NAME))
    throw ExportFileError("not an orvel-export file (bad or missing header)");
  const Json* version = member(header, "format_version");
  bool supported = false;
  for (const auto v : SUPPORTED_IMPORT_VERSIONS) supported = supported || (version != nullptr && *version == v);
  if (!supported) {
    std::string list;
    for (const auto v : SUPPORTED_IMPORT_VERSIONS) list += (list.empty() ? "" : ", ") + std::string(v);
    throw ExportFileError("unsupported format version " + literal(version) + "; this tool reads versions " + list);
  }
  return header;
}

Json read_export_footer(std::string_view line, const LineAt& at, std::uint64_t& parsed_bytes) {
  Json footer = parse_object_line(line, "footer line is not valid JSON: ", "footer line", at, parsed_bytes);
  const Json* footer_record = member(footer, "record");
  if (footer_record == nullptr || !base::is_text(*footer_record, "footer") || member(footer, "sha256") == nullptr)
    throw ExportFileError("missing or invalid footer (file may be truncated)");
  return footer;
}

// The digest covers the header with an empty `exported_at`: it is emptied
// for the digest (added when missing) and then given back as it was.
void start_import_digest(base::Sha256Stream& digest, Json& header) {
  const auto it = header.find("exported_at");
  if (it == header.end()) {
    header["exported_at"] = "";
    digest.update(_dumps(header) + "\n");
    header.erase("exported_at");
    return;
  }
  Json exported_at = std::exchange(*it, "");
  digest.update(_dumps(header) + "\n");
  *it = std::move(exported_at);
}

// A body line as a record without its "record" field, which goes to `kind`
// (null when absent).
Json read_record_line(std::string_view text, Json& kind, const LineAt& at, std::uint64_t& parsed_bytes) {
  Json line = parse_object_line(text, "corrupt record line: ", "a record line", at, parsed_bytes);
  if (const auto it = line.find("record"); it != line.end()) {
    kind = std::move(*it);
    line.erase(it);
  }
  return line;
}

ExportFileError long_line_error(std::uint64_t max_line_bytes);

// A long line nested too deep, as a whole line's parse says it.
ExportFileError corrupt_line_error(const LongLineRefused& refused) {
  return ExportFileError(std::string("corrupt record line: ") + refused.what());
}

// A body line longer than the line cap, as the whole-file reader reads it:
// taken only where its identity list alone takes it past the cap, as a
// streamed import takes it, and then whole, the list given back to it.
Json read_long_record_line(std::string_view text, Json& kind, const LineAt& at, std::uint64_t max_line_bytes) {
  std::vector<std::string> identities;
  std::string rest;
  IdentityListAt list_at = IdentityListAt::none;
  try {
    LongLine scan(std::string(), max_line_bytes,
                  [&identities](std::string&& identity) { identities.push_back(std::move(identity)); });
    scan.feed(text);
    rest = scan.finish();
    list_at = scan.list_at();
  } catch (const LongLineRefused& refused) {
    if (refused.why() == LongLineRefused::Why::too_deep) throw corrupt_line_error(refused);
    throw long_line_error(max_line_bytes);
  }
  std::uint64_t parsed_bytes = 0;
  Json line = read_record_line(rest, kind, at, parsed_bytes);
  if (!takes_identity_list(kind, line, list_at)) throw long_line_error(max_line_bytes);
  Json& list = list_at == IdentityListAt::node ? line["provenance"]["switch_records"] : line["switch_records"];
  list = Json::array();
  for (auto& identity : identities) list.push_back(std::move(identity));
  return line;
}

ExportFileError unknown_record_error(const Json& kind) {
  return ExportFileError("unknown record type " + literal(&kind));
}

void check_export_digest(const Json& footer, base::Sha256Stream& digest) {
  const Json* sha = member(footer, "sha256");
  if (!sha->is_string() || sha->get<std::string>() != digest.hex_digest())
    throw ExportFileError("content digest mismatch: the file is corrupt or was tampered with, so nothing was imported");
}

void check_no_shared_ids(std::size_t shared) {
  if (shared != 0)
    throw ExportFileError(std::to_string(shared) +
                          " id(s) appear as BOTH a node and a tombstone -- the file is contradictory, so nothing was "
                          "imported");
}

// "imported", or "restored" for a restore.
const char* done_word(const ImportOptions& options) { return options.restore ? "restored" : "imported"; }

ExportFileError store_too_large_error(const ImportOptions& options) {
  return ExportFileError(std::string(options.restore ? "the backup" : "import file") +
                         " would make the store more than " + std::to_string(options.limits.max_store_times_read) +
                         " times the size of what was read; nothing was " + done_word(options));
}

// Whether `error`, or an error it nests, is one that `is` says yes to.
bool nests(const std::exception& error, const std::function<bool(const std::exception&)>& is) {
  if (is(error)) return true;
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& nested) {
    return nests(nested, is);
  } catch (...) {
  }
  return false;
}

// Whether SQLite found the store full in `error` (or an error it nests).
bool store_was_full(const std::exception& error) {
  return nests(error, [](const std::exception& e) { return storage::sqlite::is_disk_full(e); });
}

// Whether `error` (or an error it nests) is the store's bound passed.
bool passed_store_bound(const std::exception& error) {
  return nests(error, [](const std::exception& e) {
    return dynamic_cast<const storage::StoreSizeLimitPassed*>(&e) != nullptr;
  });
}

// The bytes the store file at `db_path` and its log and journal take now.
std::uint64_t store_files_bytes(const fs::path& db_path) noexcept {
  std::uint64_t bytes = 0;
  for (const char* suffix : {"", "-wal", "-journal"}) {
    std::error_code ec;
    const auto size = fs::file_size(fs::path(db_path.string() + suffix), ec);
    if (!ec) bytes += size;
  }
  return bytes;
}

// Megabytes, with a tenth below ten of them.
std::string megabytes_text(std::uint64_t bytes) {
  if (bytes >= 10'000'000) return std::to_string((bytes + 500'000) / 1'000'000) + " MB";
  const std::uint64_t tenths = (bytes + 50'000) / 100'000;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

fs::path folder_of(const fs::path& db_path) { return db_path.has_parent_path() ? db_path.parent_path() : fs::path("."); }

// The refusal of an import that the disk holding its store's folder could
// not hold: `needs` says how much room it takes there.
ExportFileError disk_full_error(const fs::path& db_path, const std::string& needs, const ImportOptions& options) {
  return ExportFileError("the disk holding " + folder_of(db_path).string() + " is full: " + needs + "; nothing was " +
                         done_word(options));
}

// An import whose writes found the disk full when the store and its log
// took `took` bytes: it needs more than that.
ExportFileError disk_full_while_writing(const fs::path& db_path, std::uint64_t took, const ImportOptions& options) {
  return disk_full_error(db_path,
                         "the store and its log took " + megabytes_text(took) + " there when it filled up, and need more",
                         options);
}

ExportFileError too_large_error(std::uint64_t max_bytes, const char* once) {
  return ExportFileError("import file is larger than " + std::to_string(max_bytes) + " bytes" + once +
                         ", the most this tool reads; nothing was imported");
}

// The entry a tombstone record gives the store: its pair, and the switch
// record identities it carries (none when it has no "switch_records").
// From a record that may change, the texts are moved out of it (once the
// whole record has been found usable) rather than copied.
template <typename Record>
storage::TombstoneEntry tombstone_entry(Record& record) {
  const auto text = [&record](const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string())
      throw base::KeyError(std::string("a tombstone record has no text '") + key + "'");
    return it;
  };
  const auto id = text("id");
  const auto at = text("forgotten_at");
  const auto records = record.find("switch_records");
  if (records != record.end() &&
      (!records->is_array() || !std::all_of(records->begin(), records->end(), [](const Json& item) {
        return item.is_string();
      })))
    throw base::KeyError("a tombstone record's 'switch_records' is not a list of texts");
  const auto take = [](auto& value) {
    if constexpr (std::is_const_v<Record>) {
      return value.template get<std::string>();
    } else {
      return std::move(value.template get_ref<std::string&>());
    }
  };
  storage::TombstoneEntry entry{take(*id), take(*at)};
  if (records == record.end()) return entry;
  // Each identity once, where it is first listed: a line may list one many
  // times, and every row it would take would repeat the id.
  std::vector<bool> first;
  first.reserve(records->size());
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(records->size());
    for (const auto& item : *records) first.push_back(seen.insert(item.template get_ref<const std::string&>()).second);
  }
  entry.switch_records.reserve(static_cast<std::size_t>(std::count(first.begin(), first.end(), true)));
  std::size_t at_item = 0;
  for (auto& item : *records)
    if (first[at_item++]) entry.switch_records.push_back(take(item));
  return entry;
}

// What a deletion record takes while it waits to be written.
std::uint64_t tombstone_held_bytes(const storage::TombstoneEntry& entry) {
  std::uint64_t held = sizeof(entry) + base::text_heap_bytes(entry.node_id) + base::text_heap_bytes(entry.forgotten_at);
  if (entry.switch_records.capacity() != 0)
    held += base::heap_block_bytes(entry.switch_records.capacity() * sizeof(std::string));
  for (const auto& identity : entry.switch_records) held += base::text_heap_bytes(identity);
  return held;
}

ExportFileError long_line_error(std::uint64_t max_line_bytes) {
  return ExportFileError("import file has a line longer than " + std::to_string(max_line_bytes) +
                         " bytes, the most this tool reads; nothing was imported");
}

ExportFileError backup_not_export_error(const std::string& shown_path) {
  return ExportFileError(shown_path +
                         " is a backup, not an export. Backups are encrypted and only Orvel opens them: use 'orvel "
                         "restore' for this file.");
}

std::string sibling_gz(const fs::path& in_path) {
  fs::path sibling = in_path.lexically_normal();
  sibling += ".gz";
  return sibling.string();
}

}  // namespace

namespace {

void require_import_file(const fs::path& in_path) {
  std::error_code ec;
  if (fs::exists(in_path, ec)) return;
  const std::string sibling = sibling_gz(in_path);
  if (fs::exists(sibling, ec))
    throw ExportFileError("import file not found: " + in_path.string() + ". There is a " +
                          fs::path(sibling).filename().string() +
                          " next to it: an export is always compressed. Try --in " + sibling);
  throw ExportFileError("import file not found: " + in_path.string());
}

}  // namespace

// The header is held to the end, so what its parse took beyond the held
// budget comes off each later line's allowance, and the two together never
// take more than the budget and one allowance.
std::uint64_t most_store_bytes(const ReadLimits& limits, std::uint64_t read_bytes) {
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t times = limits.max_store_times_read;
  if (times != 0 && read_bytes > (most - limits.max_store_extra_bytes) / times) return most;
  return times * read_bytes + limits.max_store_extra_bytes;
}

VerifiedExport _read_and_verify(const fs::path& in_path, const ReadLimits& limits) {
  require_import_file(in_path);
  return _read_and_verify_bytes(platform::read_file(in_path), in_path.string(), limits);
}

VerifiedExport _read_and_verify_bytes(std::string bytes, const std::string& shown_path, const ReadLimits& limits) {
  if (bytes.size() >= BACKUP_MAGIC.size() && std::string_view(bytes).substr(0, BACKUP_MAGIC.size()) == BACKUP_MAGIC)
    throw backup_not_export_error(shown_path);
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
      static_cast<unsigned char>(bytes[1]) == 0x8b) {
    try {
      bytes = gunzip_all(bytes, limits.max_bytes);
    } catch (const GzipTooLarge&) {
      throw too_large_error(limits.max_bytes, " once decompressed");
    }
  } else if (bytes.size() > limits.max_bytes) {
    throw too_large_error(limits.max_bytes, "");
  }
  const std::uint64_t read_bytes = bytes.size();

  struct Line {
    std::string_view text;
    LineAt at;
  };
  std::vector<Line> lines;
  std::string_view rest(bytes);
  for (std::size_t number = 1; !rest.empty(); ++number) {
    const auto lf = rest.find('\n');
    const std::string_view piece = rest.substr(0, lf);
    // A line past the cap is never blank: it is read as it would come.
    if (piece.size() > limits.max_line_bytes || !blank_piece(piece))
      lines.push_back({piece, {number, limits.max_line_parse_bytes}});
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  if (lines.size() < 2) throw ExportFileError("import file is empty or truncated (no header/footer)");
  const auto too_long = [&limits](const Line& line) { return line.text.size() > limits.max_line_bytes; };

  std::uint64_t parsed_bytes = 0;
  VerifiedExport out;
  out.read_bytes = read_bytes;
  if (too_long(lines.front())) throw long_line_error(limits.max_line_bytes);
  out.header = read_export_header(lines.front().text, lines.front().at, parsed_bytes);
  const std::uint64_t line_parse_bytes = later_line_parse_bytes(limits, parsed_bytes);
  for (auto& line : lines) line.at.max_parse_bytes = line_parse_bytes;
  if (too_long(lines.back())) throw ExportFileError("missing or invalid footer (file may be truncated)");
  const Json footer = read_export_footer(lines.back().text, lines.back().at, parsed_bytes);

  base::Sha256Stream digest;
  start_import_digest(digest, out.header);
  const Json& header = out.header;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    platform::check_interrupt();
    digest.update(lines[i].text);
    digest.update("\n");
    Json kind = nullptr;
    Json line = too_long(lines[i]) ? read_long_record_line(lines[i].text, kind, lines[i].at, limits.max_line_bytes)
                                   : read_record_line(lines[i].text, kind, lines[i].at, parsed_bytes);
    _refuse_written_back_past_caps(line, kind, lines[i].at.number, limits);
    if (base::is_text(kind, "node")) {
      out.nodes.push_back(std::move(line));
    } else if (base::is_text(kind, "edge")) {
      out.edges.push_back(std::move(line));
    } else if (base::is_text(kind, "tombstone")) {
      out.tombstones.push_back(std::move(line));
    } else {
      throw unknown_record_error(kind);
    }
  }
  check_export_digest(footer, digest);

  check_count(header, footer, "node_count", static_cast<std::int64_t>(out.nodes.size()), "node", false);
  check_count(header, footer, "edge_count", static_cast<std::int64_t>(out.edges.size()), "edge", false);
  check_count(header, footer, "tombstone_count", static_cast<std::int64_t>(out.tombstones.size()), "tombstone", true);

  std::set<std::string> tombstone_ids;
  for (const auto& t : out.tombstones) tombstone_ids.insert(_dumps(t.value("id", Json(nullptr))));
  std::set<std::string> shared;
  for (const auto& n : out.nodes) {
    const std::string id = _dumps(n.value("id", Json(nullptr)));
    if (tombstone_ids.count(id)) shared.insert(id);
  }
  check_no_shared_ids(shared.size());
  return out;
}

// ---- import ---------------------------------------------------------------------------------------

namespace {

// What brings the file in, for a refusal of a target that holds memories:
// the same command into a new data directory ('orvel switch' reads other
// tools' memories, never an Orvel file).
std::string bring_file_in_text(bool restore) {
  return std::string("An import or a restore fills only an empty store: ") +
         (restore ? "to bring this backup in, restore it ('orvel restore')"
                  : "to bring this file in, import it ('orvel import')") +
         " into a new data directory, pointing --data-dir (or --db) at a new path. 'orvel switch' reads other tools' "
         "memories, not an Orvel export or backup.";
}

ExportFileError not_empty_error(bool restore) {
  return ExportFileError("the target store already has memories in it. " + bring_file_in_text(restore));
}

// The memories of the file that the target forgot: bringing them in would
// not give them back, since the store takes each for a forget cut short.
void refuse_forgotten_memories(storage::SQLiteBackend& backend) {
  const auto forgotten = backend.raw_import_forgotten_nodes(3);
  if (forgotten.count == 0) return;
  std::string examples;
  for (const auto& id : forgotten.examples) examples += (examples.empty() ? "" : ", ") + base::py_repr(Json(id));
  throw ExportFileError("the target store has forgotten " + std::to_string(forgotten.count) +
                        " of the memories in the file (for example " + examples +
                        "), and what a store forgot stays forgotten there, so nothing was imported. To have them "
                        "back, import or restore the file into a new data directory: point --data-dir (or --db) at a "
                        "new path.");
}

// A store whose key envelope went in before its rows were sealed (a seal cut
// short after its envelope): encrypted, its memories still in clear.
ExportFileError seal_unfinished_error(const fs::path& db_path) {
  return ExportFileError(
      "the target store " + db_path.string() +
      " is encrypted, yet its memories are still stored in clear: the encryption that set it up was cut short after "
      "its key envelope went in. Start Orvel with its passphrase ('orvel start') to finish encrypting them; import "
      "and restore fill only a new store or an empty one that is not encrypted, so nothing was read or written.");
}

ExportFileError encrypted_target_error(const fs::path& db_path) {
  const std::string db = db_path.string();
  return ExportFileError(
      "the target store " + db +
      " is already set up and encrypted (a first 'orvel start' does that), though it holds no memories yet: import "
      "and restore fill only a new store or an empty one that is not encrypted, so nothing was read or written. "
      "Point --data-dir (or --db) at a new path, or move the empty store aside first: " + db + ", with " + db +
      "-wal and " + db + "-shm when they are there.");
}

// Refuses a target that is encrypted already (it holds a key envelope, or
// the marker of the older password-key scheme), before the file is read:
// its records are sealed under its own key, which the import does not hold,
// and one that holds memories is refused as any other. A store that cannot
// be read here is left to the opening that follows, which fails closed.
void refuse_encrypted_target(const fs::path& db_path, bool restore) {
  std::error_code ec;
  if (!fs::is_regular_file(db_path, ec) || fs::file_size(db_path, ec) == 0 || ec) return;
  bool holds_memories = false;
  try {
    // Only read, yet not a read-only connection: the last connection to
    // close takes away the write-ahead log and shared-memory files it made,
    // which a read-only one would leave beside the store.
    storage::sqlite::OpenOptions options;
    options.create = false;
    options.busy_timeout_ms = 30'000;
    options.busy_ends_on_interrupt = true;
    storage::sqlite::Connection con(db_path.string(), options);
    if (_table_columns(con, "metadata").empty()) return;
    if (!_is_encrypted_source(con) && !storage::read_encrypted_marker(con)) return;
    for (const char* table : {"nodes", "edges"}) {
      if (_table_columns(con, table).empty()) continue;
      holds_memories = holds_memories || con.query_one(std::string("SELECT 1 FROM ") + table + " LIMIT 1");
    }
  } catch (const storage::sqlite::SqliteError& exc) {
    platform::check_interrupt();  // a wait for the store's lock that Ctrl+C ended
    base::get_logger("orvel.cli")->debug("could not read whether {} is encrypted: {}", db_path.string(), exc.what());
    return;
  }
  if (holds_memories) throw not_empty_error(restore);
  throw encrypted_target_error(db_path);
}

// Rewrites the store into fresh pages and empties the write-ahead log, so no
// page of the plaintext it held before stays in the file or beside it. The
// seal wrote the rebuild of the store as owed with its envelope: done here,
// it is no longer owed. Until then (a kill, a reader holding the log), the
// next reclaim makes it, and the store's health report says so meanwhile.
void scrub_free_pages(const fs::path& db_path) {
  storage::sqlite::OpenOptions options;
  options.busy_timeout_ms = 30'000;
  options.create = false;
  storage::sqlite::Connection conn(db_path.string(), options);
  conn.exec("VACUUM");
  // Until the checkpoint has copied the rewritten pages back, the old ones
  // (the plaintext) are still in the store file.
  const auto fold = [&conn] {
    if (!storage::truncate_wal(conn))
      throw base::Error(
          "the write-ahead log could not be checkpointed while another connection was reading the store");
  };
  fold();
  conn.exec("BEGIN IMMEDIATE");
  conn.execute("DELETE FROM metadata WHERE key IN (?, ?)", {std::string(storage::REBUILD_OWED_META_KEY),
                                                             std::string(storage::REBUILD_OWED_READER_HELD_META_KEY)});
  conn.exec("COMMIT");
  fold();
  conn.close();
}

}  // namespace

std::string _scrub_failed_warning(const fs::path& db_path, const std::string& error) {
  return "[warning] the store is encrypted, but clearing away the unencrypted copy it held before failed (" + error +
         "): readable pieces of your memories may remain in the free space of " + db_path.string() +
         " or in its write-ahead log (" + db_path.string() + "-wal) until the store is vacuumed.";
}

namespace {

// What encrypting an imported store takes from outside the store: the
// passphrase (a key command may run for it), a new instance id and the
// machine fingerprint bound to it (hardware probes run for it).
struct SealPlan {
  std::optional<security::crypto::SecureBuffer> passphrase;
  std::string instance_uuid;
  security::crypto::Fingerprint fingerprint{};
};

SealPlan plan_seal(const UnlockSettings& settings) {
  SealPlan plan;
  plan.passphrase = security::crypto::resolve_storage_password(std::nullopt, true);
  base::require_utf8(plan.passphrase->str());
  plan.instance_uuid = base::uuid4();
  plan.fingerprint = settings.fingerprint ? settings.fingerprint(plan.instance_uuid)
                                          : security::crypto::collect_and_hash(plan.instance_uuid);
  return plan;
}

// Encrypts the store in place under a new envelope; returns the new recovery
// key. With `most_bytes`, the store and its log stay within it as the records
// are sealed, or the sealing fails as on a full disk and rolls back.
// With `owe_scrub`, the store's rebuild is written as owed in the same commit:
// the plaintext the records held before stays in the file's free pages and
// its log until scrub_free_pages has run.
std::string seal_store(const fs::path& db_path, const SealPlan& plan, const UnlockSettings& settings,
                       std::optional<std::uint64_t> most_bytes = std::nullopt,
                       const std::function<void(const std::string&)>& show_key = {}, bool owe_scrub = false) {
  storage::MigrationOptions migration;
  migration.encryption = settings.encryption;
  migration.max_store_bytes = most_bytes;
  // The key is shown before the envelope it opens is stored, and the mark of
  // the sealing owed goes with the same commit.
  migration.before_commit = show_key;
  migration.drop_metadata = {std::string(storage::SEAL_OWED_META_KEY)};
  if (owe_scrub)
    migration.add_metadata = {{std::string(storage::REBUILD_OWED_META_KEY),
                               storage::iso_utc(base::system_clock().now())}};
  const Json result = storage::encrypt_database(db_path, storage::Password(plan.passphrase->str()), plan.fingerprint,
                                                plan.instance_uuid, true, migration);
  const auto key = result.find("recovery_key_display");
  if (key == result.end() || !key->is_string()) return "";
  return key->get<std::string>();
}

}  // namespace

std::string _encrypt_target(const fs::path& db_path, const UnlockSettings& settings) {
  return seal_store(db_path, plan_seal(settings), settings);
}

namespace {

// The store's coverage start as the export's header records it.
std::optional<std::string> header_coverage(const Json& header) {
  const auto it = header.find("tombstone_coverage_start");
  if (it == header.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : base::py_str(*it);
}

static_assert(EMBEDDING_MODEL_FIELD == storage::SQLiteBackend::EMBEDDING_MODEL_META_KEY);

// The embedding model of the file's vectors as its header names it; none
// when it names none (an earlier version's file, or one without vectors).
// A value that is no text, an empty text and one longer than a store's pin
// may be are refused.
std::optional<std::string> header_embedding_model(const Json& header) {
  const auto it = header.find(EMBEDDING_MODEL_FIELD);
  if (it == header.end() || it->is_null()) return std::nullopt;
  const auto refused = [](const std::string& shown, const std::string& why) {
    return ExportFileError("the header names the embedding model of its vectors as " + shown + ", " + why +
                           ", so nothing was imported");
  };
  constexpr std::size_t most = storage::SQLiteBackend::MAX_EMBEDDING_MODEL_NAME_BYTES;
  if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
    // A long value is named by its kind, not written out whole.
    const std::string shown = literal(&*it);
    throw refused(shown.size() <= 80 ? shown : (it->is_array() ? "a list" : "an object"), "which is no model name");
  }
  const std::string& name = it->get_ref<const std::string&>();
  if (name.size() > most)
    throw refused("a text of " + std::to_string(name.size()) + " bytes",
                  "longer than the " + std::to_string(most) + " bytes a model name may take");
  return name;
}

// Pins the store to the model of the file's vectors, in the import's open
// transaction, over whatever pin the empty target had. A file that names no
// model leaves the pin as it is; whether it brought vectors all the same
// goes into the result, for the command to say.
void pin_imported_model(storage::SQLiteBackend& backend, const Json& header, ImportResult& result) {
  result.embedding_model = header_embedding_model(header);
  if (result.embedding_model)
    backend.set_meta_value(storage::SQLiteBackend::EMBEDDING_MODEL_META_KEY, *result.embedding_model);
  else
    result.vectors_without_model = backend.holds_stored_vectors();
}

// The end of an import, between its last line and its commit: the
// tombstones the file brought (whichever version wrote it) that were not
// decided as they went in (the store says which), and, on a target that held
// switch identities already, every tombstone, decided as this version
// decides a forget, against the memories the import wrote, on the import's
// open transaction and within its bounds (the store's, and what it holds).
void settle_imported_tombstones(storage::SQLiteBackend& backend, const ReadLimits& limits) {
  backend.settle_tombstone_switch_records(static_cast<std::size_t>(limits.max_held_bytes));
}

// The counts an import reports: what the store holds once the records'
// transaction commits (read in it, after its last write). A record listed
// twice is one row, so it counts once; the store held no memories before,
// so its nodes and edges are the import's.
void count_held_records(storage::SQLiteBackend& backend, ImportResult& result) {
  const auto held = backend.raw_import_held_records();
  result.node_count = held.nodes;
  result.edge_count = held.edges;
  result.tombstone_count = held.tombstones;
}

std::vector<storage::TombstoneEntry> tombstone_entries(const std::vector<Json>& tombstones) {
  std::vector<storage::TombstoneEntry> entries;
  entries.reserve(tombstones.size());
  for (const auto& t : tombstones) entries.push_back(tombstone_entry(t));
  return entries;
}

// Refuses an import whose edges name nodes the file does not hold (checked
// in the open transaction, once every record is in).
void refuse_dangling_edges(storage::SQLiteBackend& backend) {
  const auto dangling = backend.raw_import_dangling_edges(3);
  if (dangling.count == 0) return;
  std::string examples;
  for (const auto& [edge, node] : dangling.examples)
    examples += (examples.empty() ? "" : ", ") + base::py_repr(Json(edge)) + " -> " + base::py_repr(Json(node));
  throw ExportFileError(std::to_string(dangling.count) +
                        " link(s) point at memories the file does not hold (for example " + examples +
                        ") -- the file is incomplete, so nothing was imported");
}

// What to gather before the commit when the store is to be encrypted. A
// failure is the import's refusal: nothing has been committed yet.
std::optional<SealPlan> plan_import_seal(bool encrypt, const ImportOptions& options) {
  if (!encrypt) return std::nullopt;
  try {
    return plan_seal(options.unlock);
  } catch (const platform::Interrupted&) {
    throw;
  } catch (const std::exception& exc) {
    // A key command or probe that the same signal ended (Ctrl+C reaches the
    // whole job) fails as it ends: that is the interrupt, not a failure.
    platform::check_interrupt();
    throw ImportNotSealed(exc.what(), ImportNotSealed::Left::as_it_was);
  }
}

// Removes the store file at `db_path` with its companions (log, shared
// memory, rollback journal); the first removal that failed says why.
std::error_code remove_store_files(const fs::path& db_path) noexcept {
  std::error_code first;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ec;
    fs::remove(fs::path(db_path.string() + suffix), ec);
    if (ec && !first) first = ec;
  }
  return first;
}

// Whether the store at `db_path` holds an encryption envelope; nothing
// when that cannot be read (`why` says why then).
std::optional<bool> holds_envelope(const fs::path& db_path, std::string& why) noexcept {
  try {
    return _is_encrypted_source(*_open_readonly(db_path));
  } catch (const std::exception& exc) {
    base::get_logger("orvel.cli")->warn("could not read whether {} is encrypted: {}", db_path.string(), exc.what());
    why = exc.what();
    return std::nullopt;
  }
}

// Takes an unencrypted imported store away again: the files of a store the
// import made, or the nodes and edges it wrote into an empty store that was
// there before (deletion records hold no memory's text and stay), with the
// free pages and the write-ahead log rewritten. Returns what is left in
// clear when that fails as well.
std::optional<std::string> take_back_import(const fs::path& db_path, bool created_store) noexcept {
  try {
    if (created_store) {
      if (const std::error_code ec = remove_store_files(db_path))
        return "the unencrypted store at " + db_path.string() + " could not be taken away (" + ec.message() + ")";
      return std::nullopt;
    }
    {
      storage::sqlite::OpenOptions open;
      open.busy_timeout_ms = 30'000;
      open.create = false;
      storage::sqlite::Connection conn(db_path.string(), open);
      conn.exec("BEGIN IMMEDIATE");
      conn.exec("DELETE FROM edges");
      storage::delete_switch_identities_of_nodes(conn);
      conn.exec("DELETE FROM nodes");
      conn.exec("COMMIT");
      conn.close();
    }
    scrub_free_pages(db_path);
    return std::nullopt;
  } catch (const std::exception& exc) {
    return "the unencrypted store at " + db_path.string() + " could not be taken away (" + exc.what() + ")";
  }
}

// ---- the import's target ------------------------------------------------------------------------
//
// An import and a restore live through one target (ImportTarget): claimed as
// the run begins, before the file is read (nothing is written there); opened
// at the first record with the transaction that writes the records; marked,
// in that transaction, as owed its seal when it is to be encrypted; sealed
// once it committed, or taken back when the seal fails. Both import paths
// and the restore go through it, in that order.

// What the mark that a store's seal is owed records (its value, as JSON
// text): when it was written, whether the run made the store, and what the
// store held as the run's records committed. The tree before wrote the time
// alone; the key and its meaning are the same.
struct OwedMark {
  bool made_here = false;
  storage::SQLiteBackend::HeldRecords held;
};

std::string owed_mark_text(const OwedMark& mark) {
  return base::dumps(Json{{"at", storage::iso_utc(base::system_clock().now())},
                          {"made_here", mark.made_here},
                          {"nodes", mark.held.nodes},
                          {"edges", mark.held.edges},
                          {"tombstones", mark.held.tombstones}});
}

// What a mark records; nothing for one that records none.
std::optional<OwedMark> read_owed_mark(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  try {
    const Json parsed = base::loads(*value);
    if (!parsed.is_object()) return std::nullopt;
    const auto count = [&](const char* key) -> std::optional<std::int64_t> {
      const auto it = parsed.find(key);
      if (it == parsed.end() || !it->is_number_integer()) return std::nullopt;
      return it->get<std::int64_t>();
    };
    const auto made = parsed.find("made_here");
    const auto nodes = count("nodes"), edges = count("edges"), tombstones = count("tombstones");
    if (made == parsed.end() || !made->is_boolean() || !nodes || !edges || !tombstones) return std::nullopt;
    OwedMark mark;
    mark.made_here = made->get<bool>();
    mark.held = {*nodes, *edges, *tombstones};
    return mark;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The keys of a key envelope (and the post-quantum envelope's), which a
// set-up cut short after its envelope left with no schema: deleted in the
// transaction that makes the schema of the store an import makes there.
std::vector<std::string> envelope_keys() {
  std::vector<std::string> keys = {"encrypted",           "encryption_version", "wrapped_dek", "wrapped_dek_recovery",
                                   "hw_fingerprint_hash", "encryption_salt",    "instance_uuid"};
  for (auto& key : storage::envelope_stale_key_deletions(storage::MetadataEntries{})) keys.push_back(std::move(key));
  return keys;
}

ExportFileError envelope_without_schema_error(const fs::path& db_path) {
  return ExportFileError(
      "the target store " + db_path.string() +
      " is a set-up cut short: it holds a key envelope and no memories, and no key source is set. Set "
      "ORVEL_STORAGE_PASSWORD (or a key command) and run this again, which finishes it encrypted under a new "
      "recovery key, or start Orvel with it ('orvel start'); nothing was read or written.");
}

ExportFileError owed_store_changed_error(const fs::path& db_path, bool restore) {
  return ExportFileError(
      db_path.string() +
      " holds the memories of an import or a restore that ended before they were encrypted, and it no longer holds "
      "only what that run wrote (memories were added or taken away since, or its mark does not say what the run "
      "wrote), so this run takes nothing back and wrote nothing. To encrypt the store as it is, start Orvel with the "
      "key source set ('orvel start'). " + bring_file_in_text(restore));
}

class ImportTarget {
 public:
  // Claims the target at `db_path` (where its links lead) for a run that
  // encrypts it (`encrypt`) or not; reads it and writes nothing. Refuses a
  // store owed its seal without a key source (storage::SealOwedRefused), a
  // set-up cut short after its envelope without one, and a store encrypted
  // already (one whose memories are still in clear under its envelope
  // included). `restore`: the run is a restore's, whose refusals name it.
  ImportTarget(fs::path db_path, bool encrypt, bool restore)
      : db_path_(std::move(db_path)), encrypt_(encrypt), restore_(restore) {
    kind_ = storage::store_kind(db_path_);
    if (kind_.owes_seal() && !encrypt_)
      throw storage::SealOwedRefused(storage::seal_owed_refusal_text(db_path_, kind_));
    if (kind_.is == storage::StoreKind::Is::store && kind_.envelope && storage::holds_records_in_clear(db_path_))
      throw seal_unfinished_error(db_path_);
    if (kind_.envelope_without_schema()) {
      if (!encrypt_) throw envelope_without_schema_error(db_path_);
    } else {
      refuse_encrypted_target(db_path_, restore_);
    }
    not_made_ = encrypt_ ? kind_.not_made_with_key() || kind_.envelope_without_schema() : kind_.not_made();
  }

  const fs::path& path() const { return db_path_; }
  std::shared_ptr<storage::SQLiteBackend>& backend() { return backend_; }
  // Whether this run made the store file (a refusal takes it away again).
  bool files_made_here() const { return files_made_here_; }
  // Whether the store is the import's own, made by this run or by the cut
  // run it takes back: a seal that fails takes away its files rather than
  // its rows.
  bool made_by_import() const { return made_by_import_; }

  // Opens the store (making it when none is there) and begins the
  // transaction of the records. A store owed its seal that holds what the
  // cut run committed is taken back in it. False, with nothing written,
  // when the store holds memories of its own (refusal() says why).
  // `settle_held_bytes` bounds what the deciding of its deletion records
  // holds in memory; `tombstones_come` says whether the file brings any.
  bool open(std::size_t settle_held_bytes, bool tombstones_come) {
    if (backend_) return true;
    if (refusal_) return false;
    std::error_code ec;
    const bool existed = fs::exists(db_path_, ec);
    storage::SQLiteOptions options;
    if (encrypt_ && not_made_) {
      // The mark goes in with the schema's stamps; an old envelope with no
      // schema goes as the schema comes.
      options.schema_metadata = {{std::string(storage::SEAL_OWED_META_KEY), owed_mark_text({true, {}})}};
      if (kind_.envelope_without_schema()) options.schema_metadata_dropped = envelope_keys();
    }
    // What a set-up cut short left is this run's store from here on, an
    // envelope whose key may never have been shown included.
    files_made_here_ = !existed || kind_.not_made() || (encrypt_ && kind_.envelope_without_schema());
    made_by_import_ = files_made_here_ || (encrypt_ && not_made_);
    backend_ = storage::SQLiteBackend::open<storage::SQLiteBackend>(db_path_.string(), options);
    try {
      backend_->begin_raw_import(settle_held_bytes, tombstones_come);
      const auto held = backend_->raw_import_held_records();
      if (held.nodes + held.edges != 0) {
        const auto mark = kind_.owes_seal() ? read_owed_mark(backend_->get_meta_value(storage::SEAL_OWED_META_KEY))
                                            : std::nullopt;
        if (!kind_.owes_seal()) {
          refusal_ = std::make_exception_ptr(not_empty_error(restore_));
        } else if (!mark || mark->held != held) {
          refusal_ = std::make_exception_ptr(owed_store_changed_error(db_path_, restore_));
        } else {
          // What the cut run wrote goes as this run's records come; a
          // refusal before the commit rolls both back.
          backend_->raw_import_take_back_records();
          made_by_import_ = mark->made_here;
          base::get_logger("orvel.cli")
              ->info("taking back the {} memories an import into {} wrote before it ended unencrypted", held.nodes,
                     db_path_.string());
        }
      } else if (kind_.owes_seal()) {
        const auto mark = read_owed_mark(backend_->get_meta_value(storage::SEAL_OWED_META_KEY));
        made_by_import_ = mark ? mark->made_here : false;
      }
    } catch (...) {
      close_rolling_back();
      throw;
    }
    if (refusal_) {
      close_rolling_back();
      return false;
    }
    return true;
  }
  std::exception_ptr refusal() const { return refusal_; }

  // In the records' transaction, before it commits: the mark that the
  // store's seal is owed, with what it holds and whether the import made it.
  void mark_seal_owed() {
    backend_->set_meta_value(storage::SEAL_OWED_META_KEY,
                             owed_mark_text({made_by_import_, backend_->raw_import_held_records()}));
  }

  // Rolls the open transaction back and closes the store; the files this
  // run made go when `remove_made`.
  void discard(bool remove_made) noexcept {
    close_rolling_back();
    if (remove_made && files_made_here_) remove_store_files(db_path_);
    files_made_here_ = false;
  }

 private:
  void close_rolling_back() noexcept {
    if (!backend_) return;
    try {
      backend_->end_raw_import(false);
    } catch (...) {
    }
    try {
      backend_->close();
    } catch (...) {
    }
    backend_.reset();
  }

  fs::path db_path_;
  bool encrypt_ = false;
  bool restore_ = false;
  storage::StoreKind kind_;
  bool not_made_ = false;
  bool files_made_here_ = false;
  bool made_by_import_ = false;
  std::shared_ptr<storage::SQLiteBackend> backend_;
  std::exception_ptr refusal_;
};

// The bound of the sealing of a store that held `bytes_before` when the
// import began: the sealing rewrites the target's own file too, and only
// what it adds to it counts.
std::uint64_t seal_bound(std::uint64_t most_bytes, std::uint64_t bytes_before) {
  return most_bytes > std::numeric_limits<std::uint64_t>::max() - bytes_before
             ? std::numeric_limits<std::uint64_t>::max()
             : most_bytes + bytes_before;
}

// `error` again, or, when it is the disk found full as the records went in
// (the store and its log then taking `took`), the refusal that says so.
[[noreturn]] void rethrow_told_full(const std::exception_ptr& error, const fs::path& db_path, std::uint64_t took,
                                    const ImportOptions& options) {
  try {
    std::rethrow_exception(error);
  } catch (const ExportFileError&) {
    throw;
  } catch (const std::exception& exc) {
    if (store_was_full(exc)) throw disk_full_while_writing(db_path, took, options);
    throw;
  }
}

// What encrypting a store of `plain_bytes` takes beside nothing: the
// sealed store (its records a little longer) and its log as long again.
std::uint64_t room_to_seal(std::uint64_t plain_bytes) { return plain_bytes / 10 * 22; }

// The bytes of the store's pages as a reader sees them, its log's pages not
// yet folded in among them: what a seal rewrites, whatever room a log the
// disk kept from folding takes beside it. The files' size when the store
// cannot be read so.
std::uint64_t store_page_bytes(const fs::path& db_path) noexcept {
  try {
    storage::sqlite::OpenOptions options;
    options.read_only = true;
    storage::sqlite::Connection conn(db_path.string(), options);
    const auto count = conn.query_one("PRAGMA page_count");
    const auto size = conn.query_one("PRAGMA page_size");
    const auto* pages = count ? std::get_if<std::int64_t>(&(*count)[0]) : nullptr;
    const auto* page = size ? std::get_if<std::int64_t>(&(*size)[0]) : nullptr;
    if (pages && page && *pages > 0 && *page > 0)
      return static_cast<std::uint64_t>(*pages) * static_cast<std::uint64_t>(*page);
  } catch (const std::exception& exc) {
    base::get_logger("orvel.cli")->debug("the pages of {} could not be counted: {}", db_path.string(), exc.what());
  }
  return store_files_bytes(db_path);
}

// The step after the import has committed: with a plan, the store is
// encrypted in place, the store and its log within `most_bytes`. Ctrl+C
// has no say here (nothing below looks at it), so a committed import is
// never left half done by it; should the encryption fail, the store is taken
// away again, and when it failed for passing the bound the import is refused
// as too large. `close` closes the import's connection to the store.
void seal_imported_target(const fs::path& db_path, const std::optional<SealPlan>& plan, const ImportOptions& options,
                          std::uint64_t most_bytes, bool created_store, const std::function<void()>& close,
                          ImportResult& result) {
  result.target_backend = "sqlite";
  if (!plan) {
    close();
    return;
  }
  // Clears the plaintext an encrypted store held before; why it could not.
  const auto scrub = [&]() -> std::optional<std::string> {
    try {
      if (options.scrub_free_pages) {
        options.scrub_free_pages(db_path);
      } else {
        scrub_free_pages(db_path);
      }
      return std::nullopt;
    } catch (const std::exception& exc) {
      base::get_logger("orvel.cli")->warn("clearing the plaintext out of {} failed: {}", db_path.string(), exc.what());
      return exc.what();
    }
  };
  using Left = ImportNotSealed::Left;
  std::uint64_t plain_bytes = 0;
  try {
    close();
    storage::setup_step("import: committed");
    plain_bytes = store_page_bytes(db_path);
    if (options.before_seal) options.before_seal(db_path);
    result.recovery_key = seal_store(db_path, *plan, options.unlock, most_bytes, options.show_recovery_key, true);
  } catch (const std::exception& exc) {
    // Why it failed is read before anything is taken back: the bound
    // passed, or the disk full (taking the store away gives its room back).
    const bool past_bound = passed_store_bound(exc);
    const bool disk_full = !past_bound && store_was_full(exc);
    // The migration commits all or nothing: a store whose envelope did go in
    // is encrypted and stays (its old plaintext cleared away as after a
    // sealing that worked); one without it holds plaintext, which goes; one
    // that cannot be read is kept, as it may be encrypted.
    std::string why_unread;
    const std::optional<bool> envelope = holds_envelope(db_path, why_unread);
    if (!envelope) throw ImportNotSealed(exc.what(), Left::unknown, db_path, why_unread);
    if (*envelope) throw ImportNotSealed(exc.what(), Left::encrypted, db_path, scrub().value_or(""));
    const auto left_in_clear = take_back_import(db_path, created_store);
    if (!left_in_clear && past_bound) throw store_too_large_error(options);
    if (!left_in_clear && disk_full) {
      // The room the store took is free again now.
      std::error_code ec;
      const fs::space_info space = fs::space(folder_of(db_path), ec);
      throw disk_full_error(db_path,
                            "the store and its log need about " + megabytes_text(room_to_seal(plain_bytes)) +
                                " there to be encrypted" +
                                (ec ? std::string() : ", and " + megabytes_text(space.available) + " are free"),
                            options);
    }
    throw ImportNotSealed(exc.what(), left_in_clear ? Left::in_clear : Left::taken_away, db_path,
                          left_in_clear.value_or(""));
  }
  result.target_backend = "encrypted_sqlite";
  // The new envelope is committed: only the recovery key in the result opens
  // the store elsewhere, so nothing from here on may keep it from the caller.
  result.scrub_error = scrub();
}

}  // namespace

std::uint64_t _room_to_seal(const fs::path& db_path) { return room_to_seal(store_page_bytes(db_path)); }

ImportResult import_verified(const fs::path& target, const VerifiedExport& content, const ImportOptions& options) {
  // The files are made, and taken away again, where SQLite writes them; a
  // path whose links go round or run too long is refused (platform::FileError)
  // before anything is touched.
  const bool encrypt = security::crypto::storage_encryption_requested();
  ImportTarget store(platform::follow_links(target), encrypt, options.restore);
  const fs::path& db_path = store.path();
  ImportResult result;
  // Nodes, edges and tombstones go in as one transaction: an error or an
  // interruption between them leaves the store as it was.
  if (!store.open(static_cast<std::size_t>(options.limits.max_held_bytes), !content.tombstones.empty()))
    std::rethrow_exception(store.refusal());
  auto backend = store.backend();
  std::optional<SealPlan> plan;
  const std::uint64_t most_bytes = most_store_bytes(options.limits, content.read_bytes);
  std::uint64_t seal_most_bytes = most_bytes;
  try {
    platform::check_interrupt();
    backend->set_raw_import_size_limit(most_bytes);
    try {
      result.node_count = backend->save_nodes_raw_bulk(content.nodes);
      backend->set_raw_import_nodes_complete(true);
      refuse_forgotten_memories(*backend);
      platform::check_interrupt();
      result.edge_count = backend->save_edges_raw_bulk(content.edges);
      refuse_dangling_edges(*backend);
      platform::check_interrupt();
      result.tombstone_count =
          backend->restore_tombstones(tombstone_entries(content.tombstones), header_coverage(content.header));
      settle_imported_tombstones(*backend, options.limits);
    } catch (const storage::StoreSizeLimitPassed&) {
      throw store_too_large_error(options);
    }
    pin_imported_model(*backend, content.header, result);
    count_held_records(*backend, result);
    plan = plan_import_seal(encrypt, options);
    if (plan) store.mark_seal_owed();
    seal_most_bytes = seal_bound(most_bytes, backend->raw_import_bytes_before());
    platform::check_interrupt();
    backend->end_raw_import(true);
  } catch (...) {
    // The first error is the one to report; a connection closed with the
    // transaction still open rolls it back as well. What the store took when
    // its disk filled up is read before the rollback gives the room back.
    const std::uint64_t took = store_files_bytes(db_path);
    store.discard(false);
    rethrow_told_full(std::current_exception(), db_path, took, options);
  }
  // Encrypting rewrites the committed store; VACUUM needs no transaction open.
  seal_imported_target(db_path, plan, options, seal_most_bytes, store.made_by_import(), [&] { backend->close(); },
                       result);
  return result;
}

ImportResult import_store(const fs::path& db_path, const fs::path& in_path, const ImportOptions& options) {
  require_import_file(in_path);
  // The file streams through the checks into the target, so memory stays
  // bounded however far it inflates; nothing is committed before every
  // check has passed, and a refusal leaves no store and no folder behind.
  StreamingImport import(db_path, in_path.string(), options);
  try {
    platform::read_file_in_pieces(
        in_path,
        [&](std::uint64_t size) {
          if (size > options.limits.max_bytes) throw too_large_error(options.limits.max_bytes, "");
        },
        [&](std::string_view piece) { import.feed(piece); });
    return import.finish();
  } catch (...) {
    import.abandon();
    throw;
  }
}

// ---- streaming import ------------------------------------------------------------------------------

namespace {

constexpr std::size_t STREAM_BATCH_BYTES = std::size_t{256} << 10;
constexpr std::size_t STREAM_BATCHES_PER_PARSER = 3;
constexpr unsigned STREAM_MAX_PARSERS = 8;
constexpr std::size_t STREAM_NODE_ROWS = 512;
constexpr std::size_t STREAM_EDGE_ROWS = 4096;
constexpr std::size_t STREAM_TOMBSTONE_ROWS = 4096;
// The identities of a line read as it comes go in in pieces of about this much.
constexpr std::size_t LINE_IDENTITY_PIECE_BYTES = std::size_t{1} << 20;
// They are kept aside in pieces of a sixteenth of the line cap, at most
// LINE_IDENTITY_PIECE_BYTES: a piece is held while it fills, and an
// identity as long as a piece goes in a row of its own.
std::size_t line_identity_piece_bytes(std::uint64_t max_line_bytes) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(max_line_bytes / 16, 1, LINE_IDENTITY_PIECE_BYTES));
}

struct StreamRecord {
  Json record;  // a node or an edge
  Json kind;
  // What the record takes; for a deletion record, what its entry and id_text take.
  std::uint64_t bytes = 0;
  // The canonical id of a node; for a tombstone that holds no usable pair,
  // its id as the set of deletion ids keeps it (id_is_text).
  std::string id_text;
  bool id_is_text = false;
  // A tombstone as it is kept: its pair, or why it has none.
  storage::TombstoneEntry tombstone;
  std::exception_ptr tombstone_error;
  std::exception_ptr error;

  StreamRecord() = default;
  StreamRecord(StreamRecord&&) = default;
  StreamRecord& operator=(StreamRecord&&) = default;
  // A record goes without taking memory (base::release): records go when an
  // import fails, also for want of memory.
  ~StreamRecord() { base::release(record); }
};

// Body lines parsed together on a worker.
struct StreamBatch {
  struct Line {
    std::size_t offset;
    std::size_t length;
    std::size_t number;  // in the file
  };
  std::string text;
  std::size_t bytes = 0;  // of the text, kept once the text is dropped
  std::vector<Line> lines;
  std::uint64_t max_parse_bytes = 0;  // of one line
  ReadLimits limits;                  // of the import
  // The most the parse of the lines may take, and what their records took.
  std::uint64_t reserved = 0;
  std::uint64_t parsed_bytes = 0;
  std::vector<StreamRecord> parsed;
  // Why the batch has no records (parsed is empty): what its parse threw
  // before it read a line.
  std::exception_ptr error;
  bool done = false;
  // Counted by what its records took, since it was found done.
  bool settled = false;
};

void parse_stream_record(std::string_view text, const LineAt& at, const ReadLimits& limits, StreamRecord& out) {
  out.record = read_record_line(text, out.kind, at, out.bytes);
  _refuse_written_back_past_caps(out.record, out.kind, at.number, limits);
  if (base::is_text(out.kind, "node")) {
    out.id_text = _dumps(out.record.value("id", Json(nullptr)));
  } else if (base::is_text(out.kind, "tombstone")) {
    // Only what the store takes is kept, moved out of the parsed record.
    try {
      out.tombstone = tombstone_entry(out.record);
    } catch (const base::KeyError&) {
      out.tombstone_error = std::current_exception();
      const auto id = out.record.find("id");
      out.id_is_text = id != out.record.end() && id->is_string();
      out.id_text = out.id_is_text ? std::move(id->get_ref<std::string&>())
                                   : _dumps(id == out.record.end() ? Json(nullptr) : *id);
    }
    base::release(out.record);
    out.record = Json();
    out.bytes = tombstone_held_bytes(out.tombstone) + base::text_heap_bytes(out.id_text);
  }
}

// Whatever fails (an allocation among them) is the batch's error or a
// line's, which the import takes in the lines' order.
void parse_stream_batch(StreamBatch& batch) noexcept {
  try {
    batch.parsed.resize(batch.lines.size());
  } catch (...) {
    batch.error = std::current_exception();
    std::string().swap(batch.text);
    return;
  }
  const std::string_view text(batch.text);
  for (std::size_t i = 0; i < batch.lines.size(); ++i) {
    StreamRecord& out = batch.parsed[i];
    const StreamBatch::Line& line = batch.lines[i];
    try {
      parse_stream_record(text.substr(line.offset, line.length), {line.number, batch.max_parse_bytes}, batch.limits,
                          out);
    } catch (...) {
      base::release(out.record);
      out.record = Json();
      out.bytes = 0;
      out.error = std::current_exception();
    }
    batch.parsed_bytes += out.bytes;
  }
  std::string().swap(batch.text);
}

// Threads that parse batches; the caller takes the results in order.
class StreamParsers {
 public:
  // A thread the system refuses leaves its batches to those that started,
  // or to the caller when none did.
  explicit StreamParsers(unsigned threads) {
    platform::start_threads(
        workers_, threads,
        [this](std::size_t) {
          platform::set_current_thread_name("orvel-import");
          run();
        },
        "the import's parser");
  }
  ~StreamParsers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    ready_.notify_all();
    // A worker's body throws nothing (each batch keeps its own errors).
    for (auto& worker : workers_) worker.join_logged("an import's parser thread");
  }
  StreamParsers(const StreamParsers&) = delete;
  StreamParsers& operator=(const StreamParsers&) = delete;

  std::size_t threads() const { return workers_.size(); }

  // `here`: parsed on the caller's thread, before this returns.
  void submit(const std::shared_ptr<StreamBatch>& batch, bool here) {
    if (here || workers_.empty()) {
      parse_stream_batch(*batch);
      batch->done = true;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(batch);
    }
    ready_.notify_one();
  }

  void wait(const StreamBatch& batch) {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return batch.done; });
  }

  bool done(const StreamBatch& batch) {
    std::lock_guard lock(mutex_);
    return batch.done;
  }

 private:
  void run() {
    for (;;) {
      std::shared_ptr<StreamBatch> batch;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        batch = std::move(queue_.front());
        queue_.pop_front();
      }
      parse_stream_batch(*batch);
      {
        std::lock_guard lock(mutex_);
        batch->done = true;
      }
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable finished_;
  std::deque<std::shared_ptr<StreamBatch>> queue_;
  bool stopping_ = false;
  std::vector<platform::Thread> workers_;
};

// Canonical node ids kept aside for the check against the deletion records,
// for the nodes the target does not hold as written: rows the target refused
// or a write lost, and ids that are no text, in a scratch database.
class NodeIdSet {
 public:
  NodeIdSet() : conn_("") { open_scratch(conn_, "CREATE TABLE ids (id TEXT PRIMARY KEY) WITHOUT ROWID"); }
  void insert(std::string_view id) {
    storage::sqlite::Statement st = conn_.prepare("INSERT OR IGNORE INTO ids (id) VALUES (?)");
    st.bind_text(1, id, true);
    st.run();
  }
  bool contains(std::string_view id) {
    storage::sqlite::Statement st = conn_.prepare("SELECT 1 FROM ids WHERE id = ?");
    st.bind_text(1, id, true);
    return st.step();
  }

 private:
  storage::sqlite::Connection conn_;
};

// The ids the deletion records name, each once, for the check against the
// node ids at the end, in a scratch database: a text id as it stands (its
// bytes, compared as they are), any other by its canonical text.
class DeletionIdSet {
 public:
  DeletionIdSet() : conn_("") {
    open_scratch(conn_, "CREATE TABLE ids (is_text INTEGER NOT NULL, id BLOB NOT NULL, PRIMARY KEY (is_text, id)) "
                        "WITHOUT ROWID");
  }
  void insert(bool is_text, std::string_view id) {
    storage::sqlite::Statement st = conn_.prepare("INSERT OR IGNORE INTO ids (is_text, id) VALUES (?, ?)");
    st.bind_int(1, is_text ? 1 : 0);
    st.bind_blob(2, {reinterpret_cast<const std::uint8_t*>(id.data()), id.size()}, true);
    st.run();
  }
  // `each(is_text, id)` for every id kept.
  template <typename F>
  void for_each(F&& each) {
    storage::sqlite::Statement st = conn_.prepare("SELECT is_text, id FROM ids");
    while (st.step()) {
      const auto id = st.column_blob(1);
      each(st.column_int(0) != 0, std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
    }
  }

 private:
  storage::sqlite::Connection conn_;
};

unsigned stream_parser_threads() {
  // The caller and the thread that feeds it keep a processor each.
  const unsigned processors = platform::usable_processor_count();
  return processors > 2 ? std::min(processors - 2, STREAM_MAX_PARSERS) : 1u;
}

}  // namespace

// Drops held rows without taking memory (base::release): they go as an
// import fails too, for want of memory among others.
void drop_rows(std::vector<Json>& rows) noexcept {
  for (Json& row : rows) base::release(row);
  rows.clear();
}

struct StreamingImport::State {
  // How the text is taken: its first bytes while it is told apart, then as
  // lines (through the inflater when it is compressed).
  enum class Mode { sniffing, lines, gzip };

  fs::path db_path;
  std::string shown_path;
  ImportOptions options;
  bool encrypt = false;
  bool finished = false;

  // The target, opened at the first write.
  std::optional<ImportTarget> target;
  std::shared_ptr<storage::SQLiteBackend> backend;  // the target's, once open
  bool target_not_empty = false;
  std::vector<fs::path> created_folders;

  // The text as it comes.
  Mode mode = Mode::sniffing;
  std::string head;  // the first bytes, while the mode is not known
  std::unique_ptr<GzipReader> inflater;
  // A refusal nothing further can change: every later call throws it.
  std::exception_ptr refusal;
  std::uint64_t fed = 0;   // bytes as they came
  std::uint64_t total = 0;  // bytes of text (inflated when compressed)
  std::string partial;
  std::size_t line_number = 0;  // of the last line, blank lines counted
  std::size_t lines = 0;        // non-blank lines so far
  std::string pending;          // the last non-blank line: the footer if none follows
  std::size_t pending_number = 0;
  // Whether `pending` holds that line: not when it was read as it came.
  bool pending_held = false;
  // A line longer than the line cap, read as it comes (its rest and its
  // identities); none when the import is failing already and it is passed by.
  bool in_long_line = false;
  std::optional<LongLine> long_line;
  std::unique_ptr<LineIdentities> long_line_identities;
  Json header;
  std::uint64_t header_bytes = 0;  // what its parse takes; the footer's likewise
  std::uint64_t footer_bytes = 0;
  std::exception_ptr header_error;
  std::exception_ptr body_error;
  std::exception_ptr write_error;
  std::optional<std::uint64_t> failed_write_took;
  base::Sha256Stream digest;

  // Body lines on their way through the parsers: a batch not known to be
  // parsed is counted by its text and by the most its parse may take, a
  // parsed one by what its records take.
  StreamParsers parsers{stream_parser_threads()};
  std::deque<std::shared_ptr<StreamBatch>> in_flight;
  std::uint64_t in_flight_text = 0;
  std::uint64_t in_flight_reserved = 0;
  std::uint64_t in_flight_parsed = 0;
  std::shared_ptr<StreamBatch> batch = std::make_shared<StreamBatch>();

  // Records.
  std::int64_t nodes = 0;
  std::int64_t edges = 0;
  // Node ids the target cannot answer for (NodeIdSet); made at the first.
  std::unique_ptr<NodeIdSet> unstored_ids;
  std::vector<Json> node_rows;
  std::vector<Json> edge_rows;
  std::uint64_t row_bytes = 0;  // what node_rows and edge_rows take
  // What is held goes without taking memory, however the import ends.
  ~State() {
    drop_rows(node_rows);
    drop_rows(edge_rows);
    base::release(header);
  }
  std::uint64_t peak_held = 0;
  std::int64_t tombstone_records = 0;
  // Deletion records waiting to be written, and what they take.
  std::vector<storage::TombstoneEntry> tombstone_rows;
  std::uint64_t tombstone_row_bytes = 0;
  // The ids of every deletion record (DeletionIdSet); made at the first.
  std::unique_ptr<DeletionIdSet> tombstone_ids;
  std::exception_ptr tombstone_error;  // the first deletion record without a usable pair
  std::exception_ptr tombstone_write_error;
  // What the parse of a line after the header may take.
  std::uint64_t line_parse_bytes = 0;
  ImportResult result;

  [[noreturn]] void refuse(std::exception_ptr error) {
    refusal = std::move(error);
    std::rethrow_exception(refusal);
  }
  [[noreturn]] void refuse(const ExportFileError& error) { refuse(std::make_exception_ptr(error)); }

  // What is held, and the most it may come to while the parses under way end.
  std::uint64_t held() const {
    return header_bytes + footer_bytes + in_flight_text + in_flight_parsed + row_bytes + tombstone_row_bytes +
           batch->text.size() + (long_line ? long_line->held_bytes() : 0);
  }
  // Half the budget for what is held to the end or waits to be written, half
  // for lines on their way through the parsers.
  bool held_rows_full() const {
    return header_bytes + row_bytes + tombstone_row_bytes >= options.limits.max_held_bytes / 2;
  }
  std::uint64_t held_at_most() const { return held() + in_flight_reserved; }
  void note_held() { peak_held = std::max(peak_held, held()); }

  void make_folders() {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path folder = db_path.parent_path(); !folder.empty() && !fs::exists(folder, ec);
         folder = folder.parent_path()) {
      missing.push_back(folder);
      if (folder == folder.parent_path()) break;
    }
    if (db_path.has_parent_path()) fs::create_directories(db_path.parent_path());
    created_folders.insert(created_folders.end(), missing.begin(), missing.end());
  }

  // False when the target holds memories already (nothing is written then).
  bool open_target() {
    if (backend) return true;
    if (target_not_empty) return false;
    make_folders();
    if (!target->open(static_cast<std::size_t>(options.limits.max_held_bytes), tombstones_come())) {
      target_not_empty = true;
      return false;
    }
    backend = target->backend();
    return true;
  }
  // Whether the file may bring deletion records: its header counts some (a
  // missing count is none; a file whose lines differ from it is refused).
  bool tombstones_come() const {
    const Json zero = 0;
    const Json* counted = member(header, "tombstone_count");
    return !same_number(counted == nullptr ? &zero : counted, &zero);
  }
  // Whether the nodes taken are all the header names: one more would refuse
  // the file, so the deletion records written from then on are decided as
  // they go in.
  void note_nodes_complete() {
    const Json taken = nodes;
    backend->set_raw_import_nodes_complete(same_number(member(header, "node_count"), &taken));
  }

  bool writing() const { return !header_error && !body_error && !write_error && !target_not_empty; }

  void note_unstored(std::string_view canonical_id) {
    if (!unstored_ids) unstored_ids = std::make_unique<NodeIdSet>();
    unstored_ids->insert(canonical_id);
  }

  // The bound of the store for what has been read so far.
  std::uint64_t most_bytes() const { return most_store_bytes(options.limits, total); }
  // A write that takes the store past its bound ends the import: the file
  // is refused at once, as at a cap.
  [[noreturn]] void refuse_store_too_large() { refuse(store_too_large_error(options)); }

  // Runs a write into the target: one that takes the store past its bound
  // refuses the file at once, any other failure is kept in `failed` for
  // `finish` to report.
  template <typename F>
  void guarded_write(std::exception_ptr& failed, F&& body) {
    try {
      body();
    } catch (const platform::Interrupted&) {
      throw;
    } catch (const storage::StoreSizeLimitPassed&) {
      refuse_store_too_large();
    } catch (...) {
      failed = std::current_exception();
      note_failed_write();
    }
  }

  // False when the rows did not go in (the target refused, or the write failed).
  template <typename F>
  bool write(std::vector<Json>& rows, F&& save) {
    if (rows.empty()) return true;
    bool stored = false;
    guarded_write(write_error, [&] {
      if (writing() && open_target()) {
        backend->set_raw_import_size_limit(most_bytes());
        save(*backend, rows);
        stored = true;
      }
    });
    return stored;
  }
  // What the store and its log took when a write failed (for a full disk).
  void note_failed_write() {
    if (!failed_write_took) failed_write_took = store_files_bytes(db_path);
  }
  [[noreturn]] void rethrow_write_error(const std::exception_ptr& error) {
    rethrow_told_full(error, db_path, failed_write_took.value_or(store_files_bytes(db_path)), options);
  }
  void write_nodes(std::vector<Json>& rows) {
    if (!write(rows, [this](storage::SQLiteBackend& b, const std::vector<Json>& batch) {
          result.node_count += b.save_nodes_raw_bulk(batch);
        })) {
      for (const Json& row : rows) note_unstored(_dumps(row.value("id", Json(nullptr))));
    }
    drop_rows(rows);
  }
  // Every row held goes into the target's open transaction. A node whose id
  // is no text is written to the row of the text it reads as (5 to "5"), so a
  // node written there before from that text would no longer be found by
  // its id: that id is kept aside before it goes.
  void write_rows() {
    const auto no_text_id = [](const Json& row) {
      const auto id = row.find("id");
      return id != row.end() && !id->is_string();
    };
    if (std::any_of(node_rows.begin(), node_rows.end(), no_text_id)) {
      std::vector<Json> run;
      for (Json& row : node_rows) {
        if (no_text_id(row)) {
          write_nodes(run);
          if (writing() && backend) {
            try {
              if (const auto replaced = backend->raw_import_text_node_at(row.at("id")))
                note_unstored(_dumps(Json(*replaced)));
            } catch (...) {
              write_error = std::current_exception();
              note_failed_write();
            }
          }
        }
        run.push_back(std::move(row));
      }
      node_rows.swap(run);
    }
    write_nodes(node_rows);
    write(edge_rows, [this](storage::SQLiteBackend& b, const std::vector<Json>& rows) {
      result.edge_count += b.save_edges_raw_bulk(rows);
    });
    drop_rows(edge_rows);
    row_bytes = 0;
  }

  // How many ids the deletion records share with the node records, each
  // counted once: looked up among the node rows still held, the rows the
  // import wrote (by a text id) and the ids kept aside.
  std::size_t shared_ids() {
    if (!tombstone_ids) return 0;
    std::unordered_set<std::string> held;  // a batch at most
    for (const Json& row : node_rows) held.insert(_dumps(row.value("id", Json(nullptr))));
    std::size_t shared = 0;
    // The store answers for the rows written from a text id; the others
    // were kept aside.
    tombstone_ids->for_each([&](bool is_text, std::string_view key) {
      platform::check_interrupt();
      const Json id = is_text ? Json(std::string(key)) : Json(nullptr);
      const std::string canonical = is_text ? _dumps(id) : std::string(key);
      if (held.count(canonical) != 0 || (is_text && backend && backend->raw_import_text_node_at(id)) ||
          (unstored_ids && unstored_ids->contains(canonical)))
        ++shared;
    });
    return shared;
  }
  void hold_row(std::vector<Json>& rows, StreamRecord& parsed, std::size_t most_rows) {
    row_bytes += parsed.bytes;
    rows.push_back(std::move(parsed.record));
    note_held();
    if (rows.size() >= most_rows || held_rows_full()) write_held();
  }
  void write_held() {
    write_rows();
    write_tombstones();
  }

  // Deletion records are written only while the import may still succeed:
  // after a refusal, a failed write or one without a usable pair, they are
  // only counted and their ids kept.
  bool writing_tombstones() const { return writing() && !tombstone_error && !tombstone_write_error; }
  // The deletion records held go into the target's open transaction.
  void write_tombstones() {
    if (tombstone_rows.empty()) return;
    guarded_write(tombstone_write_error, [&] {
      if (writing_tombstones() && open_target()) {
        backend->set_raw_import_size_limit(most_bytes());
        note_nodes_complete();
        result.tombstone_count += backend->restore_tombstones(tombstone_rows, header_coverage(header));
      }
    });
    drop_tombstone_rows();
  }
  void drop_tombstone_rows() {
    tombstone_rows.clear();
    tombstone_row_bytes = 0;
  }

  void hold_tombstone(StreamRecord& parsed) {
    ++tombstone_records;
    if (!tombstone_ids) tombstone_ids = std::make_unique<DeletionIdSet>();
    if (parsed.tombstone_error) {
      if (!tombstone_error) tombstone_error = parsed.tombstone_error;
      tombstone_ids->insert(parsed.id_is_text, parsed.id_text);
      drop_tombstone_rows();
      return;
    }
    tombstone_ids->insert(true, parsed.tombstone.node_id);
    if (!writing_tombstones()) return;
    tombstone_row_bytes += parsed.bytes;
    tombstone_rows.push_back(std::move(parsed.tombstone));
    note_held();
    if (tombstone_rows.size() >= STREAM_TOMBSTONE_ROWS || held_rows_full()) write_held();
  }

  void take(StreamRecord& parsed) {
    if (header_error || body_error) return;
    if (parsed.error) {
      body_error = parsed.error;
      drop_rows(node_rows);
      drop_rows(edge_rows);
      row_bytes = 0;
      drop_tombstone_rows();
      return;
    }
    if (base::is_text(parsed.kind, "node")) {
      ++nodes;
      const auto id = parsed.record.find("id");
      if (!writing() || id == parsed.record.end() || !id->is_string()) note_unstored(parsed.id_text);
      if (writing()) hold_row(node_rows, parsed, STREAM_NODE_ROWS);
    } else if (base::is_text(parsed.kind, "edge")) {
      ++edges;
      if (writing()) hold_row(edge_rows, parsed, STREAM_EDGE_ROWS);
    } else if (base::is_text(parsed.kind, "tombstone")) {
      hold_tombstone(parsed);
    } else {
      body_error = std::make_exception_ptr(unknown_record_error(parsed.kind));
    }
  }

  // A parsed batch is counted by what its records take from then on.
  void settle(StreamBatch& parsed) {
    if (parsed.settled) return;
    parsed.settled = true;
    in_flight_text -= parsed.bytes;
    in_flight_reserved -= parsed.reserved;
    in_flight_parsed += parsed.parsed_bytes;
    note_held();
  }
  // Whether a batch was found parsed since the last look.
  bool settle_done() {
    bool settled = false;
    for (const auto& in : in_flight) {
      if (in->settled || !parsers.done(*in)) continue;
      settle(*in);
      settled = true;
    }
    return settled;
  }

  void take_oldest() {
    const std::shared_ptr<StreamBatch> oldest = std::move(in_flight.front());
    in_flight.pop_front();
    parsers.wait(*oldest);
    settle(*oldest);
    if (oldest->error) {
      StreamRecord failed;
      failed.error = oldest->error;
      take(failed);
      return;
    }
    for (auto& parsed : oldest->parsed) {
      in_flight_parsed -= parsed.bytes;
      take(parsed);
    }
  }

  void submit_batch() {
    if (batch->lines.empty()) return;
    batch->bytes = batch->text.size();
    batch->max_parse_bytes = line_parse_bytes;
    batch->limits = options.limits;
    // A batch whose parse may take the whole budget is parsed here once the
    // batches before it are taken: the import would wait for it anyway, and
    // the memory its records took is reused by the next such parse instead of
    // staying with a parser thread.
    const bool here = batch->reserved >= options.limits.max_held_bytes;
    if (here)
      while (!in_flight.empty()) take_oldest();
    in_flight_text += batch->bytes;
    in_flight_reserved += batch->reserved;
    parsers.submit(batch, here);
    in_flight.push_back(std::move(batch));
    batch = std::make_shared<StreamBatch>();
    const std::size_t most_batches = std::max<std::size_t>(1, parsers.threads() * STREAM_BATCHES_PER_PARSER);
    while (!in_flight.empty() &&
           (in_flight.size() > most_batches || held_at_most() > options.limits.max_held_bytes)) {
      if (!settle_done()) take_oldest();
    }
  }

  // The line goes into the batch (taken from `text` when the batch is empty).
  void body_line(std::string& text, std::size_t number) {
    platform::check_interrupt();
    if (header_error || body_error) return;
    digest.update(text);
    digest.update("\n");
    const std::size_t length = text.size();
    batch->lines.push_back({batch->text.size(), length, number});
    if (batch->text.empty()) {
      batch->text.swap(text);
    } else {
      batch->text.append(text);
    }
    batch->reserved += std::min(base::LOADS_BOUNDED_MOST_PER_BYTE * length, line_parse_bytes);
    note_held();
    // Goes once the most its parse may take would pass the budget.
    if (batch->text.size() >= STREAM_BATCH_BYTES || held_at_most() + batch->reserved > options.limits.max_held_bytes)
      submit_batch();
  }

  // `owned`, when given, holds the text, which may be taken from it.
  void line(std::string_view text, std::string* owned = nullptr) {
    ++line_number;
    if (text.size() > options.limits.max_line_bytes) refuse(long_line_error(options.limits.max_line_bytes));
    if (blank_piece(text)) return;
    if (++lines == 1) {
      try {
        header = read_export_header(text, {line_number, options.limits.max_line_parse_bytes}, header_bytes);
        line_parse_bytes = later_line_parse_bytes(options.limits, header_bytes);
        start_import_digest(digest, header);
      } catch (const platform::Interrupted&) {
        throw;
      } catch (...) {
        header = Json();
        header_bytes = 0;
        header_error = std::current_exception();
      }
      note_held();
      return;
    }
    if (pending_held) body_line(pending, pending_number);
    if (owned != nullptr) {
      pending.swap(*owned);
    } else {
      pending.assign(text);
    }
    pending_number = line_number;
    pending_held = true;
  }

  // A line longer than the line cap, whose first bytes are `partial` and
  // `more`: read as it comes, its identities kept aside, once the lines
  // before it are in. It can be no header, and no footer once another
  // line follows.
  void start_long_line(std::string_view more) {
    ++line_number;
    if (++lines == 1) refuse(long_line_error(options.limits.max_line_bytes));
    if (pending_held) body_line(pending, pending_number);
    pending_held = false;
    std::string().swap(pending);
    submit_batch();
    while (!in_flight.empty()) take_oldest();
    in_long_line = true;
    std::string head;
    head.swap(partial);
    head.append(more);
    // A file refused already is only read to its end.
    if (header_error || body_error) return;
    digest.update(head);
    try {
      long_line.emplace(std::move(head), options.limits.max_line_bytes, [this](std::string&& identity) {
        keep_line_identity(identity);
      });
    } catch (const LongLineRefused& refused) {
      long_line_refused(refused);
      return;
    }
    note_held();
  }
  void feed_long_line(std::string_view more) {
    if (!long_line) return;
    digest.update(more);
    try {
      long_line->feed(more);
    } catch (const LongLineRefused& refused) {
      long_line_refused(refused);
      return;
    }
    note_held();
  }
  // A long line nested too deep fails as a whole line that does not parse
  // fails (the rest of the line is read past); one past the cap refuses
  // the file.
  void long_line_refused(const LongLineRefused& refused) {
    if (refused.why() != LongLineRefused::Why::too_deep) refuse(long_line_error(options.limits.max_line_bytes));
    long_line.reset();
    if (long_line_identities) long_line_identities->clear();
    StreamRecord parsed;
    parsed.error = std::make_exception_ptr(corrupt_line_error(refused));
    take(parsed);
  }
  void keep_line_identity(std::string_view identity) {
    if (!writing()) return;
    platform::check_interrupt();
    if (!long_line_identities)
      long_line_identities =
          std::make_unique<LineIdentities>(line_identity_piece_bytes(options.limits.max_line_bytes));
    long_line_identities->insert(identity);
  }
  // The line's rest goes in as any line's record does, and the identities
  // kept aside after it, once it has gone in: a memory written again (its
  // id twice in the file) keeps the later record's identities, a deletion
  // record of a memory that has one already keeps what that one kept.
  void end_long_line() {
    in_long_line = false;
    if (!long_line) return;
    digest.update("\n");
    std::string rest;
    IdentityListAt at = IdentityListAt::none;
    try {
      rest = long_line->finish();
      at = long_line->list_at();
    } catch (const LongLineRefused&) {
      refuse(long_line_error(options.limits.max_line_bytes));
    }
    long_line.reset();
    StreamRecord parsed;
    try {
      parse_stream_record(rest, {line_number, line_parse_bytes}, options.limits, parsed);
    } catch (...) {
      base::release(parsed.record);
      parsed.record = Json();
      parsed.error = std::current_exception();
    }
    std::string().swap(rest);
    std::string node_id;
    if (!parsed.error) {
      const bool node = base::is_text(parsed.kind, "node");
      if (!takes_identity_list(parsed.kind, node ? parsed.record : Json(Json::object()), at))
        refuse(long_line_error(options.limits.max_line_bytes));
      node_id = node ? parsed.record.at("id").get<std::string>() : parsed.tombstone.node_id;
    }
    const bool node = base::is_text(parsed.kind, "node");
    write_held();
    const std::int64_t tombstones_before = result.tombstone_count;
    take(parsed);
    write_held();
    const bool stored = writing() && backend && (node || result.tombstone_count > tombstones_before);
    if (long_line_identities) {
      if (stored) write_line_identities(node_id);
      long_line_identities->clear();
    }
  }
  void write_line_identities(const std::string& node_id) {
    guarded_write(write_error, [&] {
      long_line_identities->for_each_piece(LINE_IDENTITY_PIECE_BYTES, [&](const std::vector<std::string>& piece) {
        platform::check_interrupt();
        backend->set_raw_import_size_limit(most_bytes());
        backend->add_raw_import_switch_identities(node_id, piece);
      });
    });
  }

  void split(std::string_view piece) {
    total += piece.size();
    if (total > options.limits.max_bytes) refuse(too_large_error(options.limits.max_bytes, ""));
    for (;;) {
      const std::size_t lf = piece.find('\n');
      const std::string_view upto = piece.substr(0, lf);
      if (in_long_line) {
        feed_long_line(upto);
        if (lf == std::string_view::npos) return;
        end_long_line();
      } else if (partial.size() + upto.size() > options.limits.max_line_bytes) {
        start_long_line(upto);
        if (lf == std::string_view::npos) return;
        end_long_line();
      } else if (lf == std::string_view::npos) {
        partial.append(piece);
        return;
      } else if (partial.empty()) {
        line(upto);
      } else {
        partial.append(piece.substr(0, lf));
        line(partial, &partial);
        partial.clear();
      }
      piece.remove_prefix(lf + 1);
    }
  }

  void feed(std::string_view piece) {
    if (refusal) std::rethrow_exception(refusal);
    // However well it compresses, no more is read than the cap allows
    // uncompressed: empty gzip members or padding never end otherwise.
    fed += piece.size();
    if (fed > options.limits.max_bytes) refuse(too_large_error(options.limits.max_bytes, ""));
    switch (mode) {
      case Mode::sniffing:
        head.append(piece);
        if (head.size() >= BACKUP_MAGIC.size()) start();
        return;
      case Mode::lines:
        split(piece);
        return;
      case Mode::gzip:
        inflate(piece);
        return;
    }
  }

  // The inflated text goes on as lines; the inflater's first refusal ends
  // the reading, as a whole-file read stops there before any line is looked at.
  void inflate(std::string_view piece) {
    try {
      inflater->feed(piece);
    } catch (const GzipTooLarge&) {
      refuse(too_large_error(options.limits.max_bytes, " once decompressed"));
    } catch (const GzipError&) {
      refuse(std::current_exception());
    }
  }

  void start() {
    std::string first;
    first.swap(head);
    const std::string_view bytes(first);
    if (bytes.substr(0, BACKUP_MAGIC.size()) == BACKUP_MAGIC) refuse(backup_not_export_error(shown_path));
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
        static_cast<unsigned char>(bytes[1]) == 0x8b) {
      mode = Mode::gzip;
      inflater = std::make_unique<GzipReader>([this](std::string_view text) { split(text); }, options.limits.max_bytes);
      inflate(bytes);
      return;
    }
    mode = Mode::lines;
    split(bytes);
  }

  ImportResult finish() {
    if (refusal) std::rethrow_exception(refusal);
    if (mode == Mode::sniffing) start();
    if (mode == Mode::gzip) {
      try {
        inflater->finish();
      } catch (const GzipError&) {
        refuse(std::current_exception());
      }
    }
    if (in_long_line) {
      end_long_line();
    } else if (!partial.empty()) {
      std::string last;
      last.swap(partial);
      line(last, &last);
    }
    submit_batch();
    while (!in_flight.empty()) take_oldest();

    if (lines < 2) throw ExportFileError("import file is empty or truncated (no header/footer)");
    if (header_error) std::rethrow_exception(header_error);
    // A last line read as it came was a record's, so no footer follows it.
    if (!pending_held) throw ExportFileError("missing or invalid footer (file may be truncated)");
    const Json footer = read_export_footer(pending, {pending_number, line_parse_bytes}, footer_bytes);
    note_held();
    if (body_error) std::rethrow_exception(body_error);
    check_export_digest(footer, digest);
    check_count(header, footer, "node_count", nodes, "node", false);
    check_count(header, footer, "edge_count", edges, "edge", false);
    check_count(header, footer, "tombstone_count", tombstone_records, "tombstone", true);
    check_no_shared_ids(shared_ids());

    if (write_error) rethrow_write_error(write_error);
    write_rows();
    if (write_error) rethrow_write_error(write_error);
    if (!open_target()) std::rethrow_exception(target->refusal());
    refuse_forgotten_memories(*backend);
    refuse_dangling_edges(*backend);
    if (tombstone_error) std::rethrow_exception(tombstone_error);
    if (tombstone_write_error) rethrow_write_error(tombstone_write_error);
    // The last of them, and the coverage start even when the file has none.
    try {
      backend->set_raw_import_size_limit(most_bytes());
      note_nodes_complete();
      result.tombstone_count += backend->restore_tombstones(tombstone_rows, header_coverage(header));
      drop_tombstone_rows();
      settle_imported_tombstones(*backend, options.limits);
    } catch (const storage::StoreSizeLimitPassed&) {
      refuse_store_too_large();
    } catch (...) {
      note_failed_write();
      rethrow_write_error(std::current_exception());
    }
    drop_tombstone_rows();
    pin_imported_model(*backend, header, result);
    count_held_records(*backend, result);
    const std::optional<SealPlan> plan = plan_import_seal(encrypt, options);
    if (plan) target->mark_seal_owed();
    const std::uint64_t seal_most_bytes = seal_bound(most_bytes(), backend->raw_import_bytes_before());
    platform::check_interrupt();
    try {
      backend->end_raw_import(true);
    } catch (...) {
      note_failed_write();
      rethrow_write_error(std::current_exception());
    }
    // Committed: from here on the store is sealed, or taken away when it
    // cannot be, but never dropped as a failed import's.
    finished = true;
    // Should the sealing fail (or pass the bound), the store is taken away
    // again, and the folders made for it go with it (those left empty).
    seal_imported_target(
        db_path, plan, options, seal_most_bytes, target->made_by_import(),
        [this] {
          const auto closing = std::move(backend);
          closing->close();
        },
        result);
    return result;
  }

  void remove_created_folders() noexcept {
    std::error_code ec;
    for (const auto& folder : created_folders) fs::remove(folder, ec);
    created_folders.clear();
  }

  void discard(bool remove_folders) noexcept {
    // Rolled back and closed; the store goes again when this run made it.
    if (target) target->discard(!finished);
    backend.reset();
    if (remove_folders) remove_created_folders();
  }
};

StreamingImport::StreamingImport(const fs::path& db_path, std::string shown_path, const ImportOptions& options)
    : state_(std::make_unique<State>()) {
  // The files are made, and taken away again, where SQLite writes them; a
  // path whose links go round or run too long is refused (platform::FileError)
  // before anything is touched.
  state_->db_path = platform::follow_links(db_path);
  state_->encrypt = security::crypto::storage_encryption_requested();
  state_->target.emplace(state_->db_path, state_->encrypt, options.restore);
  state_->shown_path = std::move(shown_path);
  state_->options = options;
}

StreamingImport::~StreamingImport() {
  if (!state_->finished) state_->discard(false);
}

void StreamingImport::feed(std::string_view piece) { state_->feed(piece); }

ImportResult StreamingImport::finish() {
  if (state_->finished) throw base::Error("the import is finished");
  try {
    ImportResult result = state_->finish();
    state_->finished = true;
    return result;
  } catch (...) {
    // Refused or failed: nothing of the import stays, the folders it made
    // for the store neither.
    state_->discard(true);
    throw;
  }
}

void StreamingImport::abandon() noexcept {
  if (!state_->finished) state_->discard(true);
  state_->finished = true;
}

std::uint64_t StreamingImport::peak_held_bytes() const { return state_->peak_held; }

}  // namespace orvel::transfer
