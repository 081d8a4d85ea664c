// Reading an export file back with every check, and importing it into an
// empty store.
#include <set>

#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/text.hpp"
#include "orvel/console.hpp"
#include "orvel/export_file.hpp"
#include "orvel/gzip_stream.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/security/crypto/storage_key_source.hpp"
#include "orvel/storage/migration.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::cli {

using security::crypto::StorageEncryptionError;

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// An empty piece is blank too. The reader drops such lines before it parses or hashes anything, so
// an empty line or a lone \r between records changes neither the counts nor the digest.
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

// The pointer leads into `object` and is good only while that object lives unchanged. Null means
// the key is absent; a key holding JSON null gives a valid pointer to a null value, and
// same_number() tells the two apart.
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
  // Two absent fields are equal, one absent field equals nothing.
  if (a == nullptr || b == nullptr) return a == b;
  if (a->is_number() && b->is_number()) {
    // One float is enough to compare as doubles, so 3 matches 3.0.
    if (a->is_number_float() || b->is_number_float()) return a->get<double>() == b->get<double>();
    // Two unsigned values are compared at full 64-bit width. The actual count is built from an
    // int64_t and is stored as signed, so a comparison with it goes on to the signed line below.
    if (a->is_number_unsigned() && b->is_number_unsigned()) return a->get<std::uint64_t>() == b->get<std::uint64_t>();
    return a->get<std::int64_t>() == b->get<std::int64_t>();
  }
  // A boolean counts as 1 or 0, so true matches 1 and 1.0. Against text or null one side has no
  // number, and the plain JSON comparison at the end decides: unequal.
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

Json parse_line(std::string_view line, const char* what) {
  // Checked ahead of the parser so that the message can name the offending byte. The position
  // counts from the start of this line, not of the file.
  if (!base::is_valid_utf8(line)) {
    const auto offset = base::invalid_utf8_offset(line).value_or(0);
    throw ExportFileError(std::string(what) + "'utf-8' codec can't decode byte at position " +
                          std::to_string(offset) + ": invalid UTF-8");
  }
  try {
    return base::loads(line);
  } catch (const base::ValueError& exc) {
    throw ExportFileError(std::string(what) + exc.what());
  }
}

// `what` goes in front of a parse error, `name` begins the message for valid JSON of another kind,
// such as an array.
Json parse_object_line(std::string_view line, const char* what, const char* name) {
  Json value = parse_line(line, what);
  if (!value.is_object()) throw ExportFileError(std::string(name) + " is not a JSON object");
  return value;
}

// Passes only when header, footer and the number of records read all agree. With missing_is_zero
// an absent key stands for 0: absent in both with 0 records passes, while absent in both with 2
// records fails as "header 0, footer 0, actual 2". A key that is present but null is not replaced
// and fails.
void check_count(const Json& header, const Json& footer, const char* key, std::int64_t actual, const char* label,
                 bool missing_is_zero) {
  // in_header and in_footer may end up pointing at this local, so it has to outlive both the
  // comparison and the message.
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

// Normalised first, so the suggested path is the short one: "./a/../x.jsonl" gives "x.jsonl.gz".
std::string sibling_gz(const fs::path& in_path) {
  fs::path sibling = in_path.lexically_normal();
  sibling += ".gz";
  return sibling.string();
}

}  // namespace

VerifiedExport _read_and_verify(const fs::path& in_path, const ReadLimits& limits) {
  std::error_code ec;
  // With the error code passed in, a lookup that fails counts as "not there" instead of throwing a
  // filesystem error.
  if (!fs::exists(in_path, ec)) {
    const std::string sibling = sibling_gz(in_path);
    if (fs::exists(sibling, ec))
      throw ExportFileError("import file not found: " + in_path.string() + ". There is a " +
                            fs::path(sibling).filename().string() +
                            " next to it: an export is always compressed. Try --in " + sibling);
    throw ExportFileError("import file not found: " + in_path.string());
  }
  return _read_and_verify_bytes(platform::read_file(in_path), in_path.string(), limits);
}

