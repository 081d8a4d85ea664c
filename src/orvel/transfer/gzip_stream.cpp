// gzip through zlib.
#include "orvel/transfer/gzip_stream.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace orvel::transfer {

namespace {

// Both classes size their output buffer with this, so it is also the most a sink receives in one
// call, and it fits zlib's 32-bit uInt counters.
constexpr std::size_t GZIP_OUT_CHUNK = std::size_t{256} << 10;
constexpr int GZIP_WINDOW_BITS = 15 + 16;       // gzip framing
constexpr int GZIP_AUTO_WINDOW_BITS = 15 + 32;  // gzip or zlib framing, detected

// zlib leaves msg null for some failures, so the numeric code stands in.
std::string zlib_message(const z_stream& z, int rc) {
  if (z.msg != nullptr) return z.msg;
  return "zlib error " + std::to_string(rc);
}

}  // namespace

struct GzipWriter::State {
  ByteSink sink;
  z_stream z{};
  std::string out;
  bool finished = false;

  // Calls deflate until the pending input is used up or, with Z_FINISH, until the trailer is out.
  // The view given to the sink points into `out`, which the next round overwrites.
  void pump(int flush) {
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) throw GzipError("compression failed: " + zlib_message(z, rc));
      const std::size_t produced = out.size() - z.avail_out;
      if (produced > 0) sink(std::string_view(out.data(), produced));
      // Without Z_FINISH, spare output room means deflate ran out of input. An exactly full buffer
      // may hide more output, so the loop goes round again; if nothing was left, that call returns
      // Z_BUF_ERROR, which is harmless here.
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) return;
      } else if (z.avail_out != 0) {
        return;
      }
    }
  }
};

GzipWriter::GzipWriter(ByteSink sink, int level) : state_(std::make_unique<State>()) {
  state_->sink = std::move(sink);
  state_->out.resize(GZIP_OUT_CHUNK);
  if (deflateInit2(&state_->z, level, Z_DEFLATED, GZIP_WINDOW_BITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw GzipError("cannot start the compressor");
}

// Only frees zlib's state: without a prior finish() the member has no trailer.
GzipWriter::~GzipWriter() { deflateEnd(&state_->z); }

// Small writes may reach the sink only later, since zlib buffers input. Non-empty data after
// finish() makes deflate return Z_STREAM_ERROR, hence GzipError.
void GzipWriter::write(std::string_view data) {
  while (!data.empty()) {
    const std::size_t piece = std::min<std::size_t>(data.size(), std::numeric_limits<uInt>::max());
    state_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    state_->z.avail_in = static_cast<uInt>(piece);
    state_->pump(Z_NO_FLUSH);
    data.remove_prefix(piece);
  }
}

void GzipWriter::finish() {
  if (state_->finished) return;
  state_->z.next_in = nullptr;
  state_->z.avail_in = 0;
  state_->pump(Z_FINISH);
  state_->finished = true;
}

struct GzipReader::State {
  ByteSink sink;
  std::uint64_t max_output = 0;
  std::uint64_t produced = 0;
  z_stream z{};
  std::string out;
  // Starts false, so finish() also rejects input that was empty.
  bool between_members = false;  // a member has ended; zero bytes may follow
};

GzipReader::GzipReader(ByteSink sink, std::uint64_t max_output) : state_(std::make_unique<State>()) {
  state_->sink = std::move(sink);
  state_->max_output = max_output;
  state_->out.resize(GZIP_OUT_CHUNK);
  if (inflateInit2(&state_->z, GZIP_AUTO_WINDOW_BITS) != Z_OK) throw GzipError("cannot start the decompressor");
}

GzipReader::~GzipReader() { inflateEnd(&state_->z); }

void GzipReader::feed(std::string_view data) {
  State& st = *state_;
  z_stream& z = st.z;
  while (!data.empty()) {
    // The reset waits for a non-zero byte, so trailing padding leaves the flag set and finish()
    // still succeeds.
    if (st.between_members) {
      // Another member may follow; zero bytes are padding.
      const auto next = data.find_first_not_of('\0');
      if (next == std::string_view::npos) return;
      data.remove_prefix(next);
      if (inflateReset(&z) != Z_OK) throw GzipError("cannot restart the decompressor");
      st.between_members = false;
    }
    const std::size_t piece = std::min<std::size_t>(data.size(), std::numeric_limits<uInt>::max());
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(piece);
    int rc = Z_OK;
    do {
      z.next_out = reinterpret_cast<Bytef*>(st.out.data());
      z.avail_out = static_cast<uInt>(st.out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR)
        throw GzipError("the file is not valid gzip data: " + zlib_message(z, rc));
      const std::size_t produced = st.out.size() - z.avail_out;
      // The count runs across all members and is checked before the sink is called: with a cap of
      // 100, byte 100 passes and byte 101 throws.
      if (st.produced + produced > st.max_output)
        throw GzipTooLarge("the decompressed file is larger than " + std::to_string(st.max_output) + " bytes");
      st.produced += produced;
      if (produced > 0) st.sink(std::string_view(st.out.data(), produced));
      if (rc == Z_BUF_ERROR) break;  // no progress possible: more input needed
    } while (rc != Z_STREAM_END && (z.avail_in > 0 || z.avail_out == 0));
    // Keeps what inflate did not consume: if a member ends 600 bytes into a piece of 1000,
    // avail_in is 400 and those bytes go round again as padding or the next member.
    data.remove_prefix(piece - z.avail_in);
    if (rc == Z_STREAM_END) {
      st.between_members = true;
    } else if (z.avail_in > 0) {
      throw GzipError("the file is not valid gzip data: " + zlib_message(z, rc));
    }
  }
}

void GzipReader::finish() {
  if (!state_->between_members) throw GzipError("the file is not valid gzip data: compressed data is cut short");
}

// finish() is what turns truncated input into an error; on any throw the partial output is
// dropped.
std::string gunzip_all(std::string_view data, std::uint64_t max_output) {
  std::string out;
  GzipReader reader([&out](std::string_view piece) { out.append(piece); }, max_output);
  reader.feed(data);
  reader.finish();
  return out;
}

}  // namespace orvel::transfer
