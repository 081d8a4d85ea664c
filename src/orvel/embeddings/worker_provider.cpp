#include "orvel/embeddings/worker_provider.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>

#include "orvel/base/env.hpp"
#include "orvel/base/format.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/embeddings/offline_switch.hpp"
#include "orvel/embeddings/worker_protocol.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/signals.hpp"

namespace orvel::embeddings {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const base::Logger& sublog() {
  static const base::Logger& log = base::get_logger("orvel.embeddings.providers.subprocess");
  return log;
}

constexpr std::string_view RSS_SOURCE_PROCESS = "process_rss";
constexpr std::string_view RSS_SOURCE_UNMEASURED = "unmeasured";
constexpr long long RSS_UNMEASURED_RELOG_EVERY = 500;
constexpr int GUARD_TREE_REFRESH_EVERY = 100;
constexpr double GIB = 1073741824.0;
constexpr std::size_t STDERR_TAIL_LINES = 8;
// A header is a few dozen bytes; anything near this is a worker out of step.
constexpr std::size_t MAX_HEADER_BYTES = 1 << 20;
// How long a worker whose output has ended is given to exit, so that how it
// ended can be read (and the next start finds it ended).
constexpr std::chrono::milliseconds OUTPUT_ENDED_EXIT_WAIT{2000};

// An exchange that broke in a way a fresh worker can recover from.
class BrokenExchange : public EmbeddingSubprocessError {
 public:
  using EmbeddingSubprocessError::EmbeddingSubprocessError;
};

// Variables the worker and its model runtime read; their in-process overlay
// values (settings made after threads started) reach the worker too.
constexpr std::string_view kOverlayForwarded[] = {
    "HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE", "HF_HOME",     "HUGGINGFACE_HUB_CACHE", "HF_ENDPOINT",
    "HOME",           "USERPROFILE",          "TMPDIR",      "HTTPS_PROXY",           "https_proxy",
    "HTTP_PROXY",     "http_proxy",           "NO_PROXY",    "no_proxy",              "ALL_PROXY",
    "all_proxy",      "SSL_CERT_FILE",        "SSL_CERT_DIR", "CURL_CA_BUNDLE",
};

long long int_setting(std::string_view name, std::string_view default_text) {
  const auto v = base::get_env(name);
  return base::py_int(v ? std::string_view(*v) : default_text);
}

std::string int128_text(__int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  unsigned __int128 u = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string digits;
  while (u > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (negative) digits.push_back('-');
  return std::string(digits.rbegin(), digits.rend());
}

double seconds_of(std::chrono::milliseconds ms) { return static_cast<double>(ms.count()) / 1000.0; }

// The last lines of the worker's error log, decoded with replacement; empty
// when the log cannot be read.
std::string stderr_tail(const fs::path& path) {
  std::string raw;
  try {
    raw = platform::read_file(path);
  } catch (const std::exception& e) {
    sublog()->debug("cannot read the embedding worker's error log {}: {}", path.string(), e.what());
    return {};
  }
  const auto lines = base::py_splitlines(base::to_utf8(base::to_u32(raw)));
  const std::size_t from = lines.size() > STDERR_TAIL_LINES ? lines.size() - STDERR_TAIL_LINES : 0;
  std::string tail;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) tail += "\n";
    tail += lines[i];
  }
  return tail;
}

}  // namespace

// --- free functions -----------------------------------------------------------------

std::optional<fs::path> locate_embed_worker(const std::optional<fs::path>& configured) {
  if (configured) {
    if (platform::is_executable_file(*configured)) return *configured;
    return std::nullopt;
  }
  const auto self = platform::current_executable();
  if (!self) return std::nullopt;
  fs::path candidate = self->parent_path() / std::string(EMBED_WORKER_PROGRAM);
  if (platform::is_executable_file(candidate)) return candidate;
  return std::nullopt;
}

std::string resolve_embed_device() {
  const auto raw = base::get_env(EMBED_DEVICE_ENV);
  const std::string cleaned = base::py_lower(base::py_strip(raw.value_or("")));
  if (cleaned.empty()) return "cpu";
  if (cleaned == "cpu" || cleaned == "cuda" || cleaned.starts_with("cuda:")) return cleaned;
  sublog()->warn("{}", base::pct("%s=%s is not a recognised device (cpu / cuda / cuda:N); using cpu",
                                 std::string(EMBED_DEVICE_ENV), base::py_repr(cleaned)));
  return "cpu";
}

