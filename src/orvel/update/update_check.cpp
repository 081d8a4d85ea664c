// The read-only half of `orvel update`: status, needed updates, report.
#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/time.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/http_fetch.hpp"
#include "orvel/update/update.hpp"
#include "orvel/update/update_internal.hpp"

namespace orvel::update {
namespace {

// Fetches the release host's checksum manifest, compares each installed managed package with its
// latest listed version, and reports the result as text or JSON with a matching exit code.
// run_check drives the work: _collect_status builds one Status, _updates_needed derives the
// outdated packages from it, and the change log is fetched just for a text report that has an
// update to announce. Both downloads go through fetch_text, which turns failures into UpdateError
// but lets Interrupted pass. Without a usable manifest the check ends in EXIT_ERROR, while a
// missing change log costs one note.
const orvel::base::Logger& update_check_logger() {
  static const orvel::base::Logger& log = orvel::base::get_logger("orvel.update");
  return log;
}

// Far above any manifest or change log; a server that sends more is refused.
constexpr std::uint64_t kMaxReleaseTextBytes = std::uint64_t{64} << 20;

// Each section is filled through its reference before the next key is added to doc, so no
// reference has to survive a later insertion.
std::string update_status_json(const Status& status, bool update_available) {
  orvel::base::SortedJson doc = orvel::base::SortedJson::object();
  auto& installed = doc["installed"] = orvel::base::SortedJson::object();
  for (const auto& [name, version] : status.installed) {
    // A managed package that is not installed keeps its key with the value null, so a reader still
    // sees the name.
    installed[name] = version ? orvel::base::SortedJson(*version) : orvel::base::SortedJson(nullptr);
  }
  auto& latest = doc["latest"] = orvel::base::SortedJson::object();
  for (const auto& [name, version] : status.latest) latest[name] = version;
  auto& wheels = doc["wheels"] = orvel::base::SortedJson::object();
  for (const auto& [name, digest] : status.packages) wheels[name] = digest;
  doc["checked_url"] = status.checked_url;
  doc["update_available"] = update_available;
  orvel::base::JsonStyle style;
  style.indent = 2;
  style.sort_keys = true;
  return orvel::base::dumps(doc, style);
}

}  // namespace

std::string fetch_text(const std::string& url, long timeout_seconds, const orvel::base::Clock* clock) {
  const orvel::base::Clock& time = clock ? *clock : orvel::base::system_clock();
  // The whole fetch gets the time-out too, so a server that keeps sending a
  // byte now and then cannot hold the command.
  const double deadline = time.monotonic() + static_cast<double>(timeout_seconds);
  // With a 30-second limit started at monotonic 100.0, a call at 129.9 goes on and one at 130.0
  // throws. The Error thrown here becomes an UpdateError in the handler below.
  const auto keep_going = [&] {
    orvel::platform::check_interrupt();
    if (time.monotonic() >= deadline) {
      throw orvel::base::Error("no complete answer within " + std::to_string(timeout_seconds) + " seconds");
    }
  };
  orvel::platform::FetchOptions options;
  options.user_agent = "orvel-update";
  options.connect_timeout_seconds = timeout_seconds;
  // No byte for the whole time-out ends the read.
  options.low_speed_bytes = 1;
  options.low_speed_seconds = timeout_seconds;
  // The transport's own overall limit, a little later, in case no check comes.
  options.total_timeout_seconds = timeout_seconds + 2;
  options.keep_going = keep_going;
  options.max_bytes = kMaxReleaseTextBytes;
  std::string body;
  try {
    // Runs before any request, and inside the try so that an address it rejects is reported like a
    // failed fetch.
    detail::require_release_address(url);
    keep_going();
    orvel::platform::http_get(url, [&](std::string_view chunk) { body.append(chunk); }, options);
    // A Ctrl+C or the limit that came with the last bytes still counts.
    keep_going();
  } catch (const orvel::platform::Interrupted&) {
    // Passed on unwrapped: as an UpdateError, a Ctrl+C would look to _fetch_changelog_slice like a
    // missing change log and the command would carry on.
    throw;
  } catch (const std::exception& e) {
    throw UpdateError("could not fetch " + url + ": " + e.what());
  }
  // Decoding waits for the whole body because a chunk may end in the middle of a multi-byte
  // character.
  return detail::decode_lossy(body);
}

Status _collect_status(const UpdateHooks& hooks) {
  Status status;
  for (const auto dist : _MANAGED_DISTS) status.installed.emplace_back(std::string(dist), _dist_version(dist, hooks));
  // The loop above follows _MANAGED_DISTS, so front() is the engine. Testing it here stops the
  // check before any network access.
  if (!status.installed.front().second) {
    throw UpdateError("cannot determine the installed engine version (no 'orvel' distribution metadata found)");
  }
  status.base_url = _base_url();
  status.checked_url = status.base_url + std::string(CHECKSUMS_NAME);
  status.packages = parse_checksums(fetch_text(status.checked_url, hooks.fetch_timeout_seconds, hooks.clock));
  status.latest = latest_versions(status.packages);
  // Past this point the engine has both an installed and a latest version, so the empty fallbacks
  // in run_check do not show up in its messages.
  if (!status.latest.contains(std::string(_MANAGED_DISTS[0]))) {
    throw UpdateError("release manifest at " + status.checked_url + " lists no engine wheel");
  }
  return status;
}

// A package missing on either side is skipped, so an extension that is not installed is not
// offered. Installed 1.4.0 against a listed 1.5.0 gives an entry; an equal or newer installed
// version gives none, which rules out downgrades.
UpdateList _updates_needed(const Status& status) {
  UpdateList needed;
  for (const auto dist : _MANAGED_DISTS) {
    const auto installed = status.installed_version(dist);
    const auto latest = status.latest_version(dist);
    if (!installed || !latest) continue;
    if (compare_versions(*installed, *latest) < 0) needed.emplace_back(std::string(dist), *latest);
  }
  return needed;
}

// Returns nullopt when the fetch fails and an empty string when the slice has no text; run_check
// prints a note for the first and nothing for the second.
std::optional<std::string> _fetch_changelog_slice(const Status& status, const UpdateHooks& hooks) {
  std::string text;
  try {
    text = fetch_text(status.base_url + std::string(CHANGELOG_NAME), hooks.fetch_timeout_seconds, hooks.clock);
  } catch (const UpdateError& e) {
    update_check_logger()->debug("change log not available: {}", e.what());
    return std::nullopt;
  }
  const std::string engine(_MANAGED_DISTS[0]);
  return changelog_slice(text, status.installed_version(engine).value_or(""),
                         status.latest_version(engine).value_or(""));
}

int run_check(const UpdateOptions& args, const UpdateHooks& hooks) {
  Status status;
  try {
    status = _collect_status(hooks);
  } catch (const UpdateError& e) {
    // Goes to the error stream as plain text even with --json, leaving standard output empty on
    // failure.
    detail::put_line(hooks.err, std::string("[error] update check failed: ") + e.what());
    return EXIT_ERROR;
  }
  const UpdateList needed = _updates_needed(status);
  // Returns before the change log step, so JSON mode makes a single request.
  if (args.json) {
    detail::put_line(hooks.out, update_status_json(status, !needed.empty()));
    return needed.empty() ? EXIT_OK : EXIT_UPDATE_AVAILABLE;
  }
  const std::string engine(_MANAGED_DISTS[0]);
  const std::string installed = status.installed_version(engine).value_or("");
  const std::string latest = status.latest_version(engine).value_or("");
  if (needed.empty()) {
    detail::put_line(hooks.out, "[ok] orvel " + installed + " is up to date (latest release: " + latest + ")");
    return EXIT_OK;
  }
  for (const auto& [name, target] : needed) {
    detail::put_line(hooks.out, "[note] update available: " + name + " " +
                                    status.installed_version(name).value_or("") + " -> " + target);
  }
  const auto slice = _fetch_changelog_slice(status, hooks);
  if (!slice) {
    detail::put_line(hooks.out, "[note] changelog not available from the release host.");
  } else if (!slice->empty()) {
    detail::put_line(hooks.out, "Changes between " + installed + " and " + latest + ":");
    detail::put_line(hooks.out, *slice);
  }
  detail::put_line(hooks.out, "Run \"orvel update\" to install.");
  return EXIT_UPDATE_AVAILABLE;
}

}  // namespace orvel::update