VerifiedExport _read_and_verify_bytes(std::string bytes, const std::string& shown_path, const ReadLimits& limits) {
  // Tested before the size limits, so a backup gets this message however large it is.
  if (bytes.size() >= BACKUP_MAGIC.size() && std::string_view(bytes).substr(0, BACKUP_MAGIC.size()) == BACKUP_MAGIC)
    throw ExportFileError(shown_path +
                          " is a backup, not an export. Backups are encrypted and only Orvel opens them: use 'orvel "
                          "restore' for this file.");
  // The first two bytes decide, not the file name, so uncompressed text is read as well. The casts
  // are needed where char is signed: 0x8b would be negative there and never compare equal.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
      static_cast<unsigned char>(bytes[1]) == 0x8b) {
    try {
      // The limit applies to the decompressed size, so that a small file cannot expand without
      // bound in memory. Only GzipTooLarge is translated here; any other exception passes through
      // as it is.
      bytes = gunzip_all(bytes, limits.max_bytes);
    } catch (const GzipTooLarge&) {
      throw ExportFileError("import file is larger than " + std::to_string(limits.max_bytes) +
                            " bytes once decompressed, the most this tool reads; nothing was imported");
    }
  } else if (bytes.size() > limits.max_bytes) {
    throw ExportFileError("import file is larger than " + std::to_string(limits.max_bytes) +
                          " bytes, the most this tool reads; nothing was imported");
  }

  // The pieces are views into `bytes`, which must not be changed or moved from here on.
  // "H\n\nR\nF" gives the three lines H, R and F.
  std::vector<std::string_view> lines;
  std::string_view rest(bytes);
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    const std::string_view piece = rest.substr(0, lf);
    // Measured before the blank test, so an overlong run of spaces is refused too.
    if (piece.size() > limits.max_line_bytes)
      throw ExportFileError("import file has a line longer than " + std::to_string(limits.max_line_bytes) +
                            " bytes, the most this tool reads; nothing was imported");
    if (!blank_piece(piece)) lines.push_back(piece);
    // The last line may lack its newline. Without this exit npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  // With a single line the same text would serve as both header and footer.
  if (lines.size() < 2) throw ExportFileError("import file is empty or truncated (no header/footer)");

  VerifiedExport out;
  out.header = parse_object_line(lines.front(), "header line is not valid JSON: ", "header line");
  const Json& header = out.header;
  const Json* record = member(header, "record");
  const Json* format = member(header, "format");
  if (record == nullptr || *record != "header" || format == nullptr || *format != FORMAT_NAME)
    throw ExportFileError("not an orvel-export file (bad or missing header)");
  const Json* version = member(header, "format_version");
  bool supported = false;
  // The listed versions are text, so a JSON number does not match one. The message below quotes
  // text, which keeps '1' and 1 apart for the reader.
  for (const auto v : SUPPORTED_IMPORT_VERSIONS) supported = supported || (version != nullptr && *version == v);
  if (!supported) {
    std::string list;
    for (const auto v : SUPPORTED_IMPORT_VERSIONS) list += (list.empty() ? "" : ", ") + std::string(v);
    throw ExportFileError("unsupported format version " + literal(version) + "; this tool reads versions " + list);
  }
  // The footer is known by its position, as the last line that is not blank. A file cut off at a
  // line end therefore shows up here as a wrong "record" value.
  const Json footer = parse_object_line(lines.back(), "footer line is not valid JSON: ", "footer line");
  const Json* footer_record = member(footer, "record");
  if (footer_record == nullptr || *footer_record != "footer" || member(footer, "sha256") == nullptr)
    throw ExportFileError("missing or invalid footer (file may be truncated)");

  // The header is hashed from a copy in which exported_at holds a fixed value, so the time of the
  // export does not influence the digest. The key is added if it was absent. The copy is
  // serialised anew, so spacing in the header line does not matter, while `out.header` keeps what
  // the file says.
  Json header_for_hash = header;
  header_for_hash["exported_at"] = "";
  base::Sha256Stream digest;
  digest.update(_dumps(header_for_hash) + "\n");
  // Everything between header and footer; with two lines the loop does not run. Record lines are
  // hashed as the bytes read, each followed by one "\n". A \r before the newline is part of the
  // line, so converting the line ends of a file with records breaks the digest.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    check_interrupt();
    digest.update(lines[i]);
    digest.update("\n");
    Json line = parse_object_line(lines[i], "corrupt record line: ", "a record line");
    Json kind = nullptr;
    // The "record" key is only the file's marker: it is taken out here so that the kept records
    // are free of it. The value is moved before the erase, which would invalidate it. A line
    // without the key leaves `kind` null and is reported as None.
    if (const auto it = line.find("record"); it != line.end()) {
      kind = std::move(*it);
      line.erase(it);
    }
    if (kind == "node") {
      out.nodes.push_back(std::move(line));
    } else if (kind == "edge") {
      out.edges.push_back(std::move(line));
    } else if (kind == "tombstone") {
      out.tombstones.push_back(std::move(line));
    } else {
      throw ExportFileError("unknown record type " + literal(&kind));
    }
  }
  // Known to be present from the footer check, but not yet known to be text. The comparison is
  // exact, including the case of the hex digits.
  const Json* sha = member(footer, "sha256");
  if (!sha->is_string() || sha->get<std::string>() != digest.hex_digest())
    throw ExportFileError("content digest mismatch: the file is corrupt or was tampered with, so nothing was imported");

  check_count(header, footer, "node_count", static_cast<std::int64_t>(out.nodes.size()), "node", false);
  check_count(header, footer, "edge_count", static_cast<std::int64_t>(out.edges.size()), "edge", false);
  // Only this count may be absent from header and footer; it is then taken as 0.
  check_count(header, footer, "tombstone_count", static_cast<std::int64_t>(out.tombstones.size()), "tombstone", true);

  std::set<std::string> tombstone_ids;
  // Ids are compared in serialised form, so the text "1" and the number 1 stay distinct, and an
  // absent id is treated as null.
  for (const auto& t : out.tombstones) tombstone_ids.insert(_dumps(t.value("id", Json(nullptr))));
  std::set<std::string> shared;
  for (const auto& n : out.nodes) {
    const std::string id = _dumps(n.value("id", Json(nullptr)));
    // A set, so an id is counted once however many nodes carry it.
    if (tombstone_ids.count(id)) shared.insert(id);
  }
  if (!shared.empty())
    throw ExportFileError(std::to_string(shared.size()) +
                          " id(s) appear as BOTH a node and a tombstone -- the file is contradictory, so nothing was "
                          "imported");
  return out;
}