std::map<std::string, std::string> worker_environment(std::map<std::string, std::string> host,
                                                      const std::vector<std::string>& model_names) {
  host = platform::without_storage_secrets(std::move(host));
  for (std::string_view name : kOverlayForwarded) {
    if (auto entry = base::get_env_overlay(name)) {
      if (*entry) {
        host[std::string(name)] = **entry;
      } else {
        host.erase(std::string(name));
      }
    }
  }
  for (const auto& [name, value] : offline_env_if_cached(model_names, &host)) host[name] = value;
  return host;
}

// --- provider state ---------------------------------------------------------------------

struct SentenceTransformersProvider::Impl {
  std::string model_name;
  std::string device;
  bool normalize = true;
  WorkerProviderOptions options;

  // Raised by stop(); every wait on a worker ends on it. Declared before
  // the worker, which refers to it.
  platform::StopEvent stopped;

  // Worker and everything the exchanges touch: only under proc_mutex.
  mutable std::mutex proc_mutex;
  std::optional<platform::ChildProcess> proc;
  std::optional<fs::path> stderr_path;
  // The private folder made for the current worker's error log when no
  // folder was given (never a predictable name in the shared temporary
  // directory); it goes, log and all, once that worker has ended.
  std::optional<fs::path> own_log_dir;
  std::int64_t rss_ceiling_bytes = 0;
  int rss_check_every = 1;
  int requests_since_check = 0;
  int recycle_count = 0;
  std::optional<std::string> rss_last_source;
  long long rss_unmeasured_checks = 0;
  std::vector<int> guard_tree;
  int guard_tree_checks = 0;
  bool rss_first_check_logged = false;

  // The latest ready line's dim, -1 while unknown; written under proc_mutex.
  std::atomic<long long> dimension{-1};

  std::size_t max_batch = 256;
  std::size_t max_text_chars = 8000;

  // Single-text cache, least recently used first; its own short lock so that
  // a hit never waits for an exchange.
  mutable std::mutex cache_mutex;
  std::list<std::string> cache_order;
  std::unordered_map<std::string, std::pair<Embedding, std::list<std::string>::iterator>> cache;

  std::atomic<bool> clip_reported{false};
  std::atomic<bool> oversize_reported{false};

  // Payload bytes of the latest reply (reused; only under proc_mutex).
  std::string payload_buffer;

  struct Reply {
    std::size_t rows = 0;
    std::size_t dim = 0;
    std::vector<Embedding> vectors;  // rows of dim values each
    std::string_view payload;        // rows x dim little-endian float32, valid under proc_mutex only
  };

  static void decode_rows(Reply& reply) {
    reply.vectors.resize(reply.rows);
    for (std::size_t r = 0; r < reply.rows; ++r) {
      reply.vectors[r].resize(reply.dim);
      decode_payload_into(reply.payload.data() + r * reply.dim * 4, reply.dim, reply.vectors[r].data());
    }
    reply.payload = {};
  }

  std::string clip(std::string_view text) const {
    if (max_text_chars == 0) return std::string(text);
    const std::size_t cut = base::cp_to_byte(text, max_text_chars);
    return std::string(text.substr(0, cut));
  }

  void note_clipping(std::size_t n_texts, std::size_t raw_chars, std::size_t kept_chars) {
    if (clip_reported.exchange(true)) return;
    sublog()->info(
        "{}", base::pct("Embed input clipped to %d chars/text: %d text(s), %.1f MB -> %.1f MB (%.0fx less). Output "
                        "vectors are UNCHANGED -- the model reads only its first ~256 tokens; the remainder was "
                        "tokenised and discarded. This is the S1480 memory fix.",
                        max_text_chars, n_texts, static_cast<double>(raw_chars) / 1000000.0,
                        static_cast<double>(kept_chars) / 1000000.0,
                        static_cast<double>(raw_chars) / static_cast<double>(std::max<std::size_t>(kept_chars, 1))));
  }

  void report_if_oversized(std::size_t n_texts, std::size_t n_chars, const char* where) {
    if (n_texts <= OVERSIZE_TEXTS && n_chars <= OVERSIZE_CHARS) return;
    if (oversize_reported.exchange(true)) return;
    sublog()->warn("{}", base::pct("OVERSIZED EMBED REQUEST via %s: %d texts, %.1f MB of text (thresholds %d / %.1f "
                                   "MB). This is the shape that drove the S1480 memory blow-up. Caller stack:\n%s",
                                   where, n_texts, static_cast<double>(n_chars) / 1000000.0, OVERSIZE_TEXTS,
                                   static_cast<double>(OVERSIZE_CHARS) / 1000000.0, platform::render_call_stack(25)));
  }

