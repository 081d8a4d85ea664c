/*
 * Finds model files in the local hub cache and keeps the naming rules that go with it. A lookup
 * validates the model id and file names, maps the id to one or two folder names and searches their
 * snapshots under a root taken from the environment. In each folder the commit named by refs/main
 * is tried before a scan for the newest complete snapshot. Nothing is written and no result is
 * kept, so a changed environment or cache shows at the next call.
 */
#include "orvel/embeddings/runtime/hub_cache.hpp"

#include <array>
#include <fstream>
#include <system_error>

#include "orvel/base/env.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/embeddings/runtime/hub_internal.hpp"

namespace fs = std::filesystem;

namespace orvel::embeddings::runtime {
namespace {

const orvel::base::Logger& hub_cache_logger() {
  static const orvel::base::Logger& log = orvel::base::get_logger("orvel.embeddings.runtime");
  return log;
}

// The flag marks required files. A lookup with required_names of this list accepts a snapshot that
// lacks the optional ones.
constexpr std::array<ModelFile, 8> kSentenceFiles{{
    {"modules.json", false},
    {"sentence_bert_config.json", false},
    {"config.json", true},
    {"model.safetensors", true},
    {"tokenizer_config.json", false},
    {"vocab.txt", true},
    {"special_tokens_map.json", false},
    {"1_Pooling/config.json", false},
}};

constexpr std::array<ModelFile, 5> kCrossFiles{{
    {"config.json", true},
    {"model.safetensors", true},
    {"tokenizer_config.json", false},
    {"vocab.txt", true},
    {"special_tokens_map.json", false},
}};

// "--" is refused because repo_folder_name writes it for the slash: "a--b" and "a/b" would
// otherwise share the folder models--a--b.
bool id_part_ok(std::string_view part) {
  if (part.empty() || part.front() == '.' || part.front() == '-') return false;
  for (char c : part) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return part.find("..") == std::string_view::npos && part.find("--") == std::string_view::npos;
}

using detail::is_safe_component;
using detail::read_ref;

// The error_code overloads turn file-system errors into false instead of exceptions. Links are
// followed, so a dangling link counts as a missing file. With an empty list any existing directory
// passes.
bool holds_all(const fs::path& dir, const std::vector<std::string>& files) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  for (const auto& f : files) {
    if (!fs::is_regular_file(dir / fs::path(f), ec)) return false;
  }
  return true;
}

}  // namespace

namespace detail {

// Accepts text that stays a single path component when joined to a directory: no separators, and
// the leading-dot rule also excludes "." and "..".
bool is_safe_component(std::string_view s) {
  if (s.empty() || s.size() > 128 || s.front() == '.') return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> read_ref(const fs::path& folder, std::string_view ref) {
  std::ifstream in(folder / "refs" / std::string(ref), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cutting to the bytes read drops the zero padding, which would fail the character check, as
  // would a trailing newline if it were not stripped. A 41-byte file of 40 hex digits and a
  // newline yields the 40 digits.
  text.resize(static_cast<std::size_t>(in.gcount()));
  const std::string rev(orvel::base::py_strip(text));
  if (!is_safe_component(rev)) {
    hub_cache_logger()->debug("model cache: ignoring malformed ref {}", (folder / "refs" / std::string(ref)).string());
    return std::nullopt;
  }
  return rev;
}

}  // namespace detail

std::span<const ModelFile> sentence_model_files() { return kSentenceFiles; }
std::span<const ModelFile> cross_encoder_files() { return kCrossFiles; }

std::vector<std::string> required_names(std::span<const ModelFile> files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    if (f.required) out.emplace_back(f.name);
  }
  return out;
}

fs::path hub_cache_root() {
  using orvel::base::get_env;
  // A variable set to an empty string counts as unset, here and in the steps below.
  if (auto v = get_env("HUGGINGFACE_HUB_CACHE"); v && !v->empty()) return fs::path(*v);
  if (auto v = get_env("HF_HOME"); v && !v->empty()) return fs::path(*v) / "hub";
  auto home = get_env("HOME");
  if (!home || home->empty()) home = get_env("USERPROFILE");
  if (!home || home->empty()) {
    throw orvel::base::Error("cannot locate the model cache: HOME is not set");
  }
  return fs::path(*home) / ".cache" / "huggingface" / "hub";
}

void validate_model_id(std::string_view model_id) {
  const auto bad = [&] {
    return orvel::base::ValueError("invalid model id: " + orvel::base::py_repr(model_id));
  };
  if (model_id.empty() || model_id.size() > 96) throw bad();
  const auto slash = model_id.find('/');
  if (slash == std::string_view::npos) {
    if (!id_part_ok(model_id)) throw bad();
    return;
  }
  // The split is at the first slash, so "a/b/c" fails because "b/c" still contains one.
  if (!id_part_ok(model_id.substr(0, slash)) || !id_part_ok(model_id.substr(slash + 1))) throw bad();
}

void validate_repo_file_name(std::string_view name) {
  const auto bad = [&] {
    return orvel::base::ValueError("invalid repository file name: " + orvel::base::py_repr(name));
  };
  if (name.empty() || name.size() > 255 || name.front() == '/') throw bad();
  std::size_t start = 0;
  // The <= gives a trailing slash one more round: for "a/" start reaches 2, the size, and the
  // empty part is refused. For "a/b" start goes 0, 2, 4 and the loop ends.
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const auto part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") throw bad();
    for (char c : part) {
      // The cast keeps bytes of 0x80 and above, as in UTF-8 names, from comparing as negative
      // where char is signed.
      if (c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) throw bad();
    }
    start = end + 1;
  }
}

