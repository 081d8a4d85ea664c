/*
 * Encodes and decodes a line-based protocol: a request is one line of JSON, and a reply is a JSON
 * header line followed by raw little-endian 4-byte floats. The requesting side builds lines with
 * the request functions and reads answers with parse_ready_dim, parse_reply_header and the payload
 * decoders. The worker side runs serve_requests, which passes each line through
 * parse_worker_request to the encoder and sends the result with write_frame. The header's byte
 * count tells the reader how much binary data follows, since the payload has no terminator.
 */
#include "orvel/embeddings/worker_protocol.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/text.hpp"

namespace orvel::embeddings {

namespace {

using base::Json;

// The newline ends the message. A newline inside a text is escaped by JSON, so it cannot split a
// request in two.
std::string line_of(const Json& j) {
  std::string s = base::dumps(j);  // ASCII only: non-ASCII as \u escapes
  s.push_back('\n');
  return s;
}

// Python's int() of a JSON value as the header reader applies it.
long long as_integer(const Json& v, const char* key) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(INT64_MAX)) throw base::TypeError(std::string("header value out of range: ") + key);
    return static_cast<long long>(u);
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // NaN and infinities fail the first test. The bound lies just below 2^63 (about 9.223e18),
    // which keeps the cast below within the range of long long.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) {
      throw base::TypeError(std::string("cannot convert header value to an integer: ") + key);
    }
    // The cast drops the fraction towards zero: 3.9 becomes 3 and -3.9 becomes -3.
    return static_cast<long long>(d);
  }
  if (v.is_string()) return base::py_int(v.get_ref<const std::string&>());
  throw base::TypeError(std::string("header value is not an integer: ") + key + " (" + base::py_type_name(v) + ")");
}

Json parse_object(std::string_view line) {
  Json j = base::loads(line);
  if (!j.is_object()) throw base::ValueError(std::string("header is a ") + base::py_type_name(j) + ", not an object");
  return j;
}

// The result is a view into the input, so it lives only as long as the line does. For " {}\n" b is
// 1 and e is 2, which keeps two characters; a line of whitespace gives an empty view.
std::string_view strip_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

// --- requests ------------------------------------------------------------------

std::string embed_request(std::string_view text, bool normalize) {
  Json j = Json::object();
  j["cmd"] = CMD_EMBED;
  j["text"] = std::string(text);
  j["normalize"] = normalize;
  return line_of(j);
}

std::string embed_batch_request(std::span<const std::string> texts, bool normalize) {
  Json j = Json::object();
  j["cmd"] = CMD_EMBED_BATCH;
  Json arr = Json::array();
  arr.get_ref<Json::array_t&>().reserve(texts.size());
  for (const auto& t : texts) arr.push_back(t);
  j["texts"] = std::move(arr);
  j["normalize"] = normalize;
  return line_of(j);
}

std::string shutdown_request() {
  Json j = Json::object();
  j["cmd"] = CMD_SHUTDOWN;
  return line_of(j);
}

// --- headers -------------------------------------------------------------------

std::string ready_header(std::size_t dim) {
  Json j = Json::object();
  j["ready"] = true;
  j["dim"] = dim;
  j["binary"] = true;
  // Zero bytes tells the reader that no payload follows this header.
  j["bytes"] = 0;
  return line_of(j);
}

std::string reply_header(std::size_t rows, std::size_t dim) {
  Json j = Json::object();
  j["rows"] = rows;
  j["dim"] = dim;
  // Each value takes 4 bytes, so 2 rows of 384 values announce 3072.
  j["bytes"] = rows * dim * 4;
  return line_of(j);
}

// Existing content of `out` is kept and the values go after it. The write pointer is taken only
// after the resize, which may move the buffer.
void append_payload(std::string& out, std::span<const float> values) {
  const std::size_t at = out.size();
  out.resize(at + values.size() * 4);
  char* p = out.data() + at;
  if constexpr (std::endian::native == std::endian::little) {
    if (!values.empty()) std::memcpy(p, values.data(), values.size() * 4);
  } else {
    for (float v : values) {
      const auto u = std::bit_cast<std::uint32_t>(v);
      // Lowest byte first: 1.0f has the bits 0x3f800000 and is written as 00 00 80 3f.
      for (int b = 0; b < 4; ++b) *p++ = static_cast<char>((u >> (8 * b)) & 0xff);
    }
  }
}

// No lengths are checked here: `bytes` must hold n_values * 4 bytes and `out` must have room for
// n_values floats.
void decode_payload_into(const char* bytes, std::size_t n_values, float* out) {
  if constexpr (std::endian::native == std::endian::little) {
    if (n_values) std::memcpy(out, bytes, n_values * 4);
  } else {
    for (std::size_t i = 0; i < n_values; ++i) {
      std::uint32_t u = 0;
      // Going through unsigned char prevents sign extension; a byte 0x80 read as a signed char
      // would otherwise set all the higher bits of u.
      for (int b = 0; b < 4; ++b) u |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i * 4 + b])) << (8 * b);
      out[i] = std::bit_cast<float>(u);
    }
  }
}

std::vector<float> decode_payload(std::string_view bytes) {
  if (bytes.size() % 4 != 0) throw base::ValueError("payload length is not a multiple of 4");
  std::vector<float> out(bytes.size() / 4);
  decode_payload_into(bytes.data(), out.size(), out.data());
  return out;
}

