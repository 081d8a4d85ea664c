// gzip deflated in blocks on worker threads.
#include "orvel/backup/parallel_gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/threads.hpp"

namespace orvel::backup {

namespace {

constexpr std::size_t GZIP_BLOCK_BYTES = std::size_t{256} << 10;
constexpr std::size_t GZIP_DICT_BYTES = std::size_t{32} << 10;
// Blocks in flight per thread: enough to keep every thread busy while the
// caller writes out the oldest one.
constexpr std::size_t GZIP_BLOCKS_PER_THREAD = 3;
constexpr unsigned GZIP_MAX_THREADS = 15;

struct GzipBlock {
  std::string input;
  std::string dictionary;
  bool last = false;
  std::size_t length = 0;
  std::string output;
  std::uint32_t crc = 0;
  bool done = false;
  std::exception_ptr error;
};

void deflate_block(GzipBlock& block, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw base::Error("gzip: deflateInit2 failed");
  struct End {
    z_stream* zs;
    ~End() { deflateEnd(zs); }
  } end{&zs};
  if (!block.dictionary.empty() &&
      deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(block.dictionary.data()),
                           static_cast<uInt>(block.dictionary.size())) != Z_OK)
    throw base::Error("gzip: deflateSetDictionary failed");
  block.output.resize(deflateBound(&zs, static_cast<uLong>(block.input.size())) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(block.input.data());
  zs.avail_in = static_cast<uInt>(block.input.size());
  zs.next_out = reinterpret_cast<Bytef*>(block.output.data());
  zs.avail_out = static_cast<uInt>(block.output.size());
  // A block that is not the last ends with an empty stored block (sync
  // flush), so the next block's bits start on a byte boundary.
  const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    const int rc = deflate(&zs, flush);
    if (block.last ? rc == Z_STREAM_END : (rc == Z_OK && zs.avail_in == 0 && zs.avail_out > 0)) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw base::Error("gzip: deflate failed");
    const std::size_t used = block.output.size() - zs.avail_out;
    block.output.resize(block.output.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(block.output.data() + used);
    zs.avail_out = static_cast<uInt>(block.output.size() - used);
  }
  block.output.resize(block.output.size() - zs.avail_out);
  block.crc = static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(block.input.data()), static_cast<uInt>(block.input.size())));
  std::string().swap(block.input);
  std::string().swap(block.dictionary);
}

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

unsigned default_gzip_threads() {
  const unsigned processors = platform::usable_processor_count();
  return std::min(processors > 1 ? processors - 1 : 0u, GZIP_MAX_THREADS);
}

struct ParallelGzipWriter::State {
  GzipSink sink;
  int level = 6;
  std::string current;
  std::string previous_tail;  // the last 32 KiB of input before `current`
  std::deque<std::shared_ptr<GzipBlock>> in_order;
  std::size_t max_in_flight = 1;
  std::uint32_t crc = 0;
  std::uint64_t total_in = 0;
  std::uint64_t total_out = 0;
  bool finished = false;

  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable work_done;
  std::deque<std::shared_ptr<GzipBlock>> queue;
  bool stopping = false;
  std::size_t keep = SIZE_MAX;  // the workers from this index on end
  std::exception_ptr worker_error;
  std::vector<platform::Thread> workers;

  void emit(std::string_view data) {
    sink(data);
    total_out += data.size();
  }

  // A thread's body: whatever it throws goes to the caller.
  void run(std::size_t index) noexcept {
    try {
      platform::set_current_thread_name("orvel-gzip");
      work(index);
    } catch (...) {
      {
        std::lock_guard lock(mutex);
        if (!worker_error) worker_error = std::current_exception();
      }
      work_done.notify_all();
    }
  }

  void work(std::size_t index) {
    for (;;) {
      std::shared_ptr<GzipBlock> block;
      {
        std::unique_lock lock(mutex);
        work_ready.wait(lock, [&] { return stopping || index >= keep || !queue.empty(); });
        if (index >= keep || queue.empty()) return;
        block = std::move(queue.front());
        queue.pop_front();
      }
      try {
        deflate_block(*block, level);
      } catch (...) {
        block->error = std::current_exception();
      }
      {
        std::lock_guard lock(mutex);
        block->done = true;
      }
      work_done.notify_all();
    }
  }

  void submit(std::string input, bool last) {
    auto block = std::make_shared<GzipBlock>();
    block->dictionary = previous_tail;
    const std::size_t tail = std::min(input.size(), GZIP_DICT_BYTES);
    if (input.size() >= GZIP_DICT_BYTES) {
      previous_tail.assign(input, input.size() - tail, tail);
    } else {
      previous_tail.append(input);
      if (previous_tail.size() > GZIP_DICT_BYTES)
        previous_tail.erase(0, previous_tail.size() - GZIP_DICT_BYTES);
    }
    total_in += input.size();
    block->length = input.size();
    block->input = std::move(input);
    block->last = last;
    if (workers.empty()) {
      deflate_block(*block, level);
      block->done = true;
      in_order.push_back(std::move(block));
    } else {
      {
        std::lock_guard lock(mutex);
        queue.push_back(block);
      }
      work_ready.notify_one();
      in_order.push_back(std::move(block));
    }
    while (in_order.size() > max_in_flight) write_oldest();
  }

