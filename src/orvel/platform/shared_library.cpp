/*
 * Opens shared libraries through dlopen and looks for them by short name without loading anything.
 * A search first builds an ordered folder list from the environment, the loader's configuration
 * and fixed defaults, then scans the folders until one holds a match. Opening failures throw,
 * while a failed search by short name alone just finds nothing.
 */
#include "orvel/platform/shared_library.hpp"

#include <dlfcn.h>
#include <glob.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "orvel/base/env.hpp"
#include "orvel/base/text.hpp"

namespace orvel::platform {

namespace fs = std::filesystem;


void* open_shared_library(const fs::path& path) {
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw SharedLibraryError(why != nullptr ? std::string(why) : path.string() + ": cannot be opened");
  }
  return handle;
}

void* shared_library_symbol(void* handle, const char* name) noexcept {
  ::dlerror();
  return ::dlsym(handle, name);
}

namespace {

// Appends to `out` in reading order, so the folders of an included file stand where its include
// line stood. The first file has depth 0, and files down to depth 8 are read.
void read_ld_so_conf(const fs::path& conf, std::vector<fs::path>& out, int depth) {
  // Include loops end here instead of recursing for ever.
  if (depth > 8) return;
  std::ifstream in(conf);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    const std::string entry(base::py_strip(line));
    if (entry.empty()) continue;
    // The space test at index 7 keeps a longer word such as "includes" from counting as the
    // directive.
    if (entry.rfind("include", 0) == 0 && entry.size() > 7 && base::is_py_space(static_cast<unsigned char>(entry[7]))) {
      std::string pattern(base::py_strip(std::string_view(entry).substr(7)));
      if (!pattern.empty() && pattern.front() != '/') pattern = (conf.parent_path() / pattern).string();
      glob_t g{};
      if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
        for (std::size_t i = 0; i < g.gl_pathc; ++i) read_ld_so_conf(g.gl_pathv[i], out, depth + 1);
      }
      ::globfree(&g);
      continue;
    }
    // "hwcap" lines and anything else that is not a folder are skipped.
    if (entry.front() == '/') out.emplace_back(entry);
  }
}

}  // namespace

std::vector<fs::path> ld_so_conf_dirs(const fs::path& conf) {
  std::vector<fs::path> out;
  read_ld_so_conf(conf, out, 0);
  return out;
}

std::vector<fs::path> shared_library_search_dirs() {
  std::vector<fs::path> dirs;
  if (auto ld = base::get_env("LD_LIBRARY_PATH")) {
    std::string_view rest = *ld;
    while (!rest.empty()) {
      // Empty parts are dropped: "/a::/b" gives /a and /b.
      const auto colon = rest.find(':');
      const std::string_view part = rest.substr(0, colon);
      if (!part.empty()) dirs.emplace_back(std::string(part));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (auto& d : ld_so_conf_dirs("/etc/ld.so.conf")) dirs.push_back(std::move(d));
  for (const char* d : {"/lib64", "/usr/lib64", "/lib", "/usr/lib"}) dirs.emplace_back(d);
  return dirs;
}

std::optional<fs::path> find_shared_library(std::string_view short_name) {
  try {
    return find_shared_library_in(short_name, shared_library_search_dirs());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}


std::optional<fs::path> find_shared_library_in(std::string_view short_name, const std::vector<fs::path>& dirs) {
  const std::string plain = "lib" + std::string(short_name) + ".so";
  const std::string versioned = plain + ".";
  for (const auto& dir : dirs) {
    std::error_code ec;
    std::vector<fs::path> hits;
    // A folder that is missing or cannot be read sets `ec` and ends the loop, so the search goes
    // on with the next one.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // The trailing dot in `versioned` admits "libz.so.1" but not "libz.so-old".
      if (name == plain || name.rfind(versioned, 0) == 0) hits.push_back(it->path());
    }
    if (hits.empty()) continue;
    // Directory order is arbitrary, so sorting makes the choice repeatable. The order is by text:
    // "libz.so" comes before "libz.so.1", and "libz.so.10" before "libz.so.2".
    std::sort(hits.begin(), hits.end());
    return fs::absolute(hits.front(), ec);
  }
  return std::nullopt;
}

}  // namespace orvel::platform
