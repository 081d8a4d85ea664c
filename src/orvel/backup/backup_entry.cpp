// The one-shot backup entry: one hot, verified backup of a store into a
// backup folder in this process, or the folder's stall verdict alone.
#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "orvel/backup/backup_schedule.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/transfer/export_file.hpp"

namespace orvel::backup {

namespace {

constexpr std::string_view ENTRY_USAGE =
    "usage: orvel.backup_schedule [-h] --db DB --dest DEST [--keep KEEP] [--label LABEL] [--json] [--status-only]";

std::string entry_help() {
  return std::string(ENTRY_USAGE) +
         "\n\nTake one hot, verified backup of an Orvel memory store.\n\noptions:\n"
         "  -h, --help     show this help message and exit\n"
         "  --db DB        Path to the live store.\n"
         "  --dest DEST    Destination directory.\n"
         "  --keep KEEP\n"
         "  --label LABEL\n"
         "  --json         Print the run record as JSON on the last line of stdout.\n"
         "  --status-only  Do not back up; print the stall verdict and exit.\n";
}

int entry_usage_error(const std::string& message) {
  std::fprintf(stderr, "%s\norvel.backup_schedule: error: %s\n", std::string(ENTRY_USAGE).c_str(), message.c_str());
  return 2;
}

// Sorted keys and ASCII escapes keep the line's form stable for a reader of stdout. The flush
// pushes the line out before the function returns.
void print_json_line(const Json& value) {
  base::JsonStyle style;
  style.sort_keys = true;
  style.ensure_ascii = true;
  const std::string line = base::dumps(value, style) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Returns the process exit code: 0 for help, a good backup or a store that is not stalled, 1 for a
// failed run or any other verdict, 2 for bad arguments. `args` starts after the entry's switch and
// module name.
int main(const std::vector<std::string>& args) {
  std::optional<std::string> db, dest, keep_text;
  std::string label = "manual";
  bool json = false, status_only = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Moves `i` onto the value it takes, so the loop does not read that value as an option. The
    // next argument is taken whatever it looks like: `--label --json` sets the label to "--json".
    const auto value_of = [&](std::optional<std::string>& slot) -> bool {
      if (i + 1 >= args.size()) return false;
      slot = args[++i];
      return true;
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(entry_help().c_str(), stdout);
      return 0;
    }
    if (arg == "--json") {
      json = true;
    } else if (arg == "--status-only") {
      status_only = true;
    } else if (arg == "--db" || arg == "--dest" || arg == "--keep" || arg == "--label") {
      // A repeated option overwrites the earlier one, so the last value wins.
      std::optional<std::string> value;
      if (!value_of(value)) return entry_usage_error("argument " + arg + ": expected one argument");
      if (arg == "--db") db = value;
      if (arg == "--dest") dest = value;
      if (arg == "--keep") keep_text = value;
      if (arg == "--label") label = *value;
    } else {
      return entry_usage_error("unrecognized arguments: " + arg);
    }
  }
  // Both names go into one message: with neither given it ends in "--db, --dest".
  std::string missing;
  if (!db) missing += "--db";
  if (!dest) missing += std::string(missing.empty() ? "" : ", ") + "--dest";
  if (!missing.empty()) return entry_usage_error("the following arguments are required: " + missing);
  // Parsed only once the required options are present, so a missing `--db` is reported ahead of a
  // bad `--keep`. Zero and negative numbers pass here; `prune` raises them to 1.
  long long keep = DEFAULT_KEEP;
  if (keep_text) {
    const auto parsed = base::try_py_int(*keep_text);
    if (!parsed) return entry_usage_error("argument --keep: invalid int value: " + base::py_repr(*keep_text));
    keep = *parsed;
  }
  base::configure_logging(base::LogFormat::Plain, spdlog::level::info);
  try {
    if (status_only) {
      const Json verdict = backup_status(*dest, *db);
      print_json_line(verdict);
      // An unreadable ledger gives a null `stalled`, which is not equal to false, so an unknown
      // state exits 1 like a stall.
      return verdict.contains("stalled") && verdict["stalled"] == false ? 0 : 1;
    }
    RunOptions options;
    options.keep = keep;
    options.label = label;
    // The run first tries to take over a lock on a descriptor passed to this process, and acquires
    // the folder's lock itself if that yields none.
    options.take_over_run_lock = true;
    try {
      options.engine_version = transfer::_engine_version();
    } catch (const std::exception&) {
      // A failed version lookup does not stop the backup.
      options.engine_version.clear();
    }
    // Failures inside the run come back as a record with `ok` false, which `--json` still prints.
    // Exceptions thrown outside its own handler, such as when the folder cannot be created, reach
    // the catch below and print no record.
    const Json record = run_backup_inline(*db, *dest, options);
    if (json) print_json_line(record);
    return record.value("ok", false) ? 0 : 1;
  } catch (const std::exception& exc) {
    std::fprintf(stderr, "%s\n", error_text(exc).c_str());
    return 1;
  }
}

// An empty result means the entry was not selected, which includes the switch given without a
// module name; otherwise the value is the exit code.
std::optional<int> run_entry_if_selected(int argc, char** argv) {
  if (argc < 3 || std::string_view(argv[1]) != RUN_ENTRY_SWITCH) return std::nullopt;
  if (std::string_view(argv[2]) != ENTRY_MODULE) {
    std::fprintf(stderr, "%s: unknown entry %s\n", argv[0], argv[2]);
    return 2;
  }
  std::vector<std::string> rest;
  for (int i = 3; i < argc; ++i) rest.emplace_back(argv[i]);
  return main(rest);
}

}  // namespace orvel::backup
