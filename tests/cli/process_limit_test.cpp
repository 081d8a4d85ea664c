// The commands run as an ordinary user under a limit on the user's processes
// (threads), as `prlimit --nproc` sets it, from the tightest a program can
// start under up: each ends with its own error text and exit status or
// succeeds; never a signal, and never with a work file left behind; and the
// backup succeeds wherever the other commands do. The daemon serves, or ends
// before it listens with its own text.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/backup_fixture.hpp"
#include "cli/cli_fixture.hpp"
#include "embeddings/tiny_model.hpp"
#include "support/process_limit.hpp"
#include "support/temp_dir.hpp"

#if defined(ORVEL_CLI_PROGRAM) && defined(ORVEL_SERVER_PROGRAM) && defined(ORVEL_EMBED_WORKER_PROGRAM)

namespace orvel::cli::testing {
namespace limited_runs {

using orvel::testing::LimitedProgram;
using orvel::testing::LimitedRun;
using orvel::testing::LimitedUser;

constexpr const char* kPassphrase = "correct horse battery";
// The tasks a run may have, its first thread included, beside what its user
// runs already.
const unsigned kLimits[] = {2, 3, 5, 8, 16};

// What the runs read, made once: a plaintext store and an encrypted one, an
// export, a backup and another system's export, and the tiny model the
// switch embeds with, all the test user's.
struct Inputs {
  fs::path root;      // the user's, everything below it too
  fs::path in;        // what the runs read
  fs::path plain_db;  // a plaintext store
  fs::path keyed_db;  // an encrypted store (made by the program as the user, so that its machine binding is theirs)
  fs::path exported;  // the export of the plaintext store
  fs::path backup;    // a backup of the encrypted store
  fs::path foreign;   // a supermemory export
  platform::Environment env;  // the runs' whole environment, without the passphrase
};

using Args = std::vector<std::string>;

// One command of the table; its arguments for a run that writes into `out`
// (a folder of its own, empty and the user's). A row of another program
// names it; one that serves until it is stopped (the daemon) says when, from
// its standard error so far, and is then sent SIGTERM.
struct Row {
  std::string name;
  bool passphrase = false;  // ORVEL_STORAGE_PASSWORD set
  std::function<Args(const Inputs&, const fs::path& out)> args;
  std::string program = ORVEL_CLI_PROGRAM;
  platform::Environment env;  // beside the runs' own
  std::function<bool(const std::string& err)> stop_when;
  // What its failure says on standard error.
  std::string failure = "[error] ";
  // After a failure: what it leaves in its folder is what it was given
  // (none: the folder stays empty).
  std::function<bool(const fs::path& out)> left_as_given;
};

// A row of the command line.
Row command(std::string name, bool passphrase, std::function<Args(const Inputs&, const fs::path& out)> args,
            platform::Environment env = {}) {
  Row row;
  row.name = std::move(name);
  row.passphrase = passphrase;
  row.args = std::move(args);
  row.env = std::move(env);
  return row;
}

// The store's passphrase from a key command, which the unlock runs as a
// process of its own.
platform::Environment key_command() {
  return {{"ORVEL_STORAGE_KEY_SOURCE", "command"},
          {"ORVEL_STORAGE_KEY_COMMAND", std::string("printf '%s' '") + kPassphrase + "'"}};
}

// The daemon on a copy of the plaintext store, stopped once it serves: it
// serves, or ends before it listens with its own text, leaving the store it
// was given and no discovery record.
Row daemon() {
  Row row;
  row.name = "orvel-server";
  row.program = ORVEL_SERVER_PROGRAM;
  row.args = [](const Inputs& in, const fs::path& out) {
    const fs::path db = out / "data" / "db" / "orvel_memory.db";
    fs::create_directories(db.parent_path());
    fs::copy_file(in.plain_db, db);
    return Args{"--data-dir", (out / "data").string(), "--embedding-provider", "mock", "--allow-plaintext",
                "--port", "0"};
  };
  row.stop_when = [](const std::string& err) { return err.find("OrvelRpcServer listening on") != std::string::npos; };
  row.failure = "[orvel.server] ";
  row.left_as_given = [](const fs::path& out) {
    return !fs::exists(out / "data" / "runtime" / ".orvel_daemon.json") &&
           fs::exists(out / "data" / "db" / "orvel_memory.db");
  };
  return row;
}

std::vector<Row> rows() {
  return {
      command("export", false, [](const Inputs& in, const fs::path& out) {
        return Args{"export", "--db", in.plain_db.string(), "--out", (out / "x.jsonl.gz").string()};
      }),
      command("export of an encrypted store", true, [](const Inputs& in, const fs::path& out) {
        return Args{"export", "--db", in.keyed_db.string(), "--out", (out / "x.jsonl.gz").string()};
      }),
      command(
          "export of an encrypted store by its key command", false,
          [](const Inputs& in, const fs::path& out) {
            return Args{"export", "--db", in.keyed_db.string(), "--out", (out / "x.jsonl.gz").string()};
          },
          key_command()),
      command("backup", true, [](const Inputs& in, const fs::path& out) {
        return Args{"backup", "--db", in.plain_db.string(), "--out", (out / "b.orvelbak").string()};
      }),
      command("backup of an encrypted store", true, [](const Inputs& in, const fs::path& out) {
        return Args{"backup", "--db", in.keyed_db.string(), "--out", (out / "b.orvelbak").string()};
      }),
      command(
          "backup of an encrypted store by its key command", true,
          [](const Inputs& in, const fs::path& out) {
            return Args{"backup", "--db", in.keyed_db.string(), "--out", (out / "b.orvelbak").string()};
          },
          key_command()),
      command("verify", true, [](const Inputs& in, const fs::path&) {
        return Args{"verify", "--in", in.backup.string()};
      }),
      command("import", false, [](const Inputs& in, const fs::path& out) {
        return Args{"import", "--db", (out / "store.db").string(), "--in", in.exported.string()};
      }),
      command("restore", true, [](const Inputs& in, const fs::path& out) {
        return Args{"restore", "--in", in.backup.string(), "--db", (out / "store.db").string()};
      }),
      command("switch into an encrypted store", true, [](const Inputs& in, const fs::path& out) {
        return Args{"switch", "--from", "supermemory", "--path", in.foreign.string(), "--db",
                    (out / "store.db").string()};
      }),
      daemon(),
  };
}

class UnderAProcessLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    const auto user = orvel::testing::limited_user(why);
    if (!user) GTEST_SKIP() << why;
    if (const auto refusal = orvel::testing::sanitizer_refusal()) GTEST_SKIP() << *refusal;
    user_ = *user;
    in_.root = dir_.path();
    in_.in = in_.root / "in";
    for (const char* folder : {"in", "home", "tmp", "runs", "models"}) fs::create_directories(in_.root / folder);
    embeddings_testing::write_cached_model(in_.root / "models", "sentence-transformers/all-MiniLM-L6-v2",
                                           embeddings_testing::sentence_model_files(16));
    in_.env = {{"PATH", "/usr/bin:/bin"},
               {"HOME", (in_.root / "home").string()},
               {"TMPDIR", (in_.root / "tmp").string()},
               {"HUGGINGFACE_HUB_CACHE", (in_.root / "models").string()},
               {"HF_HUB_OFFLINE", "1"},
               {"ORVEL_RERANK", "off"}};

