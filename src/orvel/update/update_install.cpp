// The writing half of `orvel update`: download, verify, install, and the
// command entry.
#include <algorithm>
#include <chrono>

#include "orvel/base/text.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/http_fetch.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/update/update.hpp"
#include "orvel/update/update_internal.hpp"

namespace fs = std::filesystem;

namespace orvel::update {
namespace {

// The last lines of what a failed installer said, for its error message.
std::string installer_output_tail(const std::string& out, const std::string& err) {
  // Standard error wins whenever it holds a single byte; standard output is read only if it is
  // empty. Decoding replaces bad bytes, so whatever the program printed can go into an error
  // message.
  const std::string text = detail::decode_lossy(!err.empty() ? err : out);
  const auto lines = orvel::base::py_splitlines(orvel::base::py_strip(text));
  const std::size_t first = lines.size() > 8 ? lines.size() - 8 : 0;
  std::string tail;
  for (std::size_t i = first; i < lines.size(); ++i) tail += (i > first ? " | " : "") + lines[i];
  return tail;
}

// A manifest file name becomes a local file name: one plain component only.
bool is_plain_file_name(std::string_view name) {
  // The name is later joined to the download folder, so a separator could lead out of it. The test
  // for ".." looks for the pair anywhere, so a name such as "a..b.whl" is refused as well.
  return !name.empty() && name != "." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

// Percent-encodes everything but unreserved characters and "+".
std::string url_component(std::string_view name) {
  std::string out;
  for (const unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '+') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits pick the first digit and the low four the second: a space, 0x20,
      // becomes "%20". The loop variable is unsigned because a signed byte above 0x7F would give a
      // negative index; a two-byte UTF-8 character yields two escapes.
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 0xF];
    }
  }
  return out;
}

// The built-in download: for each pinned spec, the manifest's file that fits
// this build, fetched from the release address.
void download_from_release(const std::vector<std::string>& specs, const fs::path& dest, const Status& status,
                           const UpdateHooks& hooks) {
  // One package per spec, though a release may list one per platform.
  std::vector<std::string> names;
  for (const auto& spec : specs) {
    // A spec is split at the first "==": "orvel==1.4.0" gives "orvel" and "1.4.0". Without it the
    // whole spec is the name and the version is empty. pick_package_file throws unless exactly one
    // file fits, so a spec that matches nothing ends the step before any download.
    const auto at = spec.find("==");
    const std::string dist = spec.substr(0, at);
    const std::string version = at == std::string::npos ? std::string() : spec.substr(at + 2);
    names.push_back(pick_package_file(status.packages, dist, version, hooks.build));
  }
  // Every name is checked before the first file is written.
  for (const auto& name : names) {
    if (!is_plain_file_name(name)) {
      throw UpdateError("the release manifest names an unsafe file: " + orvel::base::py_repr(name));
    }
  }
  // The packages together get the time an installer's download step gets.
  const auto limit = hooks.installer_timeout;
  // One deadline covers all the files, so a slow first package leaves less time for the second.
  // The steady clock keeps a change of the system time from moving it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string limit_text = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  orvel::platform::FetchOptions options;
  options.user_agent = "orvel-update";
  options.connect_timeout_seconds = hooks.fetch_timeout_seconds;
  options.low_speed_bytes = 1;
  options.low_speed_seconds = hooks.fetch_timeout_seconds;
  options.max_bytes = hooks.max_package_bytes;
  for (const auto& name : names) {
    const std::string url = status.base_url + url_component(name);
    // Checked as the transfer goes (about once a second, and per piece).
    auto keep_going = [&] {
      platform::check_interrupt();
      if (std::chrono::steady_clock::now() >= deadline) {
        throw UpdateError("could not fetch " + url + ": the download of the release packages took longer than " +
                          limit_text + " seconds");
      }
    };
    // Run before each transfer too: time used up by the previous file, or a Ctrl+C since, stops
    // the loop before a new request starts.
    keep_going();
    options.keep_going = keep_going;
    // The transport's own limit, a little later, in case no check comes.
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    // The ceiling and the extra 2 put this limit behind the deadline: 12.3 seconds left become 13,
    // then 15. The extra also keeps the value above zero when the deadline falls just after the
    // check above.
    options.total_timeout_seconds = static_cast<long>(left.count()) + 2;
    try {
      detail::require_release_address(url);
      orvel::platform::write_file_atomic(dest / name, [&](const orvel::platform::ChunkWriter& write) {
        orvel::platform::http_get(
            url,
            [&](std::string_view chunk) {
              keep_going();
              write(chunk);
            },
            options);
      });
    } catch (const platform::Interrupted&) {
      // Both types are passed on unchanged ahead of the general handler. Wrapped there, an
      // interrupt would reach run_update as an UpdateError and be turned into an exit code instead
      // of being thrown on, and the time limit message would get a second "could not fetch"
      // prefix.
      throw;
    } catch (const UpdateError&) {
      throw;
    } catch (const std::exception& e) {
      throw UpdateError("could not fetch " + url + ": " + e.what());
    }
  }
}

