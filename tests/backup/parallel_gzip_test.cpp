// The block-parallel gzip writer on its own: any thread count gives the same
// single gzip member, which an ordinary reader inflates to the input.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "orvel/transfer/gzip_stream.hpp"
#include "orvel/backup/parallel_gzip.hpp"
#include "orvel/platform/threads.hpp"
#include "support/refused_thread_starts.hpp"

namespace orvel::backup {
namespace {

// About 3 MiB mixing text that compresses well with bytes that do not, so
// blocks deflate to very different sizes.
std::string mixed_input() {
  std::string out;
  std::uint64_t s = 0x2545F4914F6CDD1Dull;
  while (out.size() < (std::size_t{3} << 20) + 12345) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    if (s % 3 == 0) {
      for (int i = 0; i < 4096; ++i) out.push_back(static_cast<char>((s >> (i % 56)) & 0xFF));
    } else {
      out += "{\"record\": \"node\", \"content\": \"the same words again and again\"}\n";
    }
  }
  return out;
}

std::string deflate_with(const std::string& input, unsigned threads) {
  std::string out;
  ParallelGzipWriter gzip([&out](std::string_view piece) { out.append(piece); }, 6, threads);
  // Pieces of odd sizes, so block edges fall inside them.
  for (std::size_t at = 0, step = 1; at < input.size(); at += step, step = step * 3 % 100'003 + 1)
    gzip.write(std::string_view(input).substr(at, step));
  gzip.finish();
  EXPECT_EQ(gzip.compressed_bytes(), out.size());
  return out;
}

TEST(ParallelGzipConcurrency, EveryThreadCountWritesTheSameStream) {
  const std::string input = mixed_input();
  const std::string serial = deflate_with(input, 0);
  EXPECT_EQ(transfer::gunzip_all(serial, std::uint64_t{1} << 30), input);
  EXPECT_LT(serial.size(), input.size());
  for (unsigned threads : {1u, 3u, 8u}) EXPECT_EQ(deflate_with(input, threads), serial) << threads << " threads";
  // Nothing written: a valid empty member.
  EXPECT_EQ(transfer::gunzip_all(deflate_with(std::string(), 4), 1024), "");
}

TEST(ParallelGzipConcurrency, AFailingSinkStopsTheWriterAndItsThreads) {
  const std::string input = mixed_input();
  std::size_t handed = 0;
  {
    ParallelGzipWriter gzip(
        [&handed](std::string_view piece) {
          handed += piece.size();
          if (handed > 20'000) throw std::runtime_error("disk full");
        },
        6, 4);
    EXPECT_THROW(
        {
          gzip.write(input);
          gzip.finish();
        },
        std::runtime_error);
  }  // the destructor joins the threads with blocks still queued
  EXPECT_GT(handed, 20'000u);
}

// Where the system gives fewer threads than the writer and its caller's
// other work ask for, the writer keeps its share of those it gets and ends
// the rest; the stream is the same.
TEST(ParallelGzipConcurrency, AWriterShortOfThreadsKeepsItsShareAndLeavesTheRest) {
  const std::string input = mixed_input();
  const std::string serial = deflate_with(input, 0);
  struct Case {
    std::optional<std::size_t> refused_from;  // the first start the system refuses
    std::size_t kept;                         // of 4 asked for, beside 4 for the caller's other work
  };
  for (const Case c : {Case{std::nullopt, 4}, Case{0, 0}, Case{2, 1}, Case{4, 2}, Case{6, 3}, Case{7, 3}}) {
    SCOPED_TRACE(c.refused_from ? "refused from " + std::to_string(*c.refused_from) : std::string("none refused"));
    const std::size_t running_before = platform::started_threads_running();
    std::string out;
    {
      std::optional<orvel::testing::RefusedThreadStarts> refused(std::in_place, c.refused_from);
      ParallelGzipWriter gzip([&out](std::string_view piece) { out.append(piece); }, 6, 4, 4);
      refused.reset();
      EXPECT_EQ(platform::started_threads_running(), running_before + c.kept);
      gzip.write(input);
      gzip.finish();
    }
    EXPECT_EQ(platform::started_threads_running(), running_before);
    EXPECT_EQ(out, serial);
  }
}

}  // namespace
}  // namespace orvel::backup