  std::string start_failure(const std::string& lead) const {
    const fs::path path = stderr_path.value_or(fs::path());
    const std::string tail = stderr_tail(path);
    if (!base::is_blank(tail)) return lead + "; its stderr ends:\n" + tail;
    return lead + " and wrote no stderr (" + path.string() + ")";
  }

  // The folder made for an ended worker's log goes with the log. A folder
  // the caller gave is the caller's: the log stays there. Caller holds
  // proc_mutex.
  void discard_log_dir_locked() noexcept {
    if (!own_log_dir) return;
    std::error_code ec;
    fs::remove_all(*own_log_dir, ec);
    if (ec)
      sublog()->debug("the embedding worker's log folder {} was not removed: {}", own_log_dir->string(),
                      ec.message());
    own_log_dir.reset();
  }

  // Forgets a worker that has ended (or was killed and reaped). Caller holds
  // proc_mutex.
  void release_worker_locked() noexcept {
    proc.reset();
    discard_log_dir_locked();
  }

  // Makes sure a live worker runs; starts one and reads its ready line.
  // Caller holds proc_mutex.
  void ensure_subprocess_locked() {
    // A stopped provider sends no request again, to no worker.
    if (stopped.raised()) throw platform::Interrupted();
    if (proc) {
      const auto rc = proc->poll();
      if (!rc) return;
      sublog()->warn("Embedding subprocess died (rc={}) -- restarting", platform::exit_code_text(*rc));
      release_worker_locked();
    }
    // While the program stops, no worker is started: the request fails as
    // stopped instead of waiting for a model to load.
    if (platform::interrupt_requested()) {
      sublog()->debug("no embedding subprocess is started while the program stops");
      throw platform::Interrupted();
    }
    sublog()->info("Starting embedding subprocess: {} (device={})...", model_name, device);

    // A start that fails ends its worker: the folder made for the log goes,
    // once the failure's message has quoted what the log holds.
    struct FolderOfAFailedStart {
      Impl& self;
      bool started = false;
      ~FolderOfAFailedStart() {
        if (!started) self.discard_log_dir_locked();
      }
    } failed_start{*this};
    fs::path dir;
    if (options.log_dir) {
      dir = *options.log_dir;
      platform::ensure_private_dir(dir, /*narrow_existing=*/false);
    } else {
      discard_log_dir_locked();
      own_log_dir = platform::create_private_temp_dir("orvel-embed-");
      dir = *own_log_dir;
    }
    stderr_path = dir / ("orvel_embed_worker_" + std::to_string(platform::current_pid()) + ".stderr.log");
    {
      // Owner-only, never through a link at its name; truncated at every start.
      platform::FileHandle log = platform::open_private_file(*stderr_path, platform::PrivateOpen::Truncate);
      const auto program = locate_embed_worker(options.worker_program);
      if (!program) {
        throw EmbeddingSubprocessError(
            "Embedding subprocess cannot start: the worker program " +
            (options.worker_program ? options.worker_program->string()
                                    : std::string(EMBED_WORKER_PROGRAM) + " beside the running program") +
            " was not found");
      }
      platform::SpawnOptions spawn;
      spawn.program = *program;
      spawn.args = {model_name, device};
      spawn.env = worker_environment(platform::current_environment(), {model_name, std::string(RERANK_MODEL_ID)});
      spawn.stderr_fd = log.fd();
      spawn.stop = &stopped;
      try {
        proc.emplace(platform::ChildProcess::spawn(spawn));
      } catch (const platform::ProcessError& e) {
        throw EmbeddingSubprocessError(std::string("Embedding subprocess cannot start: ") + e.what());
      }
      // The provider's handle on the log closes here; the child keeps its own.
    }

    std::optional<std::string> line;
    try {
      line = proc->read_line(Clock::now() + options.ready_timeout, MAX_HEADER_BYTES);
    } catch (const platform::Interrupted&) {
      proc->kill_and_wait();
      throw;
    } catch (const platform::ProcessTimeout&) {
      proc->kill_and_wait();
      throw EmbeddingSubprocessError(start_failure(
          base::pct("Embedding subprocess failed to start (no ready line within %ss)",
                    base::float_repr(seconds_of(options.ready_timeout)))));
    } catch (const platform::ProcessError& e) {
      proc->kill_and_wait();
      throw EmbeddingSubprocessError(std::string("Embedding subprocess failed to start: ") + e.what());
    }
    // A first line cut off by the end of output is no ready line: the worker
    // died while it wrote it, and its error log says why.
    if (!line || proc->last_line_unterminated()) {
      // Its output has ended: it is exiting. Let it finish so that the next
      // start finds it ended; one that lingers without output is stopped,
      // at once when the program stops.
      bool ended = false;
      try {
        ended = proc->wait_for_or_interrupt(OUTPUT_ENDED_EXIT_WAIT).has_value();
      } catch (const platform::Interrupted&) {
      }
      if (!ended) proc->kill_and_wait();
      throw EmbeddingSubprocessError(start_failure("Embedding subprocess failed to start"));
    }
    long long dim = 0;
    try {
      dim = parse_ready_dim(*line);
    } catch (...) {
      // Whatever it wrote, this stream cannot be trusted.
      proc->kill_and_wait();
      throw;
    }
    dimension.store(dim);
    failed_start.started = true;
    sublog()->info("Embedding subprocess ready: {} (device={}, dim={})", model_name, device, dim);
  }

