// The daemon's entry: options, start order, the wait and the stop order.
#include "orvel/server/daemon.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>
#include <spdlog/spdlog.h>

#include "orvel/base/env.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/embeddings/offline_switch.hpp"
#include "orvel/embeddings/runtime/hub_cache.hpp"
#include "orvel/embeddings/runtime/model_source.hpp"
#include "orvel/embeddings/worker_provider.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/signals.hpp"
#include "orvel/platform/socket.hpp"
#include "orvel/platform/terminal.hpp"
#include "orvel/security/crypto/availability.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/rpc_server.hpp"
#include "orvel/server/setup.hpp"
#include "orvel/storage/backend.hpp"
#include "orvel/storage/plaintext_gate.hpp"
#include "orvel/storage/store_files.hpp"
#include "orvel/storage/store_kind.hpp"
#include "orvel/storage/store_lock.hpp"

namespace orvel::server {

namespace fs = std::filesystem;

namespace {

const base::Logger& daemon_logger() {
  static const base::Logger& logger = base::get_logger("orvel.server.daemon");
  return logger;
}

constexpr std::string_view DAEMON_USAGE =
    "usage: orvel.server [-h] [--data-dir DATA_DIR] [--host HOST] [--port PORT]\n"
    "                    [--embedding-provider EMBEDDING_PROVIDER] [--no-auth]\n"
    "                    [--allow-plaintext] [--log-level LOG_LEVEL]\n";

struct DaemonOptions {
  std::string data_dir = std::string(DEFAULT_DATA_DIR);
  std::string host = std::string(DEFAULT_HOST);
  int port = 0;
  std::string embedding_provider = std::string(DEFAULT_EMBEDDING_PROVIDER);
  bool no_auth = false;
  bool allow_plaintext = false;
  std::string log_level = "INFO";
};

void print_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int option_error(std::string_view message) {
  print_err(std::string(DAEMON_USAGE) + std::string(DAEMON_PROG) + ": error: " + std::string(message) + "\n");
  return 2;
}

// The options, or the exit status when parsing ends the run (help: 0,
// a refused argument: 2).
std::optional<int> parse_daemon_options(const std::vector<std::string>& args, DaemonOptions& options) {
  CLI::App app{"", std::string(DAEMON_PROG)};
  std::string port_text = "0";
  app.add_option("--data-dir", options.data_dir,
                 "Engine data directory (holds db/ and runtime/). Default: data/orvel");
  app.add_option("--host", options.host, "Bind host (default: loopback)");
  app.add_option("--port", port_text, "Bind port (0 = OS-assigned)")->type_name("INT");
  app.add_option("--embedding-provider", options.embedding_provider, "'sentence-transformers' (default) or 'mock'");
  app.add_flag("--no-auth", options.no_auth, "Disable the bearer-token check (loopback-only convenience).");
  app.add_flag("--allow-plaintext", options.allow_plaintext,
               "Explicitly run WITHOUT storage encryption (ORB-5: encryption is on by default; this is the loud "
               "opt-out, equivalent to ORVEL_ALLOW_PLAINTEXT=1).");
  app.add_option("--log-level", options.log_level);
  // As the usual parsers do: a repeated option takes its last value (the run
  // script passes --data-dir, a user may pass it again).
  for (CLI::Option* option : app.get_options())
    if (option->get_name() != "--help") option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 reads them reversed
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    print_out(app.help());
    return 0;
  } catch (const CLI::ParseError& exc) {
    return option_error(exc.what());
  }
  try {
    const std::int64_t port = base::py_int(port_text);
    if (port < 0 || port > 65535) return option_error("argument --port: must be 0-65535, not " + port_text);
    options.port = static_cast<int>(port);
  } catch (const base::ValueError&) {
    return option_error("argument --port: invalid int value: " + base::py_repr(port_text));
  }
  // No TLS: the server speaks in the clear and must not be reachable from
  // another machine, with or without its token.
  if (!platform::is_loopback_host(options.host))
    return option_error("argument --host: " + base::py_repr(options.host) +
                        " is not a loopback address (the daemon binds an IPv4 address in 127.0.0.0/8 or a name "
                        "resolving only to such addresses); the server speaks plain TCP without TLS and serves this "
                        "machine only");
  return std::nullopt;
}

spdlog::level::level_enum daemon_log_level(const std::string& name) {
  const std::string up = base::ascii_upper(name);
  if (up == "FATAL") return spdlog::level::critical;
  if (up == "NOTSET") return spdlog::level::trace;
  try {
    return base::parse_log_level(up);
  } catch (const base::ValueError&) {
    return spdlog::level::info;
  }
}

// The stop signals that come while the daemon starts. The start looks for
// one at the points where it can unwind cleanly: once it holds the store's
// lock, once the store is open (and a new recovery key shown), and once the
// engine is built, before it listens.
class StartStops {
 public:
  explicit StartStops(platform::StopSignals& signals) : signals_(signals) {}

