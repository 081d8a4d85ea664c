// The built-in installer: release packages (zip archives) unpacked into the
// installation prefix through a staging folder inside it.
#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <memory>
#include <set>

#include "orvel/base/digest.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/update.hpp"

namespace fs = std::filesystem;

namespace orvel::update {
namespace {

const orvel::base::Logger& update_unpack_logger() {
  static const orvel::base::Logger log = orvel::base::get_logger("orvel.update");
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
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) update_unpack_logger()->debug("cannot remove {}: {}", path_.string(), ec.message());
  }
  UpdateStaging(const UpdateStaging&) = delete;
  UpdateStaging& operator=(const UpdateStaging&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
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
// prefix, and a file must not land on a folder: checked before anything moves.
void check_install_destinations(const fs::path& prefix, const UnpackedRelease& u) {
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
}

}  // namespace

void unpack_packages(const std::vector<fs::path>& packages, const fs::path& prefix, std::uint64_t max_expanded_bytes) {
  std::error_code ec;
  if (!fs::is_directory(prefix, ec)) throw UpdateError("the installation prefix " + prefix.string() + " is no folder");
  UpdateStaging staging(prefix);
  ReleaseUnpacker unpacker(staging.path(), max_expanded_bytes);
  for (const auto& package : packages) unpacker.unpack(package);
  const UnpackedRelease u = unpacker.take();
  try {
    for (const auto& dir : u.dirs) orvel::platform::sync_dir(staging.path() / dir);
    orvel::platform::sync_dir(staging.path());
    check_install_destinations(prefix, u);
    std::set<fs::path> touched{prefix};
    for (const auto& dir : u.dirs) {
      fs::create_directories(prefix / dir, ec);
      if (ec) throw UpdateError("cannot create " + (prefix / dir).string() + ": " + ec.message());
      touched.insert((prefix / dir).parent_path());
    }
    for (const auto& [name, staged] : u.files) {
      orvel::platform::move_into_place(staged, prefix / name);
      touched.insert((prefix / name).parent_path());
    }
    for (const auto& dir : touched) orvel::platform::sync_dir(dir);
  } catch (const orvel::platform::FileError& e) {
    throw UpdateError(e.what());
  }
}

}  // namespace orvel::update