// Every *.whl file of the download folder, in path order.
std::vector<fs::path> downloaded_package_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw UpdateError("cannot list the download folder " + dir.string() + ": " + ec.message());
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // Anything else in the folder is skipped, so it is neither verified nor installed. The match
    // is case-sensitive, and the length test keeps size() - 4 from wrapping on short names.
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".whl") == 0) out.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting makes the installer's arguments and the
  // first verification error the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

std::string update_join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

}  // namespace

// Runs one installer step and turns a timeout, a program that could not be run and a nonzero exit
// into an UpdateError that names the step, the type run_update prints. An interrupt is not caught
// here.
void _run_installer(const Command& cmd, std::string_view step, const UpdateHooks& hooks) {
  const std::string program = cmd.empty() ? std::string() : cmd.front();
  orvel::platform::ProgramRun run;
  try {
    run = orvel::platform::run_system_program(cmd, hooks.installer_timeout);
  } catch (const orvel::platform::ProcessTimeout&) {
    throw UpdateError("installer " + program + " " + std::string(step) + " timed out after " +
                      std::to_string(hooks.installer_timeout.count() / 1000) + " seconds");
  } catch (const orvel::platform::ProcessError& e) {
    throw UpdateError("could not run installer " + program + " for " + std::string(step) + ": " + e.what());
  }
  if (run.exit_code != 0) {
    throw UpdateError("installer " + program + " " + std::string(step) + " failed (exit " +
                      orvel::platform::exit_code_text(run.exit_code) + "): " + installer_output_tail(run.out, run.err));
  }
}

void _download_packages(const std::vector<std::string>& specs, const fs::path& dest, const Status& status,
                        const Command& installer_cmd, const Command& installer_args, const UpdateHooks& hooks) {
  // An empty installer command selects the built-in download, which takes no installer_args.
  // Otherwise the program is called with the command, "download", the specs, --no-deps, --dest,
  // the folder, and installer_args last.
  if (installer_cmd.empty()) {
    download_from_release(specs, dest, status, hooks);
    return;
  }
  Command cmd = installer_cmd;
  cmd.push_back("download");
  cmd.insert(cmd.end(), specs.begin(), specs.end());
  for (const char* arg : {"--no-deps", "--dest"}) cmd.push_back(arg);
  cmd.push_back(dest.string());
  cmd.insert(cmd.end(), installer_args.begin(), installer_args.end());
  _run_installer(cmd, "download", hooks);
}

void _install_packages(const std::vector<fs::path>& paths, const Command& installer_cmd,
                       const Command& installer_args, const UpdateHooks& hooks) {
  if (installer_cmd.empty()) {
    // An unset hook becomes an UpdateError here, which run_update reports as a failed install.
    if (!hooks.install_prefix) throw UpdateError("no installation prefix is known");
    unpack_packages(paths, hooks.install_prefix(), hooks.max_expanded_bytes);
    return;
  }
  // Exactly the verified files: nothing is resolved or fetched at install time.
  Command cmd = installer_cmd;
  for (const char* arg : {"install", "--no-deps"}) cmd.push_back(arg);
  for (const auto& path : paths) cmd.push_back(path.string());
  cmd.insert(cmd.end(), installer_args.begin(), installer_args.end());
  _run_installer(cmd, "install", hooks);
}

