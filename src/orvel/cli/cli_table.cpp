// The command table: commands, their options and texts, the parser built
// from it, and the help pages and usage lines.
#include <CLI/CLI.hpp>

#include <map>

#include "orvel/base/text.hpp"
#include "orvel/cli/cli.hpp"
#include "orvel/platform/console.hpp"

namespace orvel::cli {

namespace {

// How an option's text is treated: a value is kept as it is, an integer is also read as text and
// converted in parse_args, and a flag takes no text and ends as a bool.
enum class Kind { value, integer, flag };

// One option as a row of the table. Rows are filled by position, so a member put in the middle
// would shift the meaning of the ones after it: in the row of --scheduled-run, "false, true" is
// required, then hidden.
struct OptionSpec {
  std::string_view name;   // "--data-dir"
  // Links three places: the key in the Parser's maps, the name that parse_args matches to pick the
  // member of Options, and the default placeholder. A new field needs its own branch in
  // parse_args, or its value is read and goes nowhere.
  std::string_view field;  // destination
  Kind kind = Kind::value;
  std::string help;
  bool required = false;
  // Left out of the usage line and the help page, but parsed like the others.
  bool hidden = false;
  std::string_view metavar = {};      // placeholder; default: the field upper-cased
  bool choices = false;               // --from: one of _SWITCH_SOURCES
  // Members of the group must stand next to each other in the table, since command_usage closes
  // the group's parentheses at the first shown option outside it.
  bool target_group = false;          // switch: exactly one of the group
};

// One command. Its help is the short text in the program's list of commands, its description opens
// the command's own page, and the order of its options is the order they are shown in.
struct CommandSpec {
  std::string_view name;
  std::string_view help;
  std::string_view description;
  std::vector<OptionSpec> options;
};

constexpr std::string_view PROGRAM_DESCRIPTION =
    "Run Orvel, and look after your memories. Start and stop the engine, back your memories up, or take them "
    "somewhere else. A BACKUP is encrypted and only Orvel opens it; an EXPORT is readable, so another tool can. Your "
    "data is yours either way.";
constexpr std::string_view SHORT_DATA_DIR_HELP = "Where your memory lives. Default: data/orvel";

OptionSpec data_dir_short() { return {"--data-dir", "data_dir", Kind::value, std::string(SHORT_DATA_DIR_HELP)}; }
OptionSpec data_dir_shared() { return {"--data-dir", "data_dir", Kind::value, std::string(_DATA_DIR_HELP)}; }
// The tail is joined on as it is, so it must bring its own leading blank, as " Must be empty."
// does.
OptionSpec db_shared(std::string_view tail = "") {
  return {"--db", "db", Kind::value, std::string(_DB_HELP) + std::string(tail)};
}

// The single source for the parser, the usage lines and the help pages. It is built at the first
// call and lives until the program ends, so pointers from find_command stay valid. The string_view
// members must point at literals or other lasting text; an option's help is a std::string because
// some are joined together while the table is built.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {"start", "Start Orvel in the background.",
       "Start the Orvel memory engine and leave it running in the background, so nothing has to keep a terminal open. "
       "If your memory is encrypted you are asked for your passphrase here, because the background engine has no way "
       "to ask. On a first start it also sets your memory up and shows your recovery key, once.",
       {data_dir_short(),
        {"--port", "port", Kind::integer,
         "Port to listen on, always on your own machine only. Default: chosen for you."}}},
      {"stop", "Stop Orvel.",
       "Ask the running engine to stop and wait until it has. It closes your memory properly on the way out. "
       "Stopping something that is not running is not an error.",
       {data_dir_short()}},
      {"status", "Say whether Orvel is running, and what it holds.",
       "Report whether the engine is running, where to reach it and how many memories it holds. The answer comes "
       "from asking the engine itself, not from a file it left behind. Exit code 0 means running, 1 means not.",
       {data_dir_short()}},
      {"change-passphrase", "Change the passphrase that opens your memory.",
       "Change the passphrase that opens Orvel's memory and get a new recovery key to go with it. Use it when you "
       "believe someone learned your passphrase. It replaces the lock around your data key and leaves every record "
       "as it was, so it takes about a second whatever the size of your memory; both of your old secrets stop "
       "working. Stop Orvel first. Backups you already made keep opening with your OLD secrets, so take a fresh one "
       "afterwards.",
       {data_dir_short()}},
      {"rotate-key", "Re-encrypt your memory under a new data key.",
       "Rotate the data key: every memory is decrypted and written back under a brand-new key, and a new recovery "
       "key is issued. Use it when you believe a COPY of your memory file got out. Changing the passphrase leaves "
       "every record as it was, so such a copy keeps opening with the old recovery key. After this, everything you "
       "store from now on is under a key that copy never had. Your passphrase stays the same. It rewrites "
       "everything, so it takes minutes on a large memory, and it is all-or-nothing: interrupted, your memory stays "
       "on its old key. Stop Orvel first. Backups you already made keep opening with your OLD secrets, so take a "
       "fresh one afterwards.",
       {data_dir_short()}},
      {"backup", "Make an encrypted backup of your memories.",
       "Write an encrypted, compressed backup of a memory store to one file. It is protected by the same two secrets "
       "as the store itself: your passphrase, or your recovery key, and either one opens it on any machine. Taking a "
       "backup never changes the store.",
       {data_dir_shared(),
        db_shared(),
        {"--out", "out", Kind::value, "Path to write the backup file."},
        {"--status", "status", Kind::flag,
         "Do not take a backup: say when the last good one was made, how many are kept, and whether backups have "
         "quietly stopped."},
        {"--backup-dir", "backup_dir", Kind::value,
         "Where automatic backups are kept. Default: a 'backups' folder next to your memory."},
        {"--scheduled-run", "scheduled_run", Kind::flag, "", false, true},
        {"--keep", "keep", Kind::integer, "", false, true},
        {"--label", "label", Kind::value, "", false, true},
        {"--json", "json", Kind::flag, "", false, true}}},
      {"restore", "Restore a backup into a new store.",
       "Restore a backup file into a fresh (empty) store. Open it with your passphrase (ORVEL_STORAGE_PASSWORD) or "
       "your recovery key (ORVEL_RECOVERY_KEY); either works, on any machine. The whole file is checked before a "
       "single record is written, so a damaged backup leaves the target untouched.",
       {data_dir_shared(), db_shared(" Must be empty."),
        {"--in", "in_path", Kind::value, "Path to the backup file.", true, false, "IN_PATH"}}},
      {"verify", "Check that a backup is sound and say what is in it.",
       "Open a backup, read it end to end, and report what it holds. A pass means the contents were decrypted and "
       "re-checksummed, not that the file is merely the right size. This is the supported answer to 'is my backup "
       "any good'.",
       {{"--in", "in_path", Kind::value, "Path to the backup file.", true, false, "IN_PATH"},
        {"--deep", "deep", Kind::flag,
         "Also check referential closure: every edge must point at a node or a deletion record the file holds. This "
         "is the check that catches a copy mixed from two moments (S1583, parity 8b); it parses the whole body."}}},
      {"export", "Export your memories to an open file another tool can read.",
       "Export a whole memory store to an open JSONL file, for taking your memories somewhere else. The file is "
       "READABLE by anyone who has it, which is the point of it. The store is read through a strictly read-only "
       "connection, so exporting never changes it. It is one compressed file; expand it and any tool can read it. To "
       "protect your memories rather than move them, use 'backup'.",
       {data_dir_shared(), db_shared(),
        {"--out", "out", Kind::value, "Path to write the export file (compressed; .gz is added if absent).", true}}},
      {"import", "Restore an export file into a fresh, empty store.",
       "Restore an export file into a FRESH (empty) store, preserving every record exactly. The file is fully "
       "integrity-checked before anything is written, so a corrupt file leaves the target untouched. If storage "
       "encryption is configured in the environment, the restored store is encrypted and a recovery key is printed, "
       "so save it.",
       {data_dir_shared(), db_shared(" Must be empty."),
        {"--in", "in_path", Kind::value, "Path to the export file.", true, false, "IN_PATH"}}},
      {"switch", "Bring memories in from another memory system.",
       "Read a memory store written by another system and bring its memories in here, through the same public verbs "
       "any client uses. Revisions come with them: where the source recorded that one memory replaced another, that "
       "link is rebuilt rather than flattened, so what you used to believe survives the move. Memories the source "
       "marks DELETED are NOT brought across, and a memory an earlier switch brought in from one of them stays as "
       "it is; --include-deleted brings them in retracted instead, and retracts such a memory. Unlike 'import', "
       "this MERGES into a store that already has memories in it, which is the point: you do not have to leave "
       "before you can arrive.",
       {{"--from", "source_system", Kind::value, "Which system the store was written by.", true, false, {}, true},
        {"--path", "path", Kind::value,
         "Path to the source store (a file or a directory; see --help for each system).", true},
        {"--data-dir", "data_dir", Kind::value,
         "Write straight into the store under this directory (no host running). " + std::string(_DATA_DIR_HELP),
         false, false, {}, false, true},
        {"--db", "db", Kind::value, "Write straight into this store on disk (no host running).", false, false, {},
         false, true},
        {"--wire", "wire", Kind::flag,
         "Write through a RUNNING engine over its public wire, merging into the memories already there.",
         false, false, {}, false, true},
        {"--dry-run", "dry_run", Kind::flag, "Read the source and report what WOULD move. Writes nothing."},
        {"--include-deleted", "include_deleted", Kind::flag,
         "Also bring across memories the source marks deleted, stored retracted (kept as history, never current). "
         "Off by default: a deletion is an instruction, not a gap."},
        {"--max-records", "max_records", Kind::integer,
         "Cap one run (default 10000). A run that binds the cap says so and is INCOMPLETE."},
        {"--discovery-dir", "discovery_dir", Kind::value,
         "Where the running engine's discovery file lives (--wire only).", false, false, "DIR"}}},
      {"update", "Check for a newer release and install it, with checksum verification.",
       "Check the release host for a newer engine and install it. The check fetches the published checksum manifest "
       "and changelog, compares versions, and shows what changed. The full update offers to back your memory up "
       "first, downloads the new release packages, verifies each one against the published SHA-256 checksums BEFORE "
       "anything is installed, and installs only what passed. Network access happens only while this command runs; "
       "there is no background check and no auto-update. Exit codes: 0 up to date (or update installed), 10 update "
       "available (--check), 1 error.",
       {{"--check", "check", Kind::flag, "Only check and report; never download or install anything."},
        {"--json", "json", Kind::flag,
         "Print one machine-readable JSON object instead of text (implies --check). For agents polling for updates."},
        {"--data-dir", "data_dir", Kind::value,
         "Where the memory to back up before updating lives. " + std::string(_DATA_DIR_HELP)},
        {"--db", "db", Kind::value, "Path to the store to back up before updating (used with --backup-out)."},
        {"--backup-out", "backup_out", Kind::value,
         "Write the pre-update backup to this path (skips the backup prompt; requires --db)."},
        {"--no-backup", "no_backup", Kind::flag, "Skip the pre-update backup entirely (not recommended)."}}},
  };
  return table;
}