  // The name of the stop signal that came ("SIGTERM"), or nothing. A Ctrl+C
  // that the passphrase prompt took, and a stop signal that ended a key
  // command or probe of the opening, reach the process's interrupt flag
  // instead of the signals.
  const std::optional<std::string>& pending() {
    if (!signal_) {
      if (const int signum = signals_.wait(std::chrono::milliseconds(0)))
        signal_ = platform::stop_signal_name(signum);
      else if (platform::interrupt_requested())
        signal_ = platform::stop_signal_name(platform::interrupt_signal());
    }
    return signal_;
  }

 private:
  platform::StopSignals& signals_;
  std::optional<std::string> signal_;
};

// While the store is opened, a stop signal also cuts short what the opening
// waits for (a key command, a hardware probe, the passphrase prompt), so that
// a stop is not held up for minutes; the opening then fails and the start
// ends as stopped. Nothing after the opening is cut short.
class StopsEndWaits {
 public:
  explicit StopsEndWaits(platform::StopSignals& signals) : signals_(signals) { signals_.interrupt_waits(true); }
  ~StopsEndWaits() { signals_.interrupt_waits(false); }
  StopsEndWaits(const StopsEndWaits&) = delete;
  StopsEndWaits& operator=(const StopsEndWaits&) = delete;

 private:
  platform::StopSignals& signals_;
};

// Once the daemon serves, a stop (a signal or a `shutdown` request) raises
// the process's interrupt flag before the stop order begins, so that every
// wait on something outside the process ends at once: a request or the
// embedding pass waiting on an embedding worker that does not answer fails
// as stopped, and no new worker is started. The steps of the stop order wait
// on nothing outside the process (the scheduler's thread, the connections,
// the store's close), so the flag cuts none of them short. It goes down
// again when the stop is over, unless it was up before: a host that runs
// the daemon in its own process goes on with the flag as it was.
class StopPending {
 public:
  explicit StopPending(int signum) : raised_here_(!platform::interrupt_requested()) {
    platform::raise_interrupt_flag(signum);
  }
  ~StopPending() {
    if (raised_here_) platform::clear_interrupt_flag();
  }
  StopPending(const StopPending&) = delete;
  StopPending& operator=(const StopPending&) = delete;

