#pragma once
// gzip (RFC 1952) through zlib: a writer that compresses into a chunk sink,
// and a reader that inflates every member of a stream under a size cap.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "orvel/base/errors.hpp"

namespace orvel::transfer {

// The compressed data is damaged, cut short or not gzip at all.
class GzipError : public base::Error {
 public:
  using base::Error::Error;
};

// The decompressed data would grow beyond the reader's cap.
class GzipTooLarge : public base::Error {
 public:
  using base::Error::Error;
};

using ByteSink = std::function<void(std::string_view)>;

// One gzip member written to `sink` in pieces of about 256 KiB.
class GzipWriter {
 public:
  explicit GzipWriter(ByteSink sink, int level = 9);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void write(std::string_view data);
  // Ends the member (trailer with CRC and size) and hands out what is left.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Inflates gzip members fed in pieces, one after the other, handing what they
// hold to `sink` in pieces of at most 256 KiB; zero bytes between or after
// members are padding. `feed` throws GzipError for damaged data and
// GzipTooLarge once the output would pass `max_output` bytes (the piece that
// would pass it is not handed on); `finish` throws GzipError when the data
// ended inside a member. Errors of `sink` pass through.
class GzipReader {
 public:
  GzipReader(ByteSink sink, std::uint64_t max_output);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  void feed(std::string_view data);
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Inflates every gzip member of `data`, one after the other. Throws GzipError
// for damaged or truncated data, GzipTooLarge once the output would pass
// `max_output` bytes (nothing beyond the cap is allocated).
std::string gunzip_all(std::string_view data, std::uint64_t max_output);

}  // namespace orvel::transfer