  // Stop sequence: shutdown request, bounded wait, terminate. While the
  // program stops (or the provider has been stopped), a worker that has not
  // exited is not waited for: it is killed. Never throws.
  void stop_worker(platform::ChildProcess& p) noexcept {
    try {
      p.write_all(shutdown_request(), Clock::now() + options.stop_timeout);
      if (p.wait_for_or_interrupt(options.stop_timeout)) return;
      sublog()->debug("embedding subprocess did not exit within {}s of the shutdown request",
                      seconds_of(options.stop_timeout));
    } catch (const platform::Interrupted&) {
      sublog()->debug("stopping: the embedding subprocess is ended without waiting for it");
      p.kill_and_wait();
      return;
    } catch (const std::exception& e) {
      sublog()->debug("embedding subprocess shutdown request failed: {}", e.what());
    }
    if (!p.terminate()) sublog()->debug("embedding subprocess could not be terminated");
    p.wait_for(std::chrono::milliseconds(500));
    // Whatever still runs is killed when the handle is dropped.
  }

  // Memory check after a successful exchange. Caller holds proc_mutex.
  void recycle_if_bloated_locked() noexcept {
    if (++requests_since_check < rss_check_every) return;
    requests_since_check = 0;
    if (!proc || rss_ceiling_bytes <= 0) return;
    const int pid = proc->pid();
    std::uint64_t total = 0;
    try {
      ++guard_tree_checks;
      if (guard_tree.empty() || guard_tree.front() != pid || !platform::process_running(guard_tree.front()) ||
          guard_tree_checks >= GUARD_TREE_REFRESH_EVERY) {
        guard_tree_checks = 0;
        guard_tree.clear();
        if (!platform::process_running(pid)) {
          throw platform::ProcessError("process " + std::to_string(pid) + " is not running", 0);
        }
        std::vector<int> tree{pid};
        for (int d : platform::process_descendants(pid)) tree.push_back(d);
        guard_tree = std::move(tree);
      }
      bool stale = false;
      for (int member : guard_tree) {
        try {
          total += platform::process_resident_bytes(member);
        } catch (const std::exception& e) {
          sublog()->debug("cannot read the memory of process {}: {}", member, e.what());
          stale = true;
        }
      }
      if (stale) guard_tree.clear();
    } catch (const std::exception& e) {
      rss_last_source = std::string(RSS_SOURCE_UNMEASURED);
      ++rss_unmeasured_checks;
      if (rss_unmeasured_checks % RSS_UNMEASURED_RELOG_EVERY == 1) {
        sublog()->warn("{}", base::pct("Embedding worker RSS is UNMEASURABLE (%s) -- the S1480 memory ceiling is "
                                       "INACTIVE for this process. The worker can grow without bound. Check %d in "
                                       "this state. Make /proc readable to this process to re-arm the ceiling.",
                                       e.what(), rss_unmeasured_checks));
      }
      return;
    }
    rss_last_source = std::string(RSS_SOURCE_PROCESS);
    const double observed = static_cast<double>(total) / GIB;
    const double ceiling = static_cast<double>(rss_ceiling_bytes) / GIB;
    if (!rss_first_check_logged) {
      rss_first_check_logged = true;
      sublog()->info("{}", base::pct("Embedding worker memory ceiling ACTIVE: %.2fGB observed, ceiling %.2fGB.",
                                     observed, ceiling));
    }
    if (total < static_cast<std::uint64_t>(rss_ceiling_bytes)) return;
    ++recycle_count;
    sublog()->warn("{}", base::pct("Embedding subprocess RSS %.2fGB exceeded the %.2fGB ceiling -- recycling (recycle "
                                   "#%d). Set ORVEL_EMBED_WORKER_RSS_MAX_MB to change the ceiling; 0 disables. The "
                                   "worker is stateless between requests, so this costs a model reload and nothing "
                                   "else.",
                                   observed, ceiling, recycle_count));
    stop_worker(*proc);
    release_worker_locked();
  }

