#pragma once
// The pipe protocol between the worker-process provider and the embedding
// worker program, both ends.
//
// Requests (provider -> worker, on the worker's standard input): one JSON
// object per line, pure ASCII (every other character as a \u escape):
//   {"cmd": "embed", "text": "...", "normalize": true}
//   {"cmd": "embed_batch", "texts": ["...", ...], "normalize": true}
//   {"cmd": "shutdown"}
// Frames (worker -> provider, on its standard output): a JSON header line,
// then exactly "bytes" raw bytes:
//   ready, once:  {"ready": true, "dim": 384, "binary": true, "bytes": 0}
//   reply:        {"rows": r, "dim": d, "bytes": r*d*4} + r*d little-endian float32, row-major
// There are no error frames: the worker answers or ends.
#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::embeddings {

inline constexpr std::string_view CMD_EMBED = "embed";
inline constexpr std::string_view CMD_EMBED_BATCH = "embed_batch";
inline constexpr std::string_view CMD_SHUTDOWN = "shutdown";

// --- request lines (each ends in '\n') ---
std::string embed_request(std::string_view text, bool normalize);
std::string embed_batch_request(std::span<const std::string> texts, bool normalize);
std::string shutdown_request();

// --- frame headers (each ends in '\n') ---
std::string ready_header(std::size_t dim);
std::string reply_header(std::size_t rows, std::size_t dim);

// Appends rows * dim values to `out` as little-endian float32.
void append_payload(std::string& out, std::span<const float> values);
// Decodes little-endian float32 values; `bytes.size()` must be a multiple of 4.
std::vector<float> decode_payload(std::string_view bytes);
void decode_payload_into(const char* bytes, std::size_t n_values, float* out);

// A reply header as the provider reads it. `bytes` is 0 when the key is
// absent or null, false or 0; `rows` and `dim` are read only when `bytes` is
// not 0.
struct ReplyHeader {
  long long rows = 0;
  long long dim = 0;
  long long bytes = 0;
};
// Throws base::ValueError when the line is not a UTF-8 JSON object,
// base::KeyError when "rows" or "dim" is missing while "bytes" is not 0, and
// base::TypeError when a value cannot be read as an integer.
ReplyHeader parse_reply_header(std::string_view line);
// The "dim" of a ready header; the same errors, and base::ValueError when it
// is not a positive integer.
long long parse_ready_dim(std::string_view line);

// --- the worker's side ---

struct WorkerRequest {
  enum class Kind { Blank, Embed, EmbedBatch, Shutdown, Ignored };
  Kind kind = Kind::Blank;
  std::vector<std::string> texts;  // one for Embed
  bool normalize = true;           // absent means true
};
// Blank lines (ASCII white space only) give Kind::Blank, unknown or missing
// "cmd" Kind::Ignored. Throws base::ValueError for a line that is not a UTF-8
// JSON object, base::KeyError / base::TypeError for an "embed" without a
// string "text" or an "embed_batch" without an array of strings "texts".
WorkerRequest parse_worker_request(std::string_view line);

// Writes one frame (header, then payload, then one flush) to `out`. Throws
// base::Error when the stream fails (the provider has gone).
void write_frame(std::FILE* out, std::string_view header, std::string_view payload = {});

// Encodes texts into rows back to back (texts.size() x dim values).
using EncodeFn = std::function<std::vector<float>(std::span<const std::string> texts, bool normalize)>;
// Reads the next request line; nothing at end of input.
using LineSource = std::function<std::optional<std::string>()>;

// The worker's serving loop after its ready frame: answers "embed" and
// "embed_batch" with reply frames, skips blank lines and unknown commands
// without a reply, and returns after "shutdown" or at the end of input. Any
// other failure (bad line, encoder error, closed output) propagates.
void serve_requests(const LineSource& read_line, std::FILE* out, const EncodeFn& encode);

}  // namespace orvel::embeddings
