// Release manifest, versions, change-log slice and package verification.
#include <algorithm>
#include <fstream>

#include "orvel/base/digest.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/env_reader.hpp"
#include "orvel/platform/http_fetch.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/update/update.hpp"
#include "orvel/update/update_internal.hpp"

namespace fs = std::filesystem;

namespace orvel::update {
namespace {

const orvel::base::Logger& update_release_logger() {
  static const orvel::base::Logger& log = orvel::base::get_logger("orvel.update");
  return log;
}

bool is_version_digit(char c) { return c >= '0' && c <= '9'; }

// A version piece's value: its leading digit run without leading zeros.
std::string piece_value(std::string_view piece) {
  std::size_t end = 0;
  while (end < piece.size() && is_version_digit(piece[end])) ++end;
  // Zeros go so that length alone can rank two values: "007rc1" gives "7", while "0", "rc1" and an
  // empty piece all give the empty string, which stands for zero.
  std::size_t start = 0;
  while (start < end && piece[start] == '0') ++start;
  return std::string(piece.substr(start, end - start));
}

// Digit runs compared as numbers of any length: the longer run is greater.
int compare_values(std::string_view a, std::string_view b) {
  // Works only on what piece_value returns. "10" beats "9" by length, where a text comparison
  // would put "9" on top; at equal length text order and number order agree. Nothing is converted
  // to an integer, so long runs cannot overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string_view strip_leading_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  return s;
}

std::string_view strip_trailing_char(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> Status::installed_version(std::string_view dist) const {
  for (const auto& [name, version] : installed) {
    if (name == dist) return version;
  }
  return std::nullopt;
}

std::optional<std::string> Status::latest_version(std::string_view dist) const {
  const std::string* v = latest.find(std::string(dist));
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

VersionKey _version_key(std::string_view version) {
  const std::string_view rest = strip_leading_char(orvel::base::py_strip(version), 'v');
  VersionKey key;
  // "v1.02.0-rc1" is split into "1", "02" and "0-rc1" and gives the key "1", "2", "". What follows
  // the digits in a piece does not count, so "1.2.0-rc1" and "1.2.0" have equal keys.
  for (const auto& piece : orvel::base::py_split(rest, ".")) key.push_back(piece_value(piece));
  return key;
}

int compare_versions(std::string_view a, std::string_view b) {
  const VersionKey ka = _version_key(a);
  const VersionKey kb = _version_key(b);
  for (std::size_t i = 0; i < std::max(ka.size(), kb.size()); ++i) {
    // A missing piece reads as empty, the same as zero: "1.2" equals "1.2.0", and against "1.2.1"
    // the third round compares "" with "1" and returns -1.
    const std::string_view x = i < ka.size() ? std::string_view(ka[i]) : std::string_view();
    const std::string_view y = i < kb.size() ? std::string_view(kb[i]) : std::string_view();
    if (const int c = compare_values(x, y); c != 0) return c;
  }
  return 0;
}

std::pair<std::string, std::string> parse_package_filename(std::string_view filename) {
  if (filename.size() < 4 || filename.substr(filename.size() - 4) != ".whl") {
    throw UpdateError("not a wheel filename: " + orvel::base::py_repr(filename));
  }
  const auto fields = orvel::base::py_split(filename.substr(0, filename.size() - 4), "-");
  // A wheel is named name-version-python-abi-platform, with an optional build tag after the
  // version, so five fields is the least. "Orvel_Core-1.4.0-py3-none-any.whl" gives "orvel-core"
  // and "1.4.0"; underscores and case are folded so that different spellings of one name compare
  // equal.
  if (fields.size() < 5) throw UpdateError("malformed wheel filename: " + orvel::base::py_repr(filename));
  std::string name = fields[0];
  std::replace(name.begin(), name.end(), '_', '-');
  return {orvel::base::py_lower(name), fields[1]};
}

NameMap parse_checksums(std::string_view text) {
  NameMap out;
  std::size_t n = 0;
  for (const auto& line : orvel::base::py_splitlines(text)) {
    ++n;
    const std::string_view trimmed = orvel::base::py_strip(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const auto words = orvel::base::py_split(trimmed);
    if (words.size() != 2) {
      throw UpdateError("malformed checksum line " + std::to_string(n) + ": " + orvel::base::py_repr(line));
    }
    const std::string digest = orvel::base::ascii_lower(words[0]);
    const bool hex = digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
                       return is_version_digit(c) || (c >= 'a' && c <= 'f');
                     });
    if (!hex) throw UpdateError("malformed sha256 on line " + std::to_string(n) + ": " + orvel::base::py_repr(line));
    out.insert_or_assign(words[1], digest);
  }
  if (out.empty()) throw UpdateError("checksum manifest is empty");
  return out;
}

NameMap latest_versions(const NameMap& packages) {
  NameMap out;
  for (const auto& [filename, digest] : packages) {
    // Each name must parse as a wheel, so one other file in the manifest makes the whole call
    // throw. Several platform files of one version compare equal, and the version text of the
    // first one stays.
    auto [name, version] = parse_package_filename(filename);
    const std::string* current = out.find(name);
    if (current == nullptr || compare_versions(version, *current) == 1) out.insert_or_assign(name, version);
  }
  return out;
}

std::string changelog_slice(std::string_view text, std::string_view installed, std::string_view latest) {
  struct Section {
    std::string version;
    std::vector<std::string> lines;
  };
  std::vector<Section> sections;
  for (auto& line : orvel::base::py_splitlines(text)) {
    std::string version;
    if (line.compare(0, 3, "## ") == 0) {
      std::string_view token = orvel::base::py_strip(std::string_view(line).substr(3));
      // For "## [v1.4.0] - notes" the front bracket goes here, but the "]" is not at the end of
      // the token yet. The first word is then "v1.4.0]", and the second trim leaves "1.4.0".
      token = strip_trailing_char(strip_leading_char(token, '['), ']');
      const auto words = orvel::base::py_split(token);
      if (!words.empty()) version = std::string(strip_trailing_char(strip_leading_char(words[0], 'v'), ']'));
    }
    // A heading without a leading digit, such as "## Notes", opens no section: it goes with the
    // section above it, or is dropped with the rest of the text before the first version.
    if (!version.empty() && is_version_digit(version.front())) {
      sections.push_back(Section{std::move(version), {}});
      sections.back().lines.push_back(std::move(line));
    } else if (!sections.empty()) {
      sections.back().lines.push_back(std::move(line));
    }
  }
  std::string out;
  for (const auto& s : sections) {
    // The range leaves out the installed version and takes in the latest: from 1.2 to 1.4,
    // sections 1.3 and 1.4 are kept, 1.2 and 1.5 skipped. The kept ones stay in the order of the
    // text.
    if (compare_versions(s.version, installed) != 1 || compare_versions(s.version, latest) > 0) continue;
    std::string joined;
    for (std::size_t i = 0; i < s.lines.size(); ++i) joined += (i ? "\n" : "") + s.lines[i];
    if (!out.empty()) out += "\n\n";
    out += orvel::base::py_rstrip(joined);
  }
  return std::string(orvel::base::py_strip(out));
}

void verify_packages(const std::vector<fs::path>& paths, const NameMap& manifest) {
  for (const auto& path : paths) {
    const std::string name = path.filename().string();
    const std::string* expected = manifest.find(name);
    if (expected == nullptr) {
      throw UpdateError("downloaded wheel " + name + " is not in the release manifest; refusing to install it");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UpdateError("cannot read the downloaded wheel " + name);
    orvel::base::Sha256Stream sha;
    std::string buf(1 << 16, '\0');
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // The last read is usually short and puts the stream in a failed state, yet its bytes count,
      // so gcount is used and the loop test comes after: 70000 bytes arrive as 65536 and then
      // 4464.
      sha.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
    // End of file also ends the loop; bad() picks out a real read error, which would otherwise
    // show up as a checksum mismatch over part of the file.
    if (in.bad()) throw UpdateError("cannot read the downloaded wheel " + name);
    const std::string actual = sha.hex_digest();
    if (actual != *expected) {
      throw UpdateError("checksum mismatch for " + name + ": the release manifest says " + *expected +
                        " but the downloaded file is " + actual);
    }
  }
}

std::optional<std::string> _dist_version(std::string_view dist, const UpdateHooks& hooks) {
  try {
    return hooks.dist_version ? hooks.dist_version(dist) : std::nullopt;
  } catch (const std::exception& e) {
    update_release_logger()->debug("installed version of {} unknown: {}", dist, e.what());
    return std::nullopt;
  }
}

BuildPlatform this_build_platform() {
  BuildPlatform build;
  build.arch = orvel::platform::build_architecture();
  build.c_library = orvel::platform::c_library_version();
  return build;
}

namespace {

// The C library version a manylinux tag asks for, and the architecture it
// names; nothing for a tag of another kind.
std::optional<std::pair<std::pair<int, int>, std::string_view>> manylinux_tag(std::string_view tag) {
  static constexpr std::pair<std::string_view, std::pair<int, int>> kLegacy[] = {
      {"manylinux1_", {2, 5}}, {"manylinux2010_", {2, 12}}, {"manylinux2014_", {2, 17}}};
  // The older tags carry a fixed version behind their name: "manylinux2014_x86_64" gives 2.17 and
  // "x86_64". The returned architecture is a view into the tag, so the tag's text must outlive it.
  for (const auto& [prefix, version] : kLegacy) {
    if (tag.starts_with(prefix)) return std::pair{version, tag.substr(prefix.size())};
  }
  constexpr std::string_view kPerVersion = "manylinux_";
  if (!tag.starts_with(kPerVersion)) return std::nullopt;
  std::string_view rest = tag.substr(kPerVersion.size());
  int parts[2] = {0, 0};
  for (int& part : parts) {
    std::size_t digits = 0;
    while (digits < rest.size() && is_version_digit(rest[digits])) ++digits;
    // At most six digits keep std::stoi inside int. For "manylinux_2_28_aarch64" the first round
    // reads 2 and leaves "28_aarch64", the second reads 28 and leaves "aarch64". A number with no
    // digits or no "_" after it makes this no manylinux tag.
    if (digits == 0 || digits > 6 || digits >= rest.size() || rest[digits] != '_') return std::nullopt;
    part = std::stoi(std::string(rest.substr(0, digits)));
    rest.remove_prefix(digits + 1);
  }
  return std::pair{std::pair{parts[0], parts[1]}, rest};
}

}  // namespace

bool platform_tag_fits(std::string_view tags, const BuildPlatform& build) {
  for (const auto& tag : orvel::base::py_split(tags, ".")) {
    if (tag == "any") return true;
    if (tag == "linux_" + build.arch) return true;
    const auto many = manylinux_tag(tag);
    // Pairs compare major first, then minor: a system with 2.31 takes a 2.28 package, one with
    // 2.17 does not. With no known C library version no manylinux tag fits, while "any" and the
    // plain linux tag still can.
    if (many && many->second == build.arch && build.c_library && *build.c_library >= many->first) return true;
  }
  return false;
}

std::string pick_package_file(const NameMap& packages, std::string_view dist, std::string_view version,
                              const BuildPlatform& build) {
  std::vector<std::string> fitting;
  for (const auto& [name, digest] : packages) {
    const auto [package, package_version] = parse_package_filename(name);
    // Versions must match as text here, unlike in compare_versions: "1.4" does not find a file of
    // "1.4.0".
    if (package != dist || package_version != version) continue;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - 4);
    // parse_package_filename has already made sure of the suffix and at least four dashes, so both
    // cuts are in range; "orvel-1.4.0-py3-none-any.whl" leaves "any".
    if (platform_tag_fits(stem.substr(stem.rfind('-') + 1), build)) fitting.push_back(name);
  }
  if (fitting.size() == 1) return fitting.front();
  std::string system = "linux " + build.arch;
  if (build.c_library) {
    system += " with C library " + std::to_string(build.c_library->first) + "." +
              std::to_string(build.c_library->second);
  }
  if (fitting.empty()) {
    throw UpdateError("the release has no package of " + std::string(dist) + " " + std::string(version) +
                      " for this system (" + system + ")");
  }
  std::string names;
  for (const auto& name : fitting) names += (names.empty() ? "" : ", ") + name;
  throw UpdateError("the release has more than one package of " + std::string(dist) + " " + std::string(version) +
                    " for this system (" + system + "): " + names);
}

// The release host is trusted through TLS alone, so only https is taken,
// and plain http only for a server on this machine.
void detail::require_release_address(const std::string& url) {
  const std::string lower = orvel::base::ascii_lower(url.substr(0, 8));
  if (lower.rfind("https://", 0) == 0) return;
  if (lower.rfind("http://", 0) == 0 && orvel::platform::is_loopback_url(url)) return;
  throw UpdateError("the release address must be https (plain http only on this machine's loopback): " +
                    orvel::base::py_repr(url));
}

std::string detail::decode_lossy(std::string_view bytes) {
  if (orvel::base::is_valid_utf8(bytes)) return std::string(bytes);
  return orvel::base::to_utf8(orvel::base::to_u32(bytes));
}

std::string _base_url() {
  std::string url = orvel::core::read_env(ENV_BASE_URL, std::string(DEFAULT_BASE_URL)).value_or("");
  // An empty setting falls back to the default too, and this must come before back(), which is
  // undefined on an empty string. The closing slash is needed because download_from_release
  // appends the file name directly.
  if (url.empty()) url = DEFAULT_BASE_URL;
  if (url.back() != '/') url += '/';
  detail::require_release_address(url);
  return url;
}

}  // namespace orvel::update
