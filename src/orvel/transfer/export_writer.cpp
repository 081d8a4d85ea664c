// The export writer: body staged in a private temporary file, then header,
// body and footer handed to a sink (the output file through gzip, or a
// caller's own sink).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/time.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/transfer/export_file.hpp"
#include "orvel/transfer/gzip_stream.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_files.hpp"
#include "orvel/storage/store_lock.hpp"

#ifndef ORVEL_ENGINE_VERSION
#define ORVEL_ENGINE_VERSION ""
#endif

namespace orvel::transfer {

namespace {

constexpr std::size_t EXPORT_COPY_CHUNK = std::size_t{1} << 20;

// The staged body: written once and read back once through the one
// descriptor, made and removed through the output's folder, removed however
// the export ends.
class BodyStage {
 public:
  BodyStage(const platform::Folder& folder, std::string name)
      : folder_(folder),
        name_(std::move(name)),
        file_(platform::open_private_file(folder_, name_, platform::PrivateOpen::Truncate)) {}
  ~BodyStage() {
    file_ = platform::FileHandle();
    try {
      folder_.remove(name_);
    } catch (const std::exception& exc) {
      base::get_logger("orvel.transfer.export")->warn("could not remove {}: {}", shown().string(), exc.what());
    }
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
    std::string chunk(EXPORT_COPY_CHUNK, '\0');
    off_t at = 0;
    for (;;) {
      platform::check_interrupt();
      const ssize_t n = ::pread(file_.fd(), chunk.data(), chunk.size(), at);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw platform::FileError("cannot read " + shown().string() + ": " + std::strerror(errno), errno);
      }
      if (n == 0) break;
      at += n;
      take(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
  }

 private:
  fs::path shown() const { return folder_.path() / name_; }
  const platform::Folder& folder_;
  std::string name_;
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

std::string _dumps(const Json& value) { return storage::export_dumps(value); }

std::string _engine_version() {
  const std::string_view version = ORVEL_ENGINE_VERSION;
  return version.empty() ? std::string("unknown") : std::string(version);
}

std::string _now_iso() { return base::format_iso(base::system_clock().now()); }

ExportResult export_to_sink(const fs::path& db_path, const platform::Folder& folder, std::string_view body_name,
                            const std::function<void(std::string_view)>& sink, const ExportOptions& options) {
  auto con = _open_readonly(db_path);
  std::shared_ptr<storage::StorageEncryptionManager> manager = options.manager;
  if (!manager && _is_encrypted_source(*con)) manager = _unlock_source(*con, options.unlock);
  ExportResult result;
  result.source_backend = manager ? "encrypted_sqlite" : "sqlite";

  // The header's counts come once the body is written; its parse, which the
  // caps weigh, does not depend on them.
  ExportCaps caps(options.limits);
  caps.header(_dumps(export_header(*con, result, options.include_embeddings)));
  BodyStage body(folder, std::string(body_name));
  // On this thread: the lines as the backup's writer makes them.
  _write_record_lines(
      *con, manager.get(), options.include_embeddings, 0, result, [&](std::string_view piece) { body.append(piece); },
      &caps);

  const Json header = export_header(*con, result, options.include_embeddings);
  con->close();

  base::Sha256Stream digest;
  start_export_digest(digest, header);
  const std::string header_line = _dumps(header) + "\n";
  caps.count(header_line);
  sink(header_line);
  body.replay([&](std::string_view chunk) {
    digest.update(chunk);
    sink(chunk);
  });
  const std::string footer = export_footer(result, digest);
  caps.count(footer);
  sink(footer);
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
  ExportCaps caps(options.limits);
  const std::string header_line = _dumps(header);
  caps.header(header_line);
  caps.count(header_line + "\n");
  sink(header_line + "\n");
  ExportResult result;
  result.source_backend = counted.source_backend;
  _write_record_lines(
      *con, manager.get(), options.include_embeddings, format_threads, result,
      [&](std::string_view piece) {
        digest.update(piece);
        sink(piece);
      },
      &caps);
  con->close();
  const std::string footer = export_footer(result, digest);
  caps.count(footer);
  sink(footer);
  return result;
}

namespace {

constexpr const char* BODY_SUFFIX = ".body-tmp";
constexpr const char* SNAPSHOT_SUFFIX = ".snapshot-tmp.db";

// The output's folder made and opened, its name checked there; the folders
// made go again when the export fails (those that hold nothing). The work
// files lie beside the output, in that folder, and are made, read and
// removed through it; the one that SQLite opens by name (the snapshot) is
// opened by a name checked to lead there. An export that finds the folder
// moved or replaced fails, and leaves nothing in it or where its path leads.
class PlacedOutput {
 public:
  PlacedOutput(const fs::path& db_path, const fs::path& out_path)
      : place_(storage::place_output(db_path, out_path, "an export")), out_(out_path) {
    try {
      for (const char* suffix : {BODY_SUFFIX, SNAPSHOT_SUFFIX}) refuse_store_file(db_path, place_.name + suffix);
    } catch (...) {
      place_.folder.take_back_made();
      throw;
    }
    remove_killed_outputs();
  }
  ~PlacedOutput() {
    if (!written_) place_.folder.take_back_made();
  }
  PlacedOutput(const PlacedOutput&) = delete;
  PlacedOutput& operator=(const PlacedOutput&) = delete;

  const platform::Folder& folder() const { return place_.folder; }
  std::string work_name(const char* suffix) const { return place_.name + suffix; }

  // Writes the export of the store that `source` names (read directly;
  // asked for its path right before each open) into the output, renamed
  // into place through the folder.
  ExportResult write(const std::function<fs::path()>& source, bool include_embeddings, bool compress,
                     const ExportOptions& options) {
    ExportOptions still = options;
    still.include_embeddings = include_embeddings;
    // Opened before the output is touched: a missing store writes nothing.
    _open_readonly(source())->close();
    ExportResult result;
    // The export holds the user's memories in the clear: owner-only, and it
    // replaces an existing file only once it is whole.
    platform::AtomicWriteOptions write_options;
    write_options.mode = 0600;
    platform::write_file_atomic(
        place_.folder, place_.name,
        [&](const platform::ChunkWriter& write) {
          const std::string body = work_name(BODY_SUFFIX);
          if (!compress) {
            result = export_to_sink(source(), place_.folder, body, write, still);
          } else {
            // The file as stored is held to the reader's cap too.
            ExportCaps stored(options.limits);
            GzipWriter gzip(
                [&](std::string_view chunk) {
                  stored.count_stored(chunk.size());
                  write(chunk);
                },
                9);
            result =
                export_to_sink(source(), place_.folder, body, [&](std::string_view chunk) { gzip.write(chunk); }, still);
            gzip.finish();
          }
          if (options.steps && options.steps->before_rename) options.steps->before_rename();
          // What was read by name was read in the folder, and the output's
          // name leads where it lands.
          place_.folder.check_in_place();
        },
        write_options);
    written_ = true;
    return result;
  }

 private:
  // A work file never replaces the store read or one of its files, nor an
  // SQLite database other than a snapshot a killed export left: refused as
  // the output itself would be.
  void refuse_store_file(const fs::path& db_path, const std::string& name) const {
    const fs::path shown = out_.parent_path() / name;
    const std::string never = " (the export works in that file beside " + out_.string() +
                              "), and an export never replaces a store or one of its files; nothing was written";
    const bool snapshot = name.ends_with(SNAPSHOT_SUFFIX);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      if (const auto named = storage::names_store_file(db_path, place_.folder.resolved() / (name + suffix)))
        throw storage::OutputRefused(named->describe(shown.string() + suffix) + never);
      if (!snapshot) break;
    }
    if (snapshot) {
      // A snapshot's leftover is an SQLite file; a store in use is not one.
      const std::string lock = name + std::string(storage::STORE_LOCK_SUFFIX);
      if (const auto holder = storage::StoreLock::holder_of_lock_file(place_.folder, lock))
        throw storage::OutputRefused(shown.string() + " is a store in use, its lock held by " + holder->describe() +
                                     never);
      return;
    }
    const auto found = storage::store_file_in(place_.folder, name, shown, true);
    if (found && found->kind != storage::StoreFileName::Kind::EmptyFile)
      throw storage::OutputRefused(found->describe(shown) + never);
  }

  // What exports killed while they wrote this output left in its folder:
  // the unfinished output under its temporary name, which holds memories in
  // clear. One an export at work writes stays.
  void remove_killed_outputs() const noexcept {
    try {
      for (const std::string& left : platform::remove_abandoned_temp_siblings(
               place_.folder, [this](std::string_view name) { return name == place_.name; }))
        base::get_logger("orvel.transfer.export")
            ->warn("removed {}, the unfinished output of an export that was killed while it wrote it",
                   (out_.parent_path() / left).string());
    } catch (const std::exception& exc) {
      base::get_logger("orvel.transfer.export")
          ->warn("could not look for what killed exports left beside {}: {}", out_.string(), exc.what());
    }
  }

  storage::OutputPlace place_;
  fs::path out_;
  bool written_ = false;
};

// Makes the folder's moved or replaced state the export's failure, in words.
template <typename Export>
ExportResult failing_when_moved(const Export& run) {
  try {
    return run();
  } catch (const platform::FolderMoved& exc) {
    throw platform::FolderMoved(std::string(exc.what()) + ", so the export stopped; nothing was written", exc.code());
  }
}

}  // namespace

ExportResult _export_still_store(const fs::path& db_path, const fs::path& out_path, bool include_embeddings,
                                 bool compress, const ExportOptions& options) {
  return failing_when_moved([&] {
    PlacedOutput output(db_path, out_path);
    return output.write([&] { return db_path; }, include_embeddings, compress, options);
  });
}

ExportResult export_store(const fs::path& db_path, const fs::path& out_path, const ExportOptions& options) {
  return failing_when_moved([&] {
    // The output lands where its name is checked: never on a store or one
    // of its files (storage::place_output).
    PlacedOutput output(db_path, out_path);
    if (!options.snapshot_first)
      return output.write([&] { return db_path; }, options.include_embeddings, options.compress, options);
    const std::string snapshot = output.work_name(SNAPSHOT_SUFFIX);
    struct Discard {
      const platform::Folder& folder;
      const std::string& name;
      ~Discard() { discard_snapshot(folder, name); }
    } discard{output.folder(), snapshot};
    snapshot_store(db_path, output.folder(), snapshot);
    if (options.steps && options.steps->snapshot_made) options.steps->snapshot_made();
    return output.write([&] { return output.folder().path_to(snapshot); }, options.include_embeddings,
                        options.compress, options);
  });
}

}  // namespace orvel::transfer
