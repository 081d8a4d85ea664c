// The built-in installer: release packages (zip archives) unpacked into the
// installation prefix through a staging folder inside it.
#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "orvel/base/digest.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/update/update.hpp"

namespace fs = std::filesystem;

namespace orvel::update {
namespace {

const orvel::base::Logger& update_unpack_logger() {
  static const orvel::base::Logger& log = orvel::base::get_logger("orvel.update");
  return log;
}

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string archive_reason(archive* a) {
  const char* text = archive_error_string(a);
  return text ? std::string(text) : std::string("unreadable archive");
}

// The entry's name as relative path components, or a refusal reason.
std::optional<std::string> entry_name_fault(std::string_view name) {
  if (name.empty()) return "an empty name";
  if (name.front() == '/') return "an absolute name";
  if (name.find('\\') != std::string_view::npos) return "a backslash in its name";
  if (name.find('\0') != std::string_view::npos) return "a NUL in its name";
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return "a drive letter in its name";
  }
  bool any = false;
  for (const auto& part : orvel::base::py_split(name, "/")) {
    if (part == "..") return "\"..\" in its name";
    if (!part.empty() && part != ".") any = true;
  }
  if (!any) return "no file name";
  return std::nullopt;
}

// "a/./b//c/" -> "a/b/c"
std::string normal_entry_name(std::string_view name) {
  std::string out;
  for (const auto& part : orvel::base::py_split(name, "/")) {
    if (part.empty() || part == ".") continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

class UpdateStaging {
 public:
  explicit UpdateStaging(const fs::path& prefix) {
    const auto bytes = orvel::base::random_bytes(6);
    path_ = prefix / (".orvel-update-staging-" + orvel::base::hex_encode(bytes.data(), bytes.size()));
    std::error_code ec;
    if (!fs::create_directory(path_, ec) || ec) {
      throw UpdateError("cannot create the staging folder " + path_.string() + ": " +
                        (ec ? ec.message() : std::string("it exists")));
    }
  }
  ~UpdateStaging() {
    if (kept_) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) update_unpack_logger()->debug("cannot remove {}: {}", path_.string(), ec.message());
  }
  UpdateStaging(const UpdateStaging&) = delete;
  UpdateStaging& operator=(const UpdateStaging&) = delete;
  const fs::path& path() const { return path_; }
  // Leaves the folder in place (it holds files that could not be put back).
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

struct UnpackedRelease {
  std::set<std::string> dirs;             // every folder the files need or the archives name
  std::map<std::string, fs::path> files;  // name -> staged file
};

class ReleaseUnpacker {
 public:
  ReleaseUnpacker(const fs::path& staging, std::uint64_t max_expanded) : staging_(staging), max_expanded_(max_expanded) {}

  void unpack(const fs::path& package) {
    const std::string label = package.filename().string();
    ArchivePtr a(archive_read_new(), &archive_read_free);
    if (!a) throw UpdateError("cannot read " + label + ": out of memory");
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_filename(a.get(), package.c_str(), 1 << 16) != ARCHIVE_OK) {
      throw UpdateError("cannot read " + label + ": " + archive_reason(a.get()));
    }
    for (;;) {
      archive_entry* entry = nullptr;
      const int rc = archive_read_next_header(a.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK) throw UpdateError("cannot read " + label + ": " + archive_reason(a.get()));
      const char* raw = archive_entry_pathname_utf8(entry);
      if (raw == nullptr) raw = archive_entry_pathname(entry);
      const std::string name = raw ? raw : "";
      if (const auto fault = entry_name_fault(name)) {
        throw UpdateError("refusing " + label + ": entry " + orvel::base::py_repr(name) + " has " + *fault);
      }
      const std::string normal = normal_entry_name(name);
      const auto type = archive_entry_filetype(entry);
      if (archive_entry_hardlink(entry) != nullptr || (type != AE_IFREG && type != AE_IFDIR)) {
        throw UpdateError("refusing " + label + ": entry " + orvel::base::py_repr(name) +
                          " is a link or a special file");
      }
      if (type == AE_IFDIR) {
        add_dir(label, normal);
      } else {
        add_file(label, normal, (archive_entry_perm(entry) & 0111) != 0, a.get());
      }
    }
  }

  UnpackedRelease take() { return std::move(out_); }

 private:
  void refuse_clash(const std::string& label, const std::string& name) {
    throw UpdateError("refusing " + label + ": entry " + orvel::base::py_repr(name) +
                      " repeats a name of the release");
  }

  void add_dir(const std::string& label, const std::string& name) {
    if (out_.files.count(name)) refuse_clash(label, name);
    for (std::size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
      add_dir(label, name.substr(0, at));
    }
    if (!out_.dirs.insert(name).second) return;
    std::error_code ec;
    fs::create_directory(staging_ / name, ec);
    if (ec) throw UpdateError("cannot stage " + name + ": " + ec.message());
  }

  void add_file(const std::string& label, const std::string& name, bool executable, archive* a) {
    if (out_.files.count(name) || out_.dirs.count(name)) refuse_clash(label, name);
    if (const auto slash = name.rfind('/'); slash != std::string::npos) add_dir(label, name.substr(0, slash));
    const fs::path staged = staging_ / name;
    orvel::platform::FileHandle file;
    try {
      file = orvel::platform::create_new_file(staged, executable ? 0755 : 0644);
      char buf[1 << 16];
      for (;;) {
        const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
        if (n == 0) break;
        // Sizes and the CRC-32 are checked by the reader; a mismatch is an error here.
        if (n < 0) throw UpdateError("cannot read " + label + ": " + archive_reason(a));
        expanded_ += static_cast<std::uint64_t>(n);
        if (expanded_ > max_expanded_) {
          throw UpdateError("refusing " + label + ": the release expands beyond " + std::to_string(max_expanded_) +
                            " bytes");
        }
        file.write_all(std::string_view(buf, static_cast<std::size_t>(n)));
      }
      file.sync();
      file.close();
    } catch (const orvel::platform::FileError& e) {
      throw UpdateError("cannot stage " + name + ": " + e.what());
    }
    out_.files.emplace(name, staged);
  }

  fs::path staging_;
  std::uint64_t max_expanded_;
  std::uint64_t expanded_ = 0;
  UnpackedRelease out_;
};

// A folder the release needs must be a folder (or a link to one) in the
// prefix, and a file must not land on a folder. Every folder a file goes
// into (or the nearest one that exists, for a folder still to be made) must
// be writable and on the staging folder's file system, so that each move is
// one rename that cannot fail half-way through the release: checked before
// anything moves.
void check_install_destinations(const fs::path& prefix, const fs::path& staging, const UnpackedRelease& u) {
  std::error_code ec;
  for (const auto& dir : u.dirs) {
    const fs::path dest = prefix / dir;
    if (fs::exists(dest, ec) && !fs::is_directory(dest, ec)) {
      throw UpdateError("cannot install: " + dest.string() + " is in the way of a folder");
    }
  }
  for (const auto& [name, staged] : u.files) {
    const fs::path dest = prefix / name;
    const auto st = fs::symlink_status(dest, ec);
    if (fs::is_directory(st)) throw UpdateError("cannot install: " + dest.string() + " is a folder");
  }
  const std::uint64_t staging_fs = orvel::platform::file_system_of(staging);
  std::set<fs::path> checked;
  for (const auto& [name, staged] : u.files) {
    fs::path folder = (prefix / name).parent_path();
    while (!fs::exists(folder, ec) && folder != prefix) folder = folder.parent_path();
    if (!checked.insert(folder).second) continue;
    if (!orvel::platform::folder_is_writable(folder)) {
      throw UpdateError("cannot install: the folder " + folder.string() + " is not writable");
    }
    if (orvel::platform::file_system_of(folder) != staging_fs) {
      throw UpdateError("cannot install: the folder " + folder.string() +
                        " is on another file system than the installation prefix " + prefix.string());
    }
  }
}

// The moves of one install, undone in reverse when one of them fails.
class InstallMoves {
 public:
  InstallMoves(const fs::path& prefix, const fs::path& aside, MoveFile move)
      : prefix_(prefix), aside_(aside), move_(std::move(move)) {}

  void make_dir(const std::string& name) {
    const fs::path dest = prefix_ / name;
    std::error_code ec;
    if (fs::is_directory(dest, ec)) return;
    if (!fs::create_directory(dest, ec) || ec) {
      throw UpdateError("cannot create " + dest.string() + ": " + (ec ? ec.message() : std::string("it exists")));
    }
    made_dirs_.push_back(dest);
  }

  // The file at `name` (if any) goes aside, the staged one takes its place.
  void install(const std::string& name, const fs::path& staged) {
    const fs::path dest = prefix_ / name;
    std::error_code ec;
    Done done{dest, std::nullopt};
    if (fs::exists(fs::symlink_status(dest, ec))) {
      const fs::path kept = aside_ / std::to_string(done_.size());
      move_(dest, kept);
      done.kept = kept;
    }
    try {
      move_(staged, dest);
    } catch (...) {
      if (done.kept) {
        try {
          move_(*done.kept, dest);
        } catch (const std::exception& e) {
          failed_back_.push_back(dest.string() + " (kept at " + done.kept->string() + "): " + e.what());
        }
      }
      throw;
    }
    done_.push_back(std::move(done));
  }

  // Puts every replaced file back and removes what the release added.
  void undo() noexcept {
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      try {
        if (it->kept) {
          move_(*it->kept, it->dest);
        } else {
          orvel::platform::remove_file(it->dest);
        }
      } catch (const std::exception& e) {
        failed_back_.push_back(it->dest.string() + (it->kept ? " (kept at " + it->kept->string() + ")" : "") +
                               ": " + e.what());
      }
    }
    done_.clear();
    for (auto it = made_dirs_.rbegin(); it != made_dirs_.rend(); ++it) {
      std::error_code ec;
      fs::remove(*it, ec);  // only when empty, as it was made
    }
    made_dirs_.clear();
  }

  // What could not be put back; empty when the prefix is as it was.
  const std::vector<std::string>& failed_back() const { return failed_back_; }

 private:
  struct Done {
    fs::path dest;
    std::optional<fs::path> kept;
  };
  fs::path prefix_;
  fs::path aside_;
  MoveFile move_;
  std::vector<fs::path> made_dirs_;
  std::vector<Done> done_;
  std::vector<std::string> failed_back_;
};

}  // namespace