// ---- import ---------------------------------------------------------------------------------------

namespace {

std::int64_t stored_memories(storage::SQLiteBackend& backend) { return backend.count_nodes() + backend.count_edges(); }

ExportFileError not_empty_error() {
  return ExportFileError(
      "the target store already has memories in it. Restoring needs an empty one: point --db at a new path. To bring "
      "memories in ALONGSIDE what is there, use 'orvel switch'.");
}

// Opens the store, runs `body`, and closes it however `body` ends.
template <typename F>
auto with_backend(const fs::path& db_path, F&& body) {
  // `close` is declared after `backend` and so destroyed before it: the store is closed while the
  // object still exists, on a return as well as on an exception.
  auto backend = storage::SQLiteBackend::open<storage::SQLiteBackend>(db_path.string());
  struct Close {
    storage::SQLiteBackend& backend;
    ~Close() { backend.close(); }
  } close{*backend};
  return body(*backend);
}

// The exporter writes null for a NULL column, so such a record can pass verification; it is
// refused here.
std::string tombstone_field(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string())
    throw base::KeyError(std::string("a tombstone record has no text '") + key + "'");
  return it->get<std::string>();
}

// Rewrites the store into fresh pages and empties the write-ahead log, so no
// page of the plaintext it held before stays in the file or beside it.
void scrub_free_pages(const fs::path& db_path) {
  storage::sqlite::OpenOptions options;
  options.busy_timeout_ms = 30'000;
  // A wrong path must fail instead of leaving a new empty database behind.
  options.create = false;
  storage::sqlite::Connection conn(db_path.string(), options);
  conn.exec("VACUUM");
  // This has to follow VACUUM, which in write-ahead mode writes the rebuilt pages to the log
  // first.
  conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  conn.close();
}

}  // namespace