// Matches the whole name exactly and gives null for anything else, which parse_args takes as a
// sign to show the program's own usage or help.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : command_table())
    if (c.name == name) return &c;
  return nullptr;
}

// An explicit placeholder wins, then the list of choices, then the field in upper case: data_dir
// becomes DATA_DIR.
std::string metavar_of(const OptionSpec& o) {
  if (!o.metavar.empty()) return std::string(o.metavar);
  if (o.choices) {
    std::string list;
    for (const auto s : _SWITCH_SOURCES) list += (list.empty() ? "" : ",") + std::string(s);
    return "{" + list + "}";
  }
  return base::ascii_upper(o.field);
}

// A flag stands alone, as "--wire"; the other kinds add their placeholder, as "--port PORT".
std::string option_text(const OptionSpec& o) {
  return o.kind == Kind::flag ? std::string(o.name) : std::string(o.name) + " " + metavar_of(o);
}

std::string command_list() {
  std::string list = "{";
  for (const auto& c : command_table()) {
    // The opening brace already counts as one character, so the comma comes only from the second
    // name on.
    if (list.size() > 1) list += ',';
    list += c.name;
  }
  list += '}';
  return list;
}

std::string program_usage() {
  std::string usage = "usage: orvel [-h] ";
  usage += command_list();
  usage += " ...\n";
  return usage;
}