std::string hub_repo_id(std::string_view model_id) {
  validate_model_id(model_id);
  if (model_id.find('/') == std::string_view::npos) {
    return "sentence-transformers/" + std::string(model_id);
  }
  return std::string(model_id);
}

std::string repo_folder_name(std::string_view repo_id) {
  std::string out = "models--";
  for (char c : repo_id) {
    if (c == '/') {
      out += "--";
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> cache_folders(std::string_view model_id) {
  validate_model_id(model_id);
  std::vector<std::string> out{repo_folder_name(model_id)};
  if (model_id.find('/') == std::string_view::npos) {
    out.push_back("models--sentence-transformers--" + std::string(model_id));
  }
  return out;
}

bool hub_offline() {
  auto v = orvel::base::get_env("HF_HUB_OFFLINE");
  // Only an unset or empty first variable falls through, so HF_HUB_OFFLINE=0 wins over
  // TRANSFORMERS_OFFLINE=1.
  if (!v || v->empty()) v = orvel::base::get_env("TRANSFORMERS_OFFLINE");
  if (!v) return false;
  const std::string s = orvel::base::ascii_upper(orvel::base::py_strip(*v));
  return s == "1" || s == "ON" || s == "YES" || s == "TRUE";
}

// Bad ids or file names throw before the disk is read; a model that is not there gives nullopt.
// The first folder with a complete snapshot ends the search, even if a later folder holds a newer
// one.
std::optional<fs::path> find_snapshot(std::string_view model_id, const std::vector<std::string>& files) {
  const auto folders = cache_folders(model_id);
  for (const auto& f : files) validate_repo_file_name(f);
  const fs::path root = hub_cache_root();
  for (const auto& folder : folders) {
    const fs::path base = root / folder;
    std::error_code ec;
    if (!fs::is_directory(base / "snapshots", ec)) continue;
    if (auto rev = read_ref(base, "main")) {
      const fs::path snap = base / "snapshots" / *rev;
      if (holds_all(snap, files)) return snap;
      hub_cache_logger()->debug("model cache: refs/main of {} names an incomplete snapshot", folder);
    }
    std::optional<fs::path> best;
    fs::file_time_type best_time{};
    fs::directory_iterator it(base / "snapshots", ec);
    // A listing error sets ec and ends the loop, but the best snapshot found so far is still
    // returned.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path snap = it->path();
      if (!is_safe_component(snap.filename().string()) || !holds_all(snap, files)) continue;
      // Kept apart from ec, which the loop condition tests: an unreadable time skips this snapshot
      // without ending the scan.
      std::error_code tec;
      const auto t = fs::last_write_time(snap, tec);
      if (tec) continue;
      // best_time means nothing until best is set, hence the first test. On equal times the
      // earlier entry stays.
      if (!best || t > best_time) {
        best = snap;
        best_time = t;
      }
    }
    if (ec) hub_cache_logger()->debug("model cache: cannot list {}: {}", (base / "snapshots").string(), ec.message());
    if (best) return best;
  }
  return std::nullopt;
}

bool is_cached(std::string_view model_id, const std::vector<std::string>& files) {
  return find_snapshot(model_id, files).has_value();
}

}  // namespace orvel::embeddings::runtime