void unpack_packages(const std::vector<fs::path>& packages, const fs::path& prefix, std::uint64_t max_expanded_bytes,
                     const MoveFile& move) {
  std::error_code ec;
  if (!fs::is_directory(prefix, ec)) throw UpdateError("the installation prefix " + prefix.string() + " is no folder");
  UpdateStaging staging(prefix);
  ReleaseUnpacker unpacker(staging.path() / "new", max_expanded_bytes);
  fs::create_directory(staging.path() / "new", ec);
  if (ec) throw UpdateError("cannot stage the release: " + ec.message());
  const fs::path aside = staging.path() / "replaced";
  fs::create_directory(aside, ec);
  if (ec) throw UpdateError("cannot stage the release: " + ec.message());
  for (const auto& package : packages) unpacker.unpack(package);
  const UnpackedRelease u = unpacker.take();
  InstallMoves moves(prefix, aside, move ? move : MoveFile(&orvel::platform::move_into_place));
  try {
    for (const auto& dir : u.dirs) orvel::platform::sync_dir(staging.path() / "new" / dir);
    orvel::platform::sync_dir(staging.path() / "new");
    check_install_destinations(prefix, staging.path(), u);
    // The last point at which a Ctrl+C leaves the prefix untouched; from the
    // first move on, the install runs to its end or is undone.
    platform::check_interrupt();
  } catch (const orvel::platform::FileError& e) {
    throw UpdateError(e.what());
  }
  try {
    std::set<fs::path> touched{prefix};
    for (const auto& dir : u.dirs) {
      moves.make_dir(dir);
      touched.insert((prefix / dir).parent_path());
    }
    for (const auto& [name, staged] : u.files) {
      moves.install(name, staged);
      touched.insert((prefix / name).parent_path());
    }
    for (const auto& dir : touched) orvel::platform::sync_dir(dir);
  } catch (const std::exception& e) {
    moves.undo();
    std::string message = e.what();
    if (moves.failed_back().empty()) {
      message += "; the files it had replaced were put back";
    } else {
      // The replaced files that could not go back stay in the staging folder.
      staging.keep();
      message += "; could not put back";
      for (const auto& failure : moves.failed_back()) message += " " + failure + ";";
      message.pop_back();
    }
    throw UpdateError(message);
  }
}

}  // namespace orvel::update
