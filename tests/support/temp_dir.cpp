/*
 * Gives tests a scratch folder, helpers that list a tree and lay chains of links, and the paths of
 * files in the source tree. A TempDir owns its folder from mkdtemp to its destructor, and write
 * and read take paths relative to it. source_path stands apart: it finds the repository root once
 * per process, from the environment, the build, the executable's place or the working directory,
 * and throws when the file is not there.
 */
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "orvel/platform/process.hpp"

namespace orvel::testing {

TempDir::TempDir() {
  // mkdtemp replaces the X's in place to make an unused name, so it needs this writable buffer.
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code a failed removal is ignored; a throw from a destructor would end the test
  // program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> entries_below(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    std::string line = entry.path().lexically_relative(dir).string();
    if (entry.is_symlink()) line += " -> " + std::filesystem::read_symlink(entry.path()).string();
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::filesystem::path link_chain(const std::filesystem::path& folder, int links, const std::string& end) {
  std::filesystem::create_directories(folder);
  const auto name = [](int i) { return std::string("l").append(std::to_string(i)); };
  // With 3 links and the end "e": l0 to l1, l1 to l2, l2 to e. With 0 links none is made, and the
  // path of l0 is still returned.
  for (int i = 0; i < links; ++i) std::filesystem::create_symlink(i + 1 < links ? name(i + 1) : end, folder / name(i));
  return folder / name(0);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& content) const {
  auto p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p;
}

std::string TempDir::read(const std::string& relative) const {
  std::ifstream in(path_ / relative, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + (path_ / relative).string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

namespace fs = std::filesystem;

bool is_repository_root(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir / "tests", ec) && fs::is_regular_file(dir / "CMakeLists.txt", ec) &&
         fs::is_directory(dir / "src" / "orvel", ec);
}

std::optional<fs::path> root_above(fs::path dir) {
  for (; !dir.empty(); dir = dir.parent_path()) {
    if (is_repository_root(dir)) return dir;
    // parent_path of "/" is "/" again, so without this the loop would never end.
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

fs::path repository_root() {
  const char* env = std::getenv("ORVEL_SOURCE_DIR");
  if (env != nullptr && *env != '\0') return env;
#ifdef ORVEL_TEST_SOURCE_ROOT
  if (is_repository_root(ORVEL_TEST_SOURCE_ROOT)) return ORVEL_TEST_SOURCE_ROOT;
#endif
  if (auto exe = platform::current_executable()) {
    if (auto root = root_above(exe->parent_path())) return *root;
  }
  std::error_code ec;
  if (auto root = root_above(fs::current_path(ec))) return *root;
  return {};
}

}  // namespace

std::filesystem::path source_path(const std::string& relative) {
  // Found on the first call and kept, so a later change of ORVEL_SOURCE_DIR has no effect.
  static const fs::path root = repository_root();
  fs::path out = root.empty() ? fs::path(relative) : root / relative;
  std::error_code ec;
  if (!fs::exists(out, ec)) {
    throw std::runtime_error("test data not found: " + fs::absolute(out, ec).string() +
                             " (set ORVEL_SOURCE_DIR to the repository root)");
  }
  return out;
}

}  // namespace orvel::testing