 private:
  bool raised_here_;
};

// The prompt's way out when a stop came while it asked: the opening ends
// before it writes anything, instead of going on without a passphrase.
class StoppedAtPrompt : public base::Error {
 public:
  StoppedAtPrompt() : base::Error("stopped at the passphrase prompt") {}
};

int stopped_while_starting(const std::string& signal, std::string_view when) {
  daemon_logger()->info("[orvel.server] stopped while starting: {} came {}", signal, when);
  return 0;
}

// The store as the opening returned it, closed again without an engine: the
// backend closed, then the data key wiped.
void close_boot(StorageBoot& boot) {
  try {
    if (boot.backend) boot.backend->close();
  } catch (const std::exception& exc) {
    daemon_logger()->warn("the store did not close cleanly: {}", exc.what());
  }
  if (boot.encryption_manager) boot.encryption_manager->lock();
}

// The store opened, with a new recovery key shown even when the opening
// failed after writing the envelope that the key unwraps.
StorageBoot open_store_showing_key(const std::string& db_path, const StoreOpenOptions& options) {
  try {
    return open_server_storage(db_path, options);
  } catch (const RecoveryKeyPending& pending) {
    print_recovery_banner(pending.recovery_key_display, pending.rebound);
    std::rethrow_if_nested(pending);
    throw;
  }
}

std::unique_ptr<BackupSchedule> start_schedule(const ScheduleFactory& schedules, const std::string& db_path,
                                               const std::string& data_dir) {
  std::unique_ptr<BackupSchedule> schedule;
  if (!schedules) return schedule;
  try {
    schedule = schedules(db_path, data_dir);
    if (schedule) schedule->start();
  } catch (const std::exception& exc) {
    daemon_logger()->error(
        "[BACKUP] scheduled backups could NOT be started, so nothing will back this store up on its own: {}",
        exc.what());
  }
  return schedule;
}

int run_daemon(const DaemonOptions& options, const ScheduleFactory& schedules) {
  // The post-quantum library is looked for, and the crypto availability
  // flags fixed, once, before any thread runs.
  security::crypto::crypto_availability();
  platform::ignore_sigpipe();

  const std::string data_dir = options.data_dir;
  const std::string db_path = (fs::path(data_dir) / "db" / "orvel_memory.db").string();
  const std::string discovery_dir = (fs::path(data_dir) / "runtime").string();

  if (options.allow_plaintext) base::set_process_env(storage::ENV_ALLOW_PLAINTEXT, "1");

  _apply_offline_decision(options.embedding_provider);
  if (auto problem = _embedding_provider_problem(options.embedding_provider)) {
    print_err(*problem + "\n");
    return 4;
  }

  // SIGINT and SIGTERM stop the daemon from here on, before it holds the
  // store (the steps before hold and write nothing, and a model download of
  // the provider check is better ended at once): a stop that comes while it
  // starts ends the start at its next safe point, with what it opened closed
  // again in order and a new recovery key shown first.
  platform::StopSignals signals;
  StartStops stops(signals);
  // Declared before everything the stop order ends, so that once raised it
  // outlives them all: the engine's worker ends under it too, also when a
  // step of the stop order fails.
  std::optional<StopPending> stop_pending;

  // One daemon per store: the store's lock is taken before the store is
  // unlocked and handed to the engine with the boot; it goes as the engine
  // closes. A daemon that `orvel start` spawned has held it since its start:
  // the start hands over the lock it held for its foreground work on the
  // inherited descriptor platform::PASSED_FD, and it is taken over here.
  // Otherwise the store's folder is made here for the lock file; one that
  // cannot be made now (a command taking away the folder it made) is made
  // again by the take, which refuses when it keeps vanishing.
  //
  // A store whose file, or one of its SQLite files, has another name is not
  // served (through that name SQLite would keep a second log and a second
  // lock, and a second writer would write the store at once): refused before
  // the lock is taken, and again right before the store is opened.
  const auto refuse_linked = [](const storage::StoreFileLinked& exc) {
    print_err("[orvel.server] REFUSING TO START: " + std::string(exc.what()) + ".\n");
    return 3;
  };
  try {
    storage::refuse_linked_store(db_path);
  } catch (const storage::StoreFileLinked& exc) {
    return refuse_linked(exc);
  }
  std::shared_ptr<storage::StoreLock> store_lock;
  try {
    if (auto handed = storage::StoreLock::take_over(db_path, platform::PASSED_FD, storage::DAEMON_LOCK_PROGRAM)) {
      store_lock = std::make_shared<storage::StoreLock>(std::move(*handed));
    } else {
      std::error_code folder_error;
      fs::create_directories(fs::path(db_path).parent_path(), folder_error);
      if (folder_error)
        daemon_logger()->debug("the store's folder was not made here: {}", folder_error.message());
      store_lock =
          std::make_shared<storage::StoreLock>(storage::StoreLock::acquire(db_path, storage::DAEMON_LOCK_PROGRAM));
    }
  } catch (const storage::StoreInUse& exc) {
    print_err("[orvel.server] REFUSING TO START: " + std::string(exc.what()) +
              "; one daemon serves a store at a time.\n");
    return 3;
  }
  if (const auto& stop = stops.pending()) return stopped_while_starting(*stop, "before it opened the store");

  StoreOpenOptions open_options;
  open_options.prompt = [&stops](bool is_first_boot) {
    auto answer = tty_passphrase_prompt(is_first_boot);
    if (stops.pending()) throw StoppedAtPrompt();
    return answer;
  };
  open_options.key_display_ready = platform::stdout_is_terminal;
  // A new recovery key is shown before the envelope that it opens is stored.
  open_options.show_recovery_key = [](const std::string& recovery_key, bool rebound) {
    print_recovery_banner(recovery_key, rebound);
  };
  open_options.store_lock = store_lock;
  std::optional<StorageBoot> boot;
  try {
    try {
      const StopsEndWaits stops_end_waits(signals);
      // A store this provider's model would be refused on is refused before
      // its opening runs a one-time pass on it, as the engine's check of the
      // pin would refuse it once the store is open.
      if (const auto refusal =
              storage::embedding_model_refusal(db_path, provider_model_name(options.embedding_provider)))
        throw base::ValueError(*refusal);
      boot = open_store_showing_key(db_path, open_options);
    } catch (const std::exception& exc) {
      // A stop that came meanwhile is what ended the opening, or ends the
      // start now that it failed; a new recovery key was shown already.
      if (const auto& stop = stops.pending())
        return stopped_while_starting(*stop, "while it opened the store, which was not opened: " +
                                                 std::string(exc.what()));
      throw;
    }
  } catch (const PassphraseMismatch& exc) {
    print_err(std::string(exc.what()) + "\n");
    return 2;
  } catch (const storage::StoreFileLinked& exc) {
    return refuse_linked(exc);
  } catch (const storage::NotAStore& exc) {
    print_err("[orvel.server] REFUSING TO START: " + std::string(exc.what()) + ".\n");
    return 3;
  } catch (const storage::StoreUnreadable& exc) {
    print_err("[orvel.server] REFUSING TO START: " + std::string(exc.what()) + ".\n");
    return 3;
  } catch (const storage::SealOwedRefused& exc) {
    print_err("[orvel.server] REFUSING TO START: " + std::string(exc.what()) + ".\n");
    return 3;
  } catch (const storage::PlaintextRefused& exc) {
    print_err(std::string(exc.what()) + "\n");
    return 3;
  } catch (const security::crypto::StorageEncryptionError& exc) {
    print_err(std::string(exc.what()) + "\n");
    return 3;
  }
  if (boot->recovery_key_display && !boot->recovery_key_display->empty())
    print_recovery_banner(*boot->recovery_key_display, boot->rebound);
  if (const auto& stop = stops.pending()) {
    close_boot(*boot);
    return stopped_while_starting(*stop, "once it had opened the store, which is closed again");
  }

  auto engine = std::make_unique<OrvelEngine>(db_path, options.embedding_provider, std::move(boot));
  engine->initialize();
  if (const auto& stop = stops.pending()) {
    engine->close();
    return stopped_while_starting(*stop, "before it listened; the engine is closed again");
  }
  auto server = std::make_unique<OrvelRpcServer>(*engine, options.host, options.port, discovery_dir, !options.no_auth);

  // The runtime folder holds the token: owner-only, also when an earlier
  // version or another tool made it with wider access.
  platform::ensure_private_dir(discovery_dir, true);
  server->start();
  if (options.no_auth)
    daemon_logger()->warn(
        "[orvel.server] --no-auth: the bearer-token check is OFF; every local account on this machine can read "
        "and change this store through {}:{}",
        options.host, server->port());
  print_out("[orvel.server] listening on " + options.host + ":" + std::to_string(server->port()) +
            " (discovery=" + server->discovery_path().string() + ", auth=" + (options.no_auth ? "False" : "True") +
            ")\n");
  auto schedule = start_schedule(schedules, db_path, data_dir);
  // Memories stored without a vector (an import's) are embedded while it serves.
  engine->start_embedding_backfill();
  // A rebuild of the store's files a failed reclaim left owed is made now
  // that it serves, so a large store does not hold up the start.
  engine->start_owed_reclaim();

  std::exception_ptr wait_error;
  // A `shutdown` request stops the server without a signal: it counts as a
  // request to end.
  int stop_signal = SIGTERM;
  try {
    while (!server->stopped())
      if (const int signum = signals.wait(std::chrono::milliseconds(1000)); signum != 0) {
        stop_signal = signum;
        server->stop();
      }
  } catch (...) {
    wait_error = std::current_exception();
  }
  stop_pending.emplace(stop_signal);
  engine->stop_embedding_backfill();
  if (schedule) schedule->stop();
  server->stop();
  server->join();
  engine->close();
  // The worker of the engine's provider ends with the engine, still under
  // the stop: one that does not answer is not waited for.
  server.reset();
  engine.reset();
  if (wait_error) std::rethrow_exception(wait_error);
  return 0;
}

}  // namespace

