#include "orvel/platform/shared_library.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <glob.h>
#endif

#include <algorithm>
#include <fstream>
#include <system_error>

#include "orvel/base/env.hpp"
#include "orvel/base/text.hpp"

namespace orvel::platform {

namespace fs = std::filesystem;

#ifdef _WIN32

namespace {

std::string last_error_text(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = "error " + std::to_string(code);
  if (n != 0 && text != nullptr) {
    std::wstring w(text, n);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.pop_back();
    out = fs::path(w).string();
  }
  if (text != nullptr) LocalFree(text);
  return out;
}

}  // namespace

void* open_shared_library(const fs::path& path) {
  // The library's own dependencies are searched beside it, not in the
  // current folder.
  HMODULE handle = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (handle == nullptr) throw SharedLibraryError(path.string() + ": " + last_error_text(GetLastError()));
  return reinterpret_cast<void*>(handle);
}

void* shared_library_symbol(void* handle, const char* name) noexcept {
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle), name));
}

std::optional<fs::path> find_shared_library(std::string_view short_name) {
  try {
    const std::wstring file = fs::path(std::string(short_name) + ".dll").wstring();
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = SearchPathW(nullptr, file.c_str(), nullptr, static_cast<DWORD>(buf.size()),
                                  buf.data(), nullptr);
      if (n == 0) return std::nullopt;
      if (n < buf.size()) {
        buf.resize(n);
        return fs::path(buf);
      }
      buf.resize(n);
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<fs::path> shared_library_search_dirs() { return {}; }

std::vector<fs::path> ld_so_conf_dirs(const fs::path&) { return {}; }

#else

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

#endif

std::optional<fs::path> find_shared_library_in(std::string_view short_name, const std::vector<fs::path>& dirs) {
  const std::string plain = "lib" + std::string(short_name) + ".so";
  const std::string versioned = plain + ".";
  for (const auto& dir : dirs) {
    std::error_code ec;
    std::vector<fs::path> hits;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name == plain || name.rfind(versioned, 0) == 0) hits.push_back(it->path());
    }
    if (hits.empty()) continue;
    std::sort(hits.begin(), hits.end());
    return fs::absolute(hits.front(), ec);
  }
  return std::nullopt;
}

}  // namespace orvel::platform