  void write_oldest() {
    std::shared_ptr<GzipBlock> block = std::move(in_order.front());
    in_order.pop_front();
    {
      std::unique_lock lock(mutex);
      work_done.wait(lock, [&] { return block->done || worker_error; });
      // A thread that failed leaves its work unfinished, perhaps this block.
      if (!block->done) std::rethrow_exception(worker_error);
    }
    if (block->error) std::rethrow_exception(block->error);
    crc = static_cast<std::uint32_t>(crc32_combine(crc, block->crc, static_cast<z_off_t>(block->length)));
    emit(block->output);
  }

  // Ends the workers from `count` on and joins them.
  void keep_workers(std::size_t count) noexcept {
    if (count >= workers.size()) return;
    {
      std::lock_guard lock(mutex);
      keep = count;
    }
    work_ready.notify_all();
    for (std::size_t i = count; i < workers.size(); ++i) workers[i].join_caught();
    workers.resize(count);
  }

  void stop_workers() noexcept {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      queue.clear();
    }
    work_ready.notify_all();
    // A body hands what it throws to worker_error itself.
    for (auto& t : workers) t.join_caught();
    workers.clear();
  }
};

ParallelGzipWriter::ParallelGzipWriter(GzipSink sink, int level, unsigned threads, unsigned others)
    : state_(std::make_unique<State>()) {
  state_->sink = std::move(sink);
  state_->level = level;
  // Header: magic, deflate, no flags, no time stamp, no extra flags, Unix.
  static constexpr char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
  state_->emit(std::string_view(header, sizeof header));
  State& s = *state_;
  const std::size_t wanted = std::size_t{threads} + others;
  s.workers.reserve(wanted);
  // A thread the system refuses leaves its blocks to those that started, or
  // to the caller when none did.
  std::size_t started = platform::start_threads(
      s.workers, threads, [&s](std::size_t index) { s.run(index); }, "the backup's compression");
  try {
    if (others > 0 && started == threads) {
      // The room the caller's other threads need, looked for with stand-ins
      // for them (they end below); a refusal here only says where it ends.
      for (std::size_t i = 0; i < others; ++i, ++started) {
        try {
          s.workers.push_back(platform::start_thread([&s, index = started] { s.run(index); }));
        } catch (const std::system_error&) {
          break;
        } catch (const std::bad_alloc&) {
          break;
        }
      }
    }
    std::size_t keep = std::min<std::size_t>(started, threads);
    if (others > 0 && started < wanted) {
      // The system gives fewer threads than the two ask for: those it gives
      // are shared in proportion to what each asked for.
      keep = started * threads / wanted;
      base::get_logger("orvel.backup")
          ->info("[BACKUP] the system gives {} of the {} threads the compression and its caller's other work ask "
                 "for; the compression keeps {} of them and leaves the others room",
                 started, wanted, keep);
    }
    s.keep_workers(keep);
  } catch (...) {
    s.stop_workers();
    throw;
  }
  s.max_in_flight = std::max<std::size_t>(1, s.workers.size() * GZIP_BLOCKS_PER_THREAD);
}

ParallelGzipWriter::~ParallelGzipWriter() { state_->stop_workers(); }

void ParallelGzipWriter::write(std::string_view data) {
  if (state_->finished) throw base::Error("gzip: the stream is finished");
  while (!data.empty()) {
    const std::size_t room = GZIP_BLOCK_BYTES - state_->current.size();
    const std::size_t n = std::min(room, data.size());
    state_->current.append(data.substr(0, n));
    data.remove_prefix(n);
    if (state_->current.size() == GZIP_BLOCK_BYTES) {
      std::string full;
      full.swap(state_->current);
      state_->current.reserve(GZIP_BLOCK_BYTES);
      state_->submit(std::move(full), false);
    }
  }
}

void ParallelGzipWriter::finish() {
  if (state_->finished) return;
  state_->submit(std::move(state_->current), true);
  while (!state_->in_order.empty()) state_->write_oldest();
  state_->finished = true;
  std::string trailer;
  put_le32(trailer, state_->crc);
  put_le32(trailer, static_cast<std::uint32_t>(state_->total_in & 0xFFFFFFFFu));
  state_->emit(trailer);
  state_->stop_workers();
}

std::uint64_t ParallelGzipWriter::compressed_bytes() const { return state_->total_out; }

}  // namespace orvel::backup