// Walks the options in table order and gathers a run of group members, which goes out as one
// parenthesised choice. For switch this gives "(--data-dir DATA_DIR | --db DB | --wire)" after
// --path and before "[--dry-run]".
std::string command_usage(const CommandSpec& c) {
  std::string line = "usage: orvel " + std::string(c.name) + " [-h]";
  std::string group;
  for (const auto& o : c.options) {
    if (o.hidden) continue;
    if (o.target_group) {
      group += (group.empty() ? "" : " | ") + option_text(o);
      continue;
    }
    // The first option after the group writes the group out before itself, which keeps the table's
    // order; clearing it stops it from being written again.
    if (!group.empty()) {
      line += " (" + group + ")";
      group.clear();
    }
    // Required options stand bare and the others in brackets, so verify reads "--in IN_PATH
    // [--deep]".
    line += o.required ? " " + option_text(o) : " [" + option_text(o) + "]";
  }
  // A group that ends the table has no later option to write it out.
  if (!group.empty()) line += " (" + group + ")";
  return line + "\n";
}

// Words of `text` in lines of at most `width` characters, each line after
// `indent` blanks.
std::string wrap(std::string_view text, std::size_t width, std::size_t indent) {
  std::string out;
  std::string line;
  for (const auto& word : base::py_split(text)) {
    // The 1 is the blank between words. At a width of 54, a line of 50 takes a word of 3 (54 in
    // all) but not one of 4 (55). A word longer than the width is never split: an empty line takes
    // it whole.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += std::string(indent, ' ') + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  // The last line is rarely full, so it is written here; a text without words gives an empty
  // string and not a blank line.
  if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
  return out;
}

// Sets the option or command name two blanks in and its help at column 24, with help lines ending
// by column 78 (54 characters of text). The help must not be empty when the name is short, since
// the cut below would then start past the end of the wrapped text and throw; the table's empty
// help texts belong to hidden options, which command_help skips.
std::string option_lines(const std::string& left, std::string_view help) {
  constexpr std::size_t COLUMN = 24;
  std::string out = "  " + left;
  // A name that reaches the help column gets a line of its own, as no blank would be left between
  // the two. "--backup-dir BACKUP_DIR" is 23 characters, and 25 with its indent, so its help
  // starts on the next line; "--data-dir DATA_DIR" comes to 21 and shares its line.
  if (left.size() + 2 >= COLUMN) {
    out += "\n" + wrap(help, 78 - COLUMN, COLUMN);
  } else {
    const std::string wrapped = wrap(help, 78 - COLUMN, COLUMN);
    // The wrapped text starts with 24 blanks, and the part already taken up by the name is cut
    // off. For "-h, --help" that is 12, and the 12 left carry the help to its column.
    out += wrapped.substr(left.size() + 2);
  }
  return out;
}

// The page is built from the table and not by CLI11, which keeps its layout in our hands; so -h,
// which the table does not hold, is added by itself.
std::string command_help(const CommandSpec& c) {
  std::string text = command_usage(c) + "\n" + wrap(c.description, 78, 0) + "\noptions:\n";
  text += option_lines("-h, --help", "show this help message and exit");
  for (const auto& o : c.options)
    if (!o.hidden) text += option_lines(option_text(o), o.help);
  return text;
}

// The parser: one CLI11 app per parse, every value read as text.
struct Parser {
  CLI::App app{std::string(PROGRAM_DESCRIPTION), "orvel"};
  std::map<std::string, CLI::App*> commands;
  // CLI11 keeps references to these texts and to the flags below and writes through them during
  // the parse. Elements of a std::map stay where they are as others are added; a container that
  // moves its elements would break those references.
  std::map<std::string, std::map<std::string, std::string>> values;  // command -> field -> text
  std::map<std::string, std::map<std::string, bool>> flags;
  // Tells an option that was given from one that was not: the text alone is empty both for a
  // missing option and for one given an empty value.
  std::map<std::string, std::map<std::string, CLI::Option*>> given;

  Parser() {
    // Exactly one command must be given, and parse_args relies on it when it takes the first
    // parsed subcommand.
    app.require_subcommand(1);
    app.set_help_flag("-h,--help");
    for (const auto& c : command_table()) {
      CLI::App* sub = app.add_subcommand(std::string(c.name), std::string(c.help));
      sub->set_help_flag("-h,--help");
      // Made at the first group member, so a command without such options has no group and no rule
      // about one.
      CLI::Option_group* group = nullptr;
      for (const auto& o : c.options) {
        CLI::App* owner = sub;
        if (o.target_group) {
          if (group == nullptr) group = sub->add_option_group("target");
          owner = group;
        }
        const std::string field(o.field);
        CLI::Option* opt = nullptr;
        if (o.kind == Kind::flag) {
          opt = owner->add_flag(std::string(o.name), flags[std::string(c.name)][field], o.help);
        } else {
          // Integers are bound as text too, so that parse_args converts them and words the error
          // itself.
          opt = owner->add_option(std::string(o.name), values[std::string(c.name)][field], o.help);
          opt->type_name(metavar_of(o));
          // A repeated option is no error: with "--db a --db b" the last one, b, counts.
          opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
          if (o.required) opt->required();
          if (o.choices) {
            std::vector<std::string> choices(std::begin(_SWITCH_SOURCES), std::end(_SWITCH_SOURCES));
            opt->check(CLI::IsMember(choices));
          }
        }
        // In CLI11 an empty group name hides an option from its help while it is still parsed.
        if (o.hidden) opt->group("");
        given[std::string(c.name)][field] = opt;
      }
      // Exactly one target: none or two of --data-dir, --db and --wire fail in the parse. The rule
      // sits on the group and not on the command, where it would count options such as --from as
      // well.
      if (group != nullptr) group->require_option(1);
    }
  }
};

// The usage text ends with its own newline, so the error starts on a new line. The 2 is handed
// back for the caller to use as the exit code.
int print_usage_error(const std::string& usage, std::string_view message) {
  platform::complain(usage + "orvel: error: " + std::string(message));
  return 2;
}

}  // namespace