// Returns the recovery key to show to the user, or an empty string when the result carries none.
// The fingerprint is derived from the new instance id by the same choice as in _unlock_source(),
// hook first and collect_and_hash() otherwise; the two must stay in step or a store could not be
// unlocked by passphrase.
std::string _encrypt_target(const fs::path& db_path, const UnlockSettings& settings) {
  auto passphrase = security::crypto::resolve_storage_password(std::nullopt, true);
  base::require_utf8(passphrase->str());
  const std::string instance_uuid = base::uuid4();
  const auto fingerprint = settings.fingerprint ? settings.fingerprint(instance_uuid)
                                                : security::crypto::collect_and_hash(instance_uuid);
  storage::MigrationOptions migration;
  migration.encryption = settings.encryption;
  const Json result = storage::encrypt_database(db_path, storage::Password(passphrase->str()), fingerprint,
                                                instance_uuid, true, migration);
  const auto key = result.find("recovery_key_display");
  if (key == result.end() || !key->is_string()) return "";
  return key->get<std::string>();
}

ImportResult import_verified(const fs::path& db_path, const VerifiedExport& content, const ImportOptions& options) {
  std::error_code ec;
  if (fs::exists(db_path, ec)) {
    // Only an existing file is opened for this early look. The count is repeated below on the
    // connection that writes, since the store may have changed between the two openings.
    if (with_backend(db_path, stored_memories) != 0) throw not_empty_error();
  }
  // Asked before any row is written, but acted on only after the store has been filled and closed.
  const bool encrypt = security::crypto::storage_encryption_requested();
  ImportResult result;
  with_backend(db_path, [&](storage::SQLiteBackend& backend) {
    if (stored_memories(backend) != 0) throw not_empty_error();
    check_interrupt();
    result.node_count = backend.save_nodes_raw_bulk(content.nodes);
    check_interrupt();
    result.edge_count = backend.save_edges_raw_bulk(content.edges);
    check_interrupt();
    std::vector<storage::TombstoneEntry> entries;
    entries.reserve(content.tombstones.size());
    for (const auto& t : content.tombstones)
      entries.push_back({tombstone_field(t, "id"), tombstone_field(t, "forgotten_at")});
    // Stays unset when the header lacks the key or holds null. Text is used as it stands, any
    // other value in its printed form.
    std::optional<std::string> coverage;
    if (const auto it = content.header.find("tombstone_coverage_start");
        it != content.header.end() && !it->is_null())
      coverage = it->is_string() ? it->get<std::string>() : base::py_str(*it);
    result.tombstone_count = backend.restore_tombstones(entries, coverage);
    return 0;
  });
  result.target_backend = "sqlite";
  // with_backend() has closed the store by now, and encrypt_database() works on it by path.
  // Scrubbing comes last because the rows were first written in plaintext, and encrypting them
  // leaves free pages that may still hold it.
  if (encrypt) {
    result.recovery_key = _encrypt_target(db_path, options.unlock);
    result.target_backend = "encrypted_sqlite";
    scrub_free_pages(db_path);
  }
  return result;
}

// The whole file is read and verified in memory before the store is opened, so a damaged or
// contradictory file leaves db_path untouched.
ImportResult import_store(const fs::path& db_path, const fs::path& in_path, const ImportOptions& options) {
  const VerifiedExport content = _read_and_verify(in_path, options.limits);
  return import_verified(db_path, content, options);
}

}  // namespace orvel::cli