ReplyHeader parse_reply_header(std::string_view line) {
  const Json j = parse_object(line);
  ReplyHeader h;
  const auto bytes = j.find("bytes");
  // A missing or null count means no payload, and this decides how strict the rest is: with a
  // payload, rows and dim must be present and convertible, as a null there throws from as_integer.
  h.bytes = (bytes == j.end() || bytes->is_null()) ? 0 : as_integer(*bytes, "bytes");
  if (h.bytes != 0) {
    const auto rows = j.find("rows");
    if (rows == j.end()) throw base::KeyError("'rows'");
    const auto dim = j.find("dim");
    if (dim == j.end()) throw base::KeyError("'dim'");
    h.rows = as_integer(*rows, "rows");
    h.dim = as_integer(*dim, "dim");
  } else {
    // A reply without payload still says how many rows it claims.
    const auto rows = j.find("rows");
    if (rows != j.end() && !rows->is_null()) h.rows = as_integer(*rows, "rows");
    const auto dim = j.find("dim");
    if (dim != j.end() && !dim->is_null()) h.dim = as_integer(*dim, "dim");
  }
  return h;
}

long long parse_ready_dim(std::string_view line) {
  const Json j = parse_object(line);
  const auto dim = j.find("dim");
  if (dim == j.end()) throw base::KeyError("'dim'");
  const long long d = as_integer(*dim, "dim");
  // The test comes after conversion, so a dim of 0.5 is truncated to 0 and rejected.
  if (d <= 0) throw base::ValueError("ready header with a bad dim: " + std::to_string(d));
  return d;
}

// --- worker side -----------------------------------------------------------------

WorkerRequest parse_worker_request(std::string_view line) {
  WorkerRequest req;
  const std::string_view body = strip_ascii(line);
  if (body.empty()) return req;  // Blank
  const Json j = base::loads(body);
  if (!j.is_object()) throw base::ValueError(std::string("request is a ") + base::py_type_name(j) + ", not an object");
  const auto norm = j.find("normalize");
  // Normalizing is the default when the key is absent; a present value of another type than
  // boolean is judged by its truthiness.
  req.normalize = norm == j.end() ? true : base::truthy(*norm);
  const auto cmd = j.find("cmd");
  // A request without a usable command is ignored rather than rejected, whereas a known command
  // with missing or mistyped texts throws.
  if (cmd == j.end() || !cmd->is_string()) {
    req.kind = WorkerRequest::Kind::Ignored;
    return req;
  }
  const auto& name = cmd->get_ref<const std::string&>();
  if (name == CMD_EMBED) {
    const auto text = j.find("text");
    if (text == j.end()) throw base::KeyError("'text'");
    if (!text->is_string()) throw base::TypeError(std::string("\"text\" is a ") + base::py_type_name(*text));
    req.kind = WorkerRequest::Kind::Embed;
    req.texts.push_back(text->get<std::string>());
  } else if (name == CMD_EMBED_BATCH) {
    const auto texts = j.find("texts");
    if (texts == j.end()) throw base::KeyError("'texts'");
    if (!texts->is_array()) throw base::TypeError(std::string("\"texts\" is a ") + base::py_type_name(*texts));
    req.kind = WorkerRequest::Kind::EmbedBatch;
    req.texts.reserve(texts->size());
    for (const auto& t : *texts) {
      if (!t.is_string()) throw base::TypeError(std::string("an entry of \"texts\" is a ") + base::py_type_name(t));
      req.texts.push_back(t.get<std::string>());
    }
  } else if (name == CMD_SHUTDOWN) {
    req.kind = WorkerRequest::Kind::Shutdown;
  } else {
    req.kind = WorkerRequest::Kind::Ignored;
  }
  return req;
}

void write_frame(std::FILE* out, std::string_view header, std::string_view payload) {
  // The order matters: the header must precede the payload it describes. The flush pushes the
  // frame out of the stdio buffer, so a peer waiting for this reply is not left blocked.
  if (std::fwrite(header.data(), 1, header.size(), out) != header.size() ||
      (!payload.empty() && std::fwrite(payload.data(), 1, payload.size(), out) != payload.size()) ||
      std::fflush(out) != 0) {
    throw base::Error("cannot write a frame to standard output");
  }
}

// Handles requests strictly one after another until the source runs dry or a shutdown arrives.
// Exceptions from parsing, encoding or writing are not caught here and end the loop.
void serve_requests(const LineSource& read_line, std::FILE* out, const EncodeFn& encode) {
  std::string payload;
  while (auto line = read_line()) {
    WorkerRequest req = parse_worker_request(*line);
    switch (req.kind) {
      case WorkerRequest::Kind::Blank:
      case WorkerRequest::Kind::Ignored:
        // Goes on to the next line without writing a frame, so the sender gets no reply to such a
        // line.
        continue;
      case WorkerRequest::Kind::Shutdown:
        return;
      case WorkerRequest::Kind::Embed:
      case WorkerRequest::Kind::EmbedBatch: {
        const std::vector<float> values = encode(req.texts, req.normalize);
        const std::size_t rows = req.texts.size();
        const std::size_t dim = rows == 0 ? 0 : values.size() / rows;
        // Division rounds down, so an uneven result shows up here: 10 values for 3 texts give dim
        // 3, and 9 != 10. With no texts dim is 0, and only an empty result passes.
        if (rows * dim != values.size()) throw base::Error("encoder returned a ragged result");
        std::string_view bytes;
        if constexpr (std::endian::native == std::endian::little) {
          // The floats are sent straight from the encoder's result without a copy; `values`
          // outlives the view because the frame is written within this scope.
          bytes = std::string_view(reinterpret_cast<const char*>(values.data()), values.size() * 4);
        } else {
          payload.clear();
          append_payload(payload, values);
          bytes = payload;
        }
        write_frame(out, reply_header(rows, dim), bytes);
        break;
      }
    }
  }
}

}  // namespace orvel::embeddings