    in_.plain_db = in_.in / "plain" / "store.db";
    fs::create_directories(in_.plain_db.parent_path());
    backup::testing::chain_store(in_.plain_db, 40);
    in_.exported = in_.in / "plain.jsonl.gz";
    {
      SecretFreeEnv secrets;
      const auto exported = run_cli({"export", "--db", in_.plain_db.string(), "--out", in_.exported.string()});
      ASSERT_EQ(exported.code, 0) << exported.err;
    }
    std::string foreign;
    for (int i = 0; i < 30; ++i)
      foreign += base::Json{{"id", "e" + std::to_string(i)}, {"memory", "memory number " + std::to_string(i)}}.dump() +
                 "\n";
    in_.foreign = dir_.write("in/supermemory.jsonl", foreign);
    orvel::testing::give_to(user_, in_.root);

    in_.keyed_db = in_.in / "keyed" / "store.db";
    const Row keyed = command("set-up", true, {});
    const auto made =
        run(keyed, {"import", "--db", in_.keyed_db.string(), "--in", in_.exported.string()}, std::nullopt);
    ASSERT_EQ(made.status, 0) << made.describe();
    ASSERT_TRUE(cli::_store_is_encrypted(in_.keyed_db));
    in_.backup = in_.in / "keyed.orvelbak";
    const auto backed_up =
        run(keyed, {"backup", "--db", in_.keyed_db.string(), "--out", in_.backup.string()}, std::nullopt);
    ASSERT_EQ(backed_up.status, 0) << backed_up.describe();
  }