// Works through check, backup, download, verification and install in that order; the install
// starts only when every downloaded wheel has matched the manifest. A failure that arrives as an
// UpdateError is printed and returns EXIT_ERROR, while an interrupt is thrown on, so the caller
// can tell the two apart.
int run_update(const UpdateOptions& args, const UpdateHooks& hooks, const Command& installer_cmd,
               const Command& installer_args) {
  Status status;
  try {
    status = _collect_status(hooks);
  } catch (const UpdateError& e) {
    detail::put_line(hooks.err, std::string("[error] update check failed: ") + e.what());
    return EXIT_ERROR;
  }
  const std::string engine(_MANAGED_DISTS[0]);
  const std::string installed = status.installed_version(engine).value_or("");
  const std::string latest = status.latest_version(engine).value_or("");
  const UpdateList needed = _updates_needed(status);
  if (needed.empty()) {
    detail::put_line(hooks.out, "[ok] orvel " + installed + " is up to date (latest release: " + latest + ")");
    return EXIT_OK;
  }
  for (const auto& [name, target] : needed) {
    detail::put_line(hooks.out, "[note] update available: " + name + " " +
                                    status.installed_version(name).value_or("") + " -> " + target);
  }
  try {
    if (const auto code = _backup_gate(args, hooks)) return *code;
    // A Ctrl+C the backup writer no longer looked for still stops the update.
    platform::check_interrupt();
  } catch (const platform::Interrupted&) {
    detail::put_line(hooks.err, "[error] nothing was installed.");
    throw;
  }

  fs::path dir;
  try {
    dir = hooks.make_download_dir();
  } catch (const std::exception& e) {
    detail::put_line(hooks.err, std::string("[error] cannot create the download folder: ") + e.what());
    detail::put_line(hooks.err, "[error] nothing was installed.");
    return EXIT_ERROR;
  }
  std::vector<std::string> specs;
  for (const auto& [name, target] : needed) specs.push_back(name + "==" + target);
  std::vector<fs::path> files;
  try {
    detail::put_line(hooks.out, "[note] downloading: " + update_join(specs, ", "));
    _download_packages(specs, dir, status, installer_cmd, installer_args, hooks);
    // The folder is listed rather than derived from the specs, since an installer program picks
    // its own file names.
    files = downloaded_package_files(dir);
    // An installer may exit with 0 and leave no wheel behind. The check is needed because
    // verify_packages accepts an empty list without complaint.
    if (files.empty()) throw UpdateError("the download step produced no package files");
    verify_packages(files, status.packages);
    platform::check_interrupt();
  } catch (const UpdateError& e) {
    detail::put_line(hooks.err, std::string("[error] ") + e.what());
    detail::put_line(hooks.err, "[error] nothing was installed.");
    return EXIT_ERROR;
  } catch (const platform::Interrupted&) {
    detail::put_line(hooks.err, "[error] nothing was installed.");
    throw;
  }
  detail::put_line(hooks.out, "[ok] verified " + std::to_string(files.size()) + " wheel(s) against the release manifest");
  try {
    // The last point at which a Ctrl+C leaves everything as it was.
    platform::check_interrupt();
    _install_packages(files, installer_cmd, installer_args, hooks);
  } catch (const UpdateError& e) {
    detail::put_line(hooks.err, std::string("[error] install failed: ") + e.what());
    return EXIT_ERROR;
  } catch (const platform::Interrupted&) {
    // The built-in unpacker stops only before its first move; an installer
    // program stopped while it ran may have installed part of the release.
    detail::put_line(hooks.err, installer_cmd.empty()
                                    ? "[error] nothing was installed."
                                    : "[error] install failed: interrupted while the installer ran; it may have "
                                      "installed part of the release, so run the update again");
    throw;
  }
  // The release is in place: a Ctrl+C now only cuts the change log short,
  // and the closing lines still say what was installed.
  bool interrupted = false;
  try {
    if (const auto slice = _fetch_changelog_slice(status, hooks); slice && !slice->empty()) {
      detail::put_line(hooks.out, "Changes between " + installed + " and " + latest + ":");
      detail::put_line(hooks.out, *slice);
    }
  } catch (const platform::Interrupted&) {
    interrupted = true;
  }
  detail::put_line(hooks.out,
                   "[note] store migrations run automatically at the engine's next start; your export is the "
                   "safety net.");
  std::vector<std::string> entries;
  for (const auto& [name, target] : needed) entries.push_back(name + " -> " + target);
  detail::put_line(hooks.out, "[ok] updated: " + update_join(entries, ", "));
  // Thrown only now, after the closing lines, so the caller still learns of the Ctrl+C and does
  // not get EXIT_OK.
  if (interrupted) throw platform::Interrupted();
  return EXIT_OK;
}

int run_from_args(const UpdateOptions& args, const UpdateHooks& hooks) {
  // Asking for json without check also ends in run_check, so run_update is reached only when both
  // are off.
  if (args.check || args.json) return run_check(args, hooks);
  return run_update(args, hooks);
}

int run_from_args(const UpdateOptions& args) { return run_from_args(args, default_hooks()); }

}  // namespace orvel::update