std::optional<std::string> _embedding_provider_problem(const std::string& provider) {
  if (!provider_runs_worker(provider)) return std::nullopt;
  const std::string model(embeddings::SentenceTransformersProvider::DEFAULT_MODEL);
  std::string how;
  std::string reason;
  if (!embeddings::locate_embed_worker()) {
    const auto self = platform::current_executable();
    how = "Build it:  cmake --build <build folder> --target orvel-embed-worker (it runs from beside orvel-server)";
    reason = std::string(embeddings::EMBED_WORKER_PROGRAM) + " was not found beside " +
             (self ? self->string() : std::string("this program"));
  } else {
    try {
      embeddings::runtime::resolve_model(model, embeddings::runtime::sentence_model_files(),
                                         embeddings::runtime::LoadOptions{});
      return std::nullopt;
    } catch (const std::exception& exc) {
      how = "Cache it:  start once with network access (HF_HUB_OFFLINE unset), which fetches " + model +
            " into the model cache, or copy the model into the cache yourself";
      reason = "the model " + model + " is not in the model cache and could not be fetched: " + exc.what();
    }
  }
  // Another name runs the same worker: say so, since it may be a misspelling.
  const std::string named_too =
      provider == DEFAULT_EMBEDDING_PROVIDER
          ? std::string()
          : " (which " + base::py_repr(provider) + " names too: every name but 'mock' and 'mock_embedding' does)";
  return "[orvel.server] REFUSING TO START: the default embedding provider 'sentence-transformers'" + named_too +
         " is not installed, so this engine could accept your memories and then fail to store any of them.\n  " +
         how + "\n  (" + reason +
         ")\n  Or run without it for a smoke test, with NO real retrieval quality:  orvel-server "
         "--embedding-provider mock";
}

