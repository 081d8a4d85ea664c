// The export writer: body staged in a private temporary file, then header,
// body and footer handed to a sink (the output file through gzip, or a
// caller's own sink).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/time.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/transfer/export_file.hpp"
#include "orvel/transfer/gzip_stream.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_files.hpp"

#ifndef ORVEL_ENGINE_VERSION
#define ORVEL_ENGINE_VERSION ""
#endif

namespace orvel::transfer {

namespace {

constexpr std::size_t EXPORT_COPY_CHUNK = std::size_t{1} << 20;

// The staged body: written once, read back once, removed however the export ends.
class BodyStage {
 public:
  explicit BodyStage(fs::path path)
      : path_(std::move(path)), file_(platform::open_private_file(path_, platform::PrivateOpen::Truncate)) {}
  ~BodyStage() {
    file_ = platform::FileHandle();
    std::error_code ec;
    fs::remove(path_, ec);
  }
  BodyStage(const BodyStage&) = delete;
  BodyStage& operator=(const BodyStage&) = delete;

  void append(std::string_view line) {
    buffer_ += line;
    if (buffer_.size() >= EXPORT_COPY_CHUNK) flush();
  }
  void flush() {
    file_.write_all(buffer_);
    buffer_.clear();
  }
  // Hands the body out in pieces of at most 1 MiB.
  void replay(const std::function<void(std::string_view)>& take) {
    flush();
    file_.close();
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw platform::FileError("cannot read " + path_.string() + ": " + std::strerror(errno), errno);
    platform::FileHandle in(fd);
    std::string chunk(EXPORT_COPY_CHUNK, '\0');
    for (;;) {
      platform::check_interrupt();
      const ssize_t n = ::read(in.fd(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw platform::FileError("cannot read " + path_.string() + ": " + std::strerror(errno), errno);
      }
      if (n == 0) break;
      take(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
  }

 private:
  fs::path path_;
  platform::FileHandle file_;
  std::string buffer_;
};

// `with_vectors`: the file carries the vectors, so it names the model the
// store is pinned to (when it is pinned), for an import to pin its store to.
Json export_header(storage::sqlite::Connection& con, const ExportResult& counts, bool with_vectors) {
  const auto schema = _meta(con, "schema_version");
  Json header = Json::object();
  header["record"] = "header";
  header["format"] = FORMAT_NAME;
  header["format_version"] = FORMAT_VERSION;
  header["engine_version"] = _engine_version();
  header["exported_at"] = _now_iso();
  header["source_backend"] = counts.source_backend;
  header["schema_version"] = (schema && !schema->empty()) ? *schema : std::string("unknown");
  header["node_count"] = counts.node_count;
  header["edge_count"] = counts.edge_count;
  header["tombstone_count"] = counts.tombstone_count;
  const auto coverage = _meta(con, "tombstone_coverage_start");
  header["tombstone_coverage_start"] = coverage ? Json(*coverage) : Json(nullptr);
  if (with_vectors) {
    const std::string key(EMBEDDING_MODEL_FIELD);
    if (const auto model = _meta(con, key)) header[key] = *model;
  }
  return header;
}

// The digest covers the header with an empty `exported_at`.
void start_export_digest(base::Sha256Stream& digest, const Json& header) {
  Json header_for_hash = header;
  header_for_hash["exported_at"] = "";
  digest.update(_dumps(header_for_hash) + "\n");
}

std::string export_footer(const ExportResult& result, base::Sha256Stream& digest) {
  Json footer = Json::object();
  footer["record"] = "footer";
  footer["node_count"] = result.node_count;
  footer["edge_count"] = result.edge_count;
  footer["tombstone_count"] = result.tombstone_count;
  footer["sha256"] = digest.hex_digest();
  return _dumps(footer) + "\n";
}

}  // namespace

std::string _dumps(const Json& value) {
  base::JsonStyle style;
  style.compact = true;
  style.sort_keys = true;
  style.ensure_ascii = false;
  return base::dumps(value, style);
}

std::string _engine_version() {
  const std::string_view version = ORVEL_ENGINE_VERSION;
  return version.empty() ? std::string("unknown") : std::string(version);
}

std::string _now_iso() { return base::format_iso(base::system_clock().now()); }

ExportResult export_to_sink(const fs::path& db_path, const fs::path& body_path,
                            const std::function<void(std::string_view)>& sink, const ExportOptions& options) {
  auto con = _open_readonly(db_path);
  std::shared_ptr<storage::StorageEncryptionManager> manager = options.manager;
  if (!manager && _is_encrypted_source(*con)) manager = _unlock_source(*con, options.unlock);
  ExportResult result;
  result.source_backend = manager ? "encrypted_sqlite" : "sqlite";

  if (body_path.has_parent_path()) fs::create_directories(body_path.parent_path());
  BodyStage body(body_path);
  _iter_node_records(*con, manager.get(), options.include_embeddings, result.skipped, [&](Json&& record) {
    body.append(_dumps(record) + "\n");
    ++result.node_count;
  });
  _iter_edge_records(*con, manager.get(), result.skipped, [&](Json&& record) {
    body.append(_dumps(record) + "\n");
    ++result.edge_count;
  });
  _iter_tombstone_records(*con, manager.get(), [&](Json&& record) {
    body.append(_dumps(record) + "\n");
    ++result.tombstone_count;
  });

  const Json header = export_header(*con, result, options.include_embeddings);
  con->close();

  base::Sha256Stream digest;
  start_export_digest(digest, header);
  sink(_dumps(header) + "\n");
  body.replay([&](std::string_view chunk) {
    digest.update(chunk);
    sink(chunk);
  });
  sink(export_footer(result, digest));
  return result;
}

ExportResult export_counted_to_sink(const fs::path& db_path, const std::function<void(std::string_view)>& sink,
                                    const ExportOptions& options, unsigned format_threads) {
  auto con = _open_readonly(db_path);
  std::shared_ptr<storage::StorageEncryptionManager> manager = options.manager;
  if (!manager && _is_encrypted_source(*con)) manager = _unlock_source(*con, options.unlock);
  ExportResult counted;
  counted.source_backend = manager ? "encrypted_sqlite" : "sqlite";
  const auto count_rows = [&con](const std::string& sql) {
    const auto row = con->query_one(sql);
    const auto* n = row ? std::get_if<std::int64_t>(&(*row)[0]) : nullptr;
    return n != nullptr ? *n : std::int64_t{0};
  };
  counted.node_count = count_rows(_exported_node_rows(*con, "COUNT(*)"));
  counted.edge_count = count_rows(_exported_edge_rows(*con, "COUNT(*)"));
  counted.tombstone_count = _has_tombstones_table(*con) ? count_rows(_exported_tombstone_rows("COUNT(*)")) : 0;
  const Json header = export_header(*con, counted, options.include_embeddings);

  base::Sha256Stream digest;
  start_export_digest(digest, header);
  sink(_dumps(header) + "\n");
  ExportResult result;
  result.source_backend = counted.source_backend;
  _write_record_lines(*con, manager.get(), options.include_embeddings, format_threads, result,
                      [&](std::string_view piece) {
                        digest.update(piece);
                        sink(piece);
                      });
  con->close();
  sink(export_footer(result, digest));
  return result;
}

namespace {

// The output's folder made and opened, its name checked there; the folders
// made go again when the export fails (those that hold nothing).
class PlacedOutput {
 public:
  PlacedOutput(const fs::path& db_path, const fs::path& out_path)
      : place_(storage::place_output(db_path, out_path, "an export")) {}
  ~PlacedOutput() {
    if (!written_) place_.folder.take_back_made();
  }
  PlacedOutput(const PlacedOutput&) = delete;
  PlacedOutput& operator=(const PlacedOutput&) = delete;

  // Where the work files lie: beside the output, in the folder it was
  // checked in, by that folder's resolved path.
  fs::path beside(const char* suffix) const { return place_.folder.resolved() / (place_.name + suffix); }

  // Writes the export of the store at `db_path` (read directly) into the
  // output, renamed into place through the folder.
  ExportResult write(const fs::path& db_path, bool include_embeddings, bool compress, const ExportOptions& options) {
    ExportOptions still = options;
    still.include_embeddings = include_embeddings;
    // Opened before the output is touched: a missing store writes nothing.
    _open_readonly(db_path)->close();
    ExportResult result;
    // The export holds the user's memories in the clear: owner-only, and it
    // replaces an existing file only once it is whole.
    platform::AtomicWriteOptions write_options;
    write_options.mode = 0600;
    platform::write_file_atomic(
        place_.folder, place_.name,
        [&](const platform::ChunkWriter& write) {
          const fs::path body_path = beside(".body-tmp");
          if (!compress) {
            result = export_to_sink(db_path, body_path, write, still);
            return;
          }
          GzipWriter gzip(write, 9);
          result = export_to_sink(db_path, body_path, [&](std::string_view chunk) { gzip.write(chunk); }, still);
          gzip.finish();
        },
        write_options);
    written_ = true;
    return result;
  }

 private:
  storage::OutputPlace place_;
  bool written_ = false;
};

}  // namespace

ExportResult _export_still_store(const fs::path& db_path, const fs::path& out_path, bool include_embeddings,
                                 bool compress, const ExportOptions& options) {
  PlacedOutput output(db_path, out_path);
  return output.write(db_path, include_embeddings, compress, options);
}

ExportResult export_store(const fs::path& db_path, const fs::path& out_path, const ExportOptions& options) {
  // The output lands where its name is checked: never on a store or one of
  // its files (storage::place_output).
  PlacedOutput output(db_path, out_path);
  if (!options.snapshot_first) return output.write(db_path, options.include_embeddings, options.compress, options);
  const fs::path snapshot_path = output.beside(".snapshot-tmp.db");
  struct Discard {
    const fs::path& path;
    ~Discard() { discard_snapshot(path); }
  } discard{snapshot_path};
  snapshot_store(db_path, snapshot_path);
  return output.write(snapshot_path, options.include_embeddings, options.compress, options);
}

}  // namespace orvel::transfer
