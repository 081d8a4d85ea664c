#pragma once
// One gzip member (RFC 1952) deflated on several threads: the input is cut
// into blocks, each block is deflated on its own with the 32 KiB before it as
// its dictionary and ends on a byte boundary, and the pieces are written in
// order behind one header, with the block CRCs joined into one. Any gzip
// reader inflates the result as one ordinary stream.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace orvel::backup {

using GzipSink = std::function<void(std::string_view)>;

class ParallelGzipWriter {
 public:
  // `threads` deflating threads besides the caller (0: all on the caller).
  // Where the system refuses one of them, the blocks go to those that
  // started, or to the caller. `others`: the threads the caller starts
  // beside this writer once it is made; where the system gives fewer than
  // `threads` + `others`, the writer keeps only its share of what it gives
  // (threads / (threads + others)), which leaves the others room.
  ParallelGzipWriter(GzipSink sink, int level, unsigned threads, unsigned others = 0);
  ~ParallelGzipWriter();
  ParallelGzipWriter(const ParallelGzipWriter&) = delete;
  ParallelGzipWriter& operator=(const ParallelGzipWriter&) = delete;

  void write(std::string_view data);
  // Deflates what is left, writes the trailer and hands everything out.
  void finish();
  // Bytes handed to the sink so far.
  std::uint64_t compressed_bytes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The threads a writer may use on this machine: the usable processors less
// the caller, at most 15.
unsigned default_gzip_threads();

}  // namespace orvel::backup