  // The failure of a worker whose output ended in the middle of its reply
  // header: it died while it wrote it. It is given a short while (within
  // what is left of the reply's time limit) to exit, so that the message says
  // how it ended; one that has not exited by then is killed afterwards, and
  // the message does not take that kill for its end. A death by a stop
  // signal this program takes is the program's stop. Caller holds
  // proc_mutex.
  BrokenExchange cut_header_locked(platform::ChildProcess& p, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const auto limit = std::clamp(left, std::chrono::milliseconds(100), OUTPUT_ENDED_EXIT_WAIT);
    const std::optional<platform::ExitCode> rc = p.wait_for_or_interrupt(limit);
    if (rc && platform::counts_as_interrupt(*rc)) throw platform::Interrupted();
    std::string how;
    if (!rc) {
      how = "its output ended, but the process had not exited";
    } else if (*rc == platform::EXIT_NOT_READ) {
      how = "it ended, but how it ended could not be read";
    } else if (*rc < 0) {
      how = "it was killed by " + platform::stop_signal_name(-*rc);
    } else {
      how = "it exited with status " + std::to_string(*rc);
    }
    return BrokenExchange("Embedding subprocess ended in the middle of its reply header: " + how);
  }

  // One request and its reply on the current worker. Caller holds proc_mutex.
  Reply exchange_locked(const std::string& request, std::size_t expected_rows) {
    platform::ChildProcess& p = *proc;
    const auto deadline = Clock::now() + options.reply_timeout;
    Reply reply;
    try {
      p.write_all(request, deadline);
      const auto line = p.read_line(deadline, MAX_HEADER_BYTES);
      if (!line) throw BrokenExchange("Embedding subprocess EOF");
      // A header without its line feed is one the worker's end cut short,
      // whatever it holds: its death, not a malformed header.
      if (p.last_line_unterminated()) throw cut_header_locked(p, deadline);
      const ReplyHeader h = parse_reply_header(*line);
      // A request with texts must come back with their rows: a reply without
      // payload is as inconsistent as one whose sizes disagree.
      if (h.bytes != 0 || expected_rows != 0) {
        const __int128 expected = static_cast<__int128>(h.rows) * h.dim * 4;
        if (h.rows <= 0 || h.dim <= 0 || expected != h.bytes) {
          throw BrokenExchange(base::pct("Embedding subprocess frame is inconsistent: rows=%d dim=%d bytes=%d (expected %s)",
                                         h.rows, h.dim, h.bytes, int128_text(expected)));
        }
        const long long known = dimension.load();
        if (known >= 0 && h.dim != known) {
          throw BrokenExchange(base::pct("Embedding subprocess returned dim=%d, expected %d", h.dim, known));
        }
        // One row per text sent, never more or fewer.
        if (static_cast<std::size_t>(h.rows) != expected_rows) {
          throw BrokenExchange(base::pct("Embedding subprocess frame is inconsistent: rows=%d for %d text(s)", h.rows,
                                         expected_rows));
        }
      }
      if (h.bytes != 0) {
        reply.rows = static_cast<std::size_t>(h.rows);
        reply.dim = static_cast<std::size_t>(h.dim);
        const std::size_t want = static_cast<std::size_t>(h.bytes);
        // One buffer for every exchange: a fresh block per reply would cost
        // page faults on every call.
        if (payload_buffer.size() < want) payload_buffer.resize(want);
        const std::size_t got = p.read_exact(payload_buffer.data(), want, deadline);
        if (got < want) {
          throw BrokenExchange(base::pct("Embedding subprocess short read: %d of %d bytes", got, want));
        }
        reply.payload = std::string_view(payload_buffer.data(), want);
      }
    } catch (const platform::ProcessTimeout&) {
      throw BrokenExchange(base::pct("Embedding subprocess did not reply within %ss",
                                     base::float_repr(seconds_of(options.reply_timeout))));
    } catch (const platform::ProcessError& e) {
      throw BrokenExchange(std::string("Embedding subprocess pipe failed: ") + e.what());
    }
    recycle_if_bloated_locked();
    return reply;
  }