std::string program_help() {
  std::string text = program_usage() + "\n" + wrap(PROGRAM_DESCRIPTION, 78, 0) + "\ncommands:\n";
  // The longest command name, change-passphrase, takes 19 columns with its indent, so each
  // command's help starts beside its name.
  for (const auto& c : command_table()) text += option_lines(std::string(c.name), c.help);
  text += "\noptions:\n" + option_lines("-h, --help", "show this help message and exit");
  return text;
}

// For errors found after the parse, such as _run_switch meeting a source it has no reader for; it
// shows the program's usage and not the command's.
int usage_error(std::string_view message) { return print_usage_error(program_usage(), message); }

// Ends in one of two ways: with an exit code set, when help was shown or the arguments were
// refused, or with the options set. CLI11 checks the command line first; then the command's table
// row is walked to copy what was given into Options.
ParseOutcome parse_args(const std::vector<std::string>& args) {
  ParseOutcome outcome;
  // Looked up before the parse, because a parse that throws does not reach the lookup of the
  // chosen command below. When the first argument is no command, as in "orvel -h", this is null
  // and the program's own page is shown.
  const CommandSpec* level = (!args.empty()) ? find_command(args.front()) : nullptr;
  Parser parser;
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 reads them reversed
    parser.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp is itself a kind of ParseError in CLI11, so it has to be caught first; the other
    // way round, asking for help would print an error and end with 2.
    const std::string text = level ? command_help(*level) : program_help();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    outcome.exit_code = 0;
    return outcome;
  } catch (const CLI::ParseError& exc) {
    outcome.exit_code = print_usage_error(level ? command_usage(*level) : program_usage(), exc.what());
    return outcome;
  }

  CLI::App* chosen = parser.app.get_subcommands().front();
  const std::string name = chosen->get_name();
  // Not null, as the parser's subcommands are made from the same table.
  const CommandSpec& spec = *find_command(name);
  Options options;
  options.command = name;
  // Defaults that belong to one command are set before the loop, so a given --port or --label
  // replaces them.
  if (name == "start") options.port = 0;
  if (name == "backup") options.label = "scheduled";
  auto& values = parser.values[name];
  auto& flags = parser.flags[name];
  for (const auto& o : spec.options) {
    const std::string field(o.field);
    if (o.kind == Kind::flag) {
      // A flag that was not given is false here, so flags need no test for having been given.
      const bool set = flags[field];
      if (field == "status") options.status = set;
      else if (field == "scheduled_run") options.scheduled_run = set;
      else if (field == "json") options.json = set;
      else if (field == "deep") options.deep = set;
      else if (field == "wire") options.wire = set;
      else if (field == "dry_run") options.dry_run = set;
      else if (field == "include_deleted") options.include_deleted = set;
      else if (field == "check") options.check = set;
      else if (field == "no_backup") options.no_backup = set;
      continue;
    }
    // An option left out keeps the default in Options. One given an empty text counts as given and
    // is stored as an empty string.
    if (parser.given[name][field]->count() == 0) continue;
    const std::string& text = values[field];
    if (o.kind == Kind::integer) {
      // The text must be a whole number by try_py_int's rules; "--port abc" prints the command's
      // usage with an error and ends with 2. No range is checked here: a negative --max-records
      // passes, and the dry run of switch gives it a meaning of its own.
      const auto number = base::try_py_int(text);
      if (!number) {
        outcome.exit_code = print_usage_error(command_usage(spec), "argument " + std::string(o.name) +
                                                                       ": invalid int value: " + base::py_repr(text));
        return outcome;
      }
      if (field == "port") options.port = *number;
      else if (field == "keep") options.keep = *number;
      else if (field == "max_records") options.max_records = *number;
      continue;
    }
    if (field == "data_dir") options.data_dir = text;
    else if (field == "db") options.db = text;
    else if (field == "out") options.out = text;
    else if (field == "backup_dir") options.backup_dir = text;
    else if (field == "label") options.label = text;
    else if (field == "in_path") options.in_path = text;
    else if (field == "source_system") options.source_system = text;
    else if (field == "path") options.path = text;
    else if (field == "discovery_dir") options.discovery_dir = text;
    else if (field == "backup_out") options.backup_out = text;
  }
  // Set only once every value has been converted, so a refused number leaves the outcome with an
  // exit code and no options.
  outcome.options = std::move(options);
  return outcome;
}

}  // namespace orvel::cli