void _apply_offline_decision(const std::string& provider) {
  std::vector<std::string> models{std::string(embeddings::RERANK_MODEL_ID)};
  if (provider_runs_worker(provider))
    models.emplace_back(embeddings::SentenceTransformersProvider::DEFAULT_MODEL);
  try {
    embeddings::apply_offline_decision(models);
  } catch (const std::exception& exc) {
    daemon_logger()->debug("offline decision skipped: {}", exc.what());
  }
}

int daemon_main(const std::vector<std::string>& args, const ScheduleFactory& schedules) {
  DaemonOptions options;
  if (auto status = parse_daemon_options(args, options)) return *status;
  base::configure_logging(base::LogFormat::Daemon, daemon_log_level(options.log_level));
  try {
    return run_daemon(options, schedules);
  } catch (const std::exception& exc) {
    std::string text = "[orvel.server] FATAL: " + std::string(exc.what());
    // The causes of an error that carries others (a failure after a new key).
    try {
      std::rethrow_if_nested(exc);
    } catch (const std::exception& cause) {
      text += "\n  caused by: " + std::string(cause.what());
    } catch (...) {
    }
    print_err(text + "\n");
    return 1;
  }
}

int daemon_main(int argc, char** argv, const ScheduleFactory& schedules) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return daemon_main(args, schedules);
}

}  // namespace orvel::server