  // Drops the current worker, killing it if it still runs.
  void drop_worker_locked() noexcept {
    if (proc) proc->kill_and_wait();
    release_worker_locked();
  }

  Reply send_recv(const std::string& request, std::size_t expected_rows) {
    std::lock_guard lock(proc_mutex);
    for (int attempt = 1;; ++attempt) {
      ensure_subprocess_locked();  // a failed start is not retried
      try {
        Reply reply = exchange_locked(request, expected_rows);
        decode_rows(reply);
        return reply;
      } catch (const BrokenExchange& e) {
        // Never reuse a stream that may be out of step.
        drop_worker_locked();
        if (attempt >= 2) throw;
        sublog()->debug("embedding exchange failed: {}", e.what());
        sublog()->warn("Embedding subprocess broken -- restarting");
      } catch (const platform::Interrupted&) {
        // The program (or this provider) stops: the reply is not waited for
        // any longer, the worker that owes it is killed as after a time-out,
        // and the request is not tried again.
        sublog()->debug("embedding exchange cut short by a stop; the subprocess is ended");
        drop_worker_locked();
        throw;
      } catch (...) {
        // A whole header that does not parse: this worker's stream is out of
        // step; fail at once.
        drop_worker_locked();
        throw;
      }
    }
  }
};

// --- provider -----------------------------------------------------------------------------

SentenceTransformersProvider::SentenceTransformersProvider(std::optional<std::string> model_name,
                                                           std::optional<std::string> device, bool normalize,
                                                           WorkerProviderOptions options)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.model_name = (model_name && !model_name->empty()) ? *model_name : std::string(DEFAULT_MODEL);
  s.device = device ? *device : resolve_embed_device();
  s.normalize = normalize;
  s.options = std::move(options);
  const long long rss_mb = int_setting("ORVEL_EMBED_WORKER_RSS_MAX_MB", "3072");
  constexpr long long kMaxMb = std::numeric_limits<std::int64_t>::max() / (1024 * 1024);
  s.rss_ceiling_bytes = std::min(rss_mb, kMaxMb) * 1024 * 1024;
  s.max_batch = static_cast<std::size_t>(std::max(1LL, int_setting("ORVEL_EMBED_MAX_BATCH", "256")));
  s.max_text_chars = static_cast<std::size_t>(std::max(0LL, int_setting("ORVEL_EMBED_MAX_TEXT_CHARS", "8000")));
}

SentenceTransformersProvider::~SentenceTransformersProvider() {
  try {
    shutdown();
  } catch (const std::exception& e) {
    sublog()->debug("embedding provider shutdown failed: {}", e.what());
  }
}

std::size_t SentenceTransformersProvider::dimension() {
  long long d = impl_->dimension.load();
  if (d >= 0) return static_cast<std::size_t>(d);
  std::lock_guard lock(impl_->proc_mutex);
  impl_->ensure_subprocess_locked();
  return static_cast<std::size_t>(impl_->dimension.load());
}

std::string SentenceTransformersProvider::model_name() const { return impl_->model_name; }