  LimitedRun run(const Row& row, const Args& args, std::optional<unsigned> tasks) {
    LimitedProgram p;
    p.program = row.program;
    p.args = args;
    p.env = in_.env;
    if (row.passphrase) p.env["ORVEL_STORAGE_PASSWORD"] = kPassphrase;
    for (const auto& [name, value] : row.env) p.env[name] = value;
    p.cwd = in_.root / "home";
    p.stop_when = row.stop_when;
    return orvel::testing::run_limited(user_, p, tasks);
  }

  orvel::testing::TempDir dir_;
  LimitedUser user_;
  Inputs in_;
};

// What a command's run wrote into its folder.
std::set<std::string> written(const fs::path& out) {
  const auto entries = orvel::testing::entries_below(out);
  return {entries.begin(), entries.end()};
}

// A run of a row, what it wrote into its folder, and what was beside what
// it read before and after it.
struct RowRun {
  fs::path out;  // the run's folder
  LimitedRun run;
  std::set<std::string> written;
  std::set<std::string> inputs_before;
  std::set<std::string> inputs_after;
};

TEST_F(UnderAProcessLimit, EachCommandEndsWithItsOwnErrorOrSucceedsAndTheBackupWhereTheOthersDo) {
  int n = 0;
  const auto run_row = [&](const Row& row, std::optional<unsigned> tasks) {
    const fs::path out = in_.root / "runs" / std::to_string(n++);
    fs::create_directories(out);
    // What the row puts there to begin with is the user's too.
    const Args args = row.args(in_, out);
    orvel::testing::give_to(user_, out);
    RowRun r;
    r.out = out;
    r.inputs_before = written(in_.in);
    r.run = run(row, args, tasks);
    r.written = written(out);
    r.inputs_after = written(in_.in);
    return r;
  };

  // What each command leaves when nothing holds it back.
  std::map<std::string, std::set<std::string>> leaves;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const RowRun r = run_row(row, std::nullopt);
    ASSERT_EQ(r.run.status, 0) << r.run.describe();
    leaves[row.name] = r.written;
  }

  for (const unsigned limit : kLimits) {
    std::map<std::string, bool> succeeded;
    std::map<std::string, std::string> errs;
    for (const Row& row : rows()) {
      SCOPED_TRACE(row.name + " with " + std::to_string(limit) + " tasks");
      const RowRun r = run_row(row, limit);
      ASSERT_FALSE(r.run.timed_out) << r.run.describe();
      succeeded[row.name] = r.run.status == 0;
      errs[row.name] = r.run.err;
      if (r.run.status == 0) {
        EXPECT_EQ(r.written, leaves[row.name]);
      } else {
        // Its own error, never a signal or an abort.
        EXPECT_EQ(r.run.status, 1) << r.run.describe();
        EXPECT_NE(r.run.err.find(row.failure), std::string::npos) << r.run.describe();
        if (row.left_as_given) {
          EXPECT_TRUE(row.left_as_given(r.out)) << r.run.describe();
        } else {
          EXPECT_EQ(r.written, std::set<std::string>{}) << r.run.describe();
        }
      }
      EXPECT_EQ(r.inputs_after, r.inputs_before) << r.run.describe();
    }
    SCOPED_TRACE(std::to_string(limit) + " tasks");
    EXPECT_TRUE(!succeeded["export"] || succeeded["backup"]);
    EXPECT_TRUE(!succeeded["export of an encrypted store"] || succeeded["backup of an encrypted store"]);
    EXPECT_TRUE(!succeeded["export of an encrypted store by its key command"] ||
                succeeded["backup of an encrypted store by its key command"]);
    // The backup's unlock starts its key command where the export's does: no
    // thread of the backup has taken its room.
    const auto retried = [&](const std::string& name) {
      return errs[name].find("key_command attempt") != std::string::npos;
    };
    EXPECT_TRUE(retried("export of an encrypted store by its key command") ||
                !retried("backup of an encrypted store by its key command"))
        << errs["backup of an encrypted store by its key command"];
    const bool others = std::all_of(succeeded.begin(), succeeded.end(), [](const auto& kv) {
      return kv.first.starts_with("backup") || kv.second;
    });
    for (const auto& [name, ok] : succeeded) {
      if (name.starts_with("backup")) {
        EXPECT_TRUE(!others || ok) << name;
      }
    }
  }
}

}  // namespace limited_runs
}  // namespace orvel::cli::testing

#endif