Embedding SentenceTransformersProvider::embed(std::string_view text) {
  Impl& s = *impl_;
  const std::size_t raw_len = base::cp_len(text);
  std::string clipped = s.clip(text);
  const std::size_t kept_len = clipped.size() == text.size() ? raw_len : base::cp_len(clipped);
  if (kept_len != raw_len) s.note_clipping(1, raw_len, kept_len);
  s.report_if_oversized(1, kept_len, "embed");
  {
    std::lock_guard lock(s.cache_mutex);
    auto it = s.cache.find(clipped);
    if (it != s.cache.end()) {
      s.cache_order.splice(s.cache_order.end(), s.cache_order, it->second.second);
      return it->second.first;
    }
  }
  Impl::Reply reply = s.send_recv(embed_request(clipped, s.normalize), 1);
  Embedding vec = std::move(reply.vectors.at(0));
  {
    std::lock_guard lock(s.cache_mutex);
    auto it = s.cache.find(clipped);
    if (it != s.cache.end()) {
      it->second.first = vec;
      s.cache_order.splice(s.cache_order.end(), s.cache_order, it->second.second);
    } else {
      s.cache_order.push_back(clipped);
      auto pos = std::prev(s.cache_order.end());
      s.cache.emplace(std::move(clipped), std::make_pair(vec, pos));
      if (s.cache_order.size() > EMBED_CACHE_MAX) {
        s.cache.erase(s.cache_order.front());
        s.cache_order.pop_front();
      }
    }
  }
  return vec;
}

std::vector<Embedding> SentenceTransformersProvider::embed_batch(std::span<const std::string> texts) {
  if (texts.empty()) return {};
  Impl& s = *impl_;
  std::size_t raw_chars = 0, kept_chars = 0;
  std::vector<std::string> clipped;
  clipped.reserve(texts.size());
  for (const auto& t : texts) {
    const std::size_t len = base::cp_len(t);
    raw_chars += len;
    clipped.push_back(s.clip(t));
    kept_chars += clipped.back().size() == t.size() ? len : base::cp_len(clipped.back());
  }
  if (raw_chars != kept_chars) s.note_clipping(texts.size(), raw_chars, kept_chars);
  s.report_if_oversized(texts.size(), kept_chars, "embed_batch");

  const std::size_t chunk = std::max<std::size_t>(1, s.max_batch);
  std::vector<Embedding> out;
  out.reserve(texts.size());
  for (std::size_t start = 0; start < clipped.size(); start += chunk) {
    const std::size_t n = std::min(chunk, clipped.size() - start);
    const std::span<const std::string> slice(clipped.data() + start, n);
    Impl::Reply reply = s.send_recv(embed_batch_request(slice, s.normalize), n);
    for (auto& row : reply.vectors) out.push_back(std::move(row));
  }
  return out;
}

void SentenceTransformersProvider::shutdown() {
  std::lock_guard lock(impl_->proc_mutex);
  if (impl_->proc) impl_->stop_worker(*impl_->proc);
  impl_->release_worker_locked();
}

void SentenceTransformersProvider::stop() {
  // Raised first: the exchange or start that holds the lock ends its wait on
  // it at once and lets the lock go.
  impl_->stopped.raise();
  std::lock_guard lock(impl_->proc_mutex);
  if (impl_->proc) sublog()->debug("embedding provider stopped; the subprocess is ended");
  impl_->drop_worker_locked();
}

const std::string& SentenceTransformersProvider::device() const { return impl_->device; }
bool SentenceTransformersProvider::normalize() const { return impl_->normalize; }
std::size_t SentenceTransformersProvider::max_batch() const { return impl_->max_batch; }
std::size_t SentenceTransformersProvider::max_text_chars() const { return impl_->max_text_chars; }
std::int64_t SentenceTransformersProvider::rss_ceiling_bytes() const { return impl_->rss_ceiling_bytes; }

std::optional<int> SentenceTransformersProvider::worker_pid() const {
  std::lock_guard lock(impl_->proc_mutex);
  if (!impl_->proc || impl_->proc->poll()) return std::nullopt;
  return impl_->proc->pid();
}

std::optional<fs::path> SentenceTransformersProvider::stderr_path() const {
  std::lock_guard lock(impl_->proc_mutex);
  return impl_->stderr_path;
}

int SentenceTransformersProvider::recycle_count() const {
  std::lock_guard lock(impl_->proc_mutex);
  return impl_->recycle_count;
}

std::optional<std::string> SentenceTransformersProvider::rss_last_source() const {
  std::lock_guard lock(impl_->proc_mutex);
  return impl_->rss_last_source;
}

long long SentenceTransformersProvider::rss_unmeasured_checks() const {
  std::lock_guard lock(impl_->proc_mutex);
  return impl_->rss_unmeasured_checks;
}

std::size_t SentenceTransformersProvider::cache_size() const {
  std::lock_guard lock(impl_->cache_mutex);
  return impl_->cache.size();
}

}  // namespace orvel::embeddings
