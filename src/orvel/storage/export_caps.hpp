#pragma once
// The caps an export's reader holds a file to (an import's and a restore's),
// and the writer's check of each line against them. Below the export's
// writer and the engine alike: a memory is held to them before it is
// stored, so that every store this version writes exports whole.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"

namespace orvel::core {
class MemoryNode;
}

namespace orvel::storage {

using base::Json;

// Caps of the reader: the decompressed file, and one line of it (a line's
// switch record identities aside: LongLine).
inline constexpr std::uint64_t MAX_IMPORT_BYTES = std::uint64_t{8} << 30;
inline constexpr std::uint64_t MAX_IMPORT_LINE_BYTES = std::uint64_t{64} << 20;
// What an import holds at once: the parsed header, the body lines waiting
// to be parsed, and the records (deletion records too) waiting to be written
// into the target's open transaction.
inline constexpr std::uint64_t IMPORT_HELD_BYTES = std::uint64_t{64} << 20;
// The most memory the parse of one line may take, counted as it is built
// (base::loads_bounded): four times the line cap. The writer's lines at the
// cap stay within it: a text takes about its line's length, a vector of
// floats (384 to 1,024 of them) less than its line, a list of 36-character
// ids (`derived_from`, `provenance_chain`) or of the longer switch record
// identities (`switch_records`) at most 144 bytes for each id's 39 in the
// line. A list of short texts (`entities`) takes up to 24 times its line:
// such a line fits up to a sixth of the cap (some 10 MiB), however short.
inline constexpr std::uint64_t MAX_IMPORT_LINE_PARSE_BYTES = 4 * MAX_IMPORT_LINE_BYTES;
// The store an import makes stays within this many times the bytes it has
// read (uncompressed), and this many bytes besides: the store file and its
// log, counted as the records go in, and again as an encrypted store is
// sealed after the commit. A genuine export makes a store of two to four
// times its size (twice that with the log).
inline constexpr std::uint64_t MAX_IMPORT_STORE_TIMES_READ = 8;
inline constexpr std::uint64_t MAX_IMPORT_STORE_EXTRA_BYTES = std::uint64_t{64} << 20;

// What a reader of an export takes, and so what its writers hold it to.
struct ReadLimits {
  // Refused beyond: the file, inflated (and as stored).
  std::uint64_t max_bytes = MAX_IMPORT_BYTES;
  // Refused beyond: one line, apart from its switch record identities (each
  // of which is held to it too), which a line may pass it by (LongLine).
  std::uint64_t max_line_bytes = MAX_IMPORT_LINE_BYTES;
  // Refused beyond: what the parse of one line takes (header and footer
  // too). The header is held for the whole import: what its parse takes
  // beyond `max_held_bytes` comes off what each later line may take.
  std::uint64_t max_line_parse_bytes = MAX_IMPORT_LINE_PARSE_BYTES;
  // Not a refusal: what is held beyond it is parsed, taken and written into
  // the target (uncommitted) before more is read. Counted by what the parse
  // of each line takes (the header's for the whole import), a line not yet
  // parsed by its length and by the most its parse may take, a deletion
  // record by what its id, time and switch record identities take; one line
  // may take it past by its parse.
  std::uint64_t max_held_bytes = IMPORT_HELD_BYTES;
  // Refused beyond (nothing is imported): the store, with its log, past
  // `max_store_times_read` times the bytes read so far and
  // `max_store_extra_bytes` besides.
  std::uint64_t max_store_times_read = MAX_IMPORT_STORE_TIMES_READ;
  std::uint64_t max_store_extra_bytes = MAX_IMPORT_STORE_EXTRA_BYTES;
};

// An export that its reader would refuse: a line, what a line parses into,
// or the file passing a cap of `ReadLimits`. Nothing of it is left.
class ExportTooLarge : public base::Error {
 public:
  using base::Error::Error;
};

// An export held, as it is written, to the caps its reader holds it to, so
// that no file is written whole that its import or restore would refuse:
// each line (a line that passes the line cap is taken only where its switch
// record identities pass it, as the reader reads such a line as it comes),
// what each line parses into (as the reader counts it), and the whole
// file's bytes, inflated and as stored. Each refusal is an ExportTooLarge
// that names the cap and the record.
class ExportCaps {
 public:
  explicit ExportCaps(const ReadLimits& limits);
  const ReadLimits& limits() const { return limits_; }
  // The header line (no LF): held for the whole import, so what its parse
  // takes may come off what each later line's may.
  void header(std::string_view line);
  // A record's line as written (no LF). Safe from several threads at once.
  void check_line(const Json& record, std::string_view line) const;
  // What check_line refuses, as its text without the words that nothing
  // was written, naming the record `named` ("" for the record's own name);
  // nothing when the line is within the caps.
  std::optional<std::string> line_fault(const Json& record, std::string_view line,
                                        std::string_view named = {}) const;
  // A line whose identity list is written as it is read, a piece at a
  // time: `rest` is the record's line with the list empty ("[]"), checked
  // before the list is written (the rest past the line cap); each item of
  // the list, `item_bytes` long in its JSON form, as it is written; and at
  // the line's end, `line_bytes` long, its items taking `list_parse_bytes`
  // once parsed (each its string, its text and its slot, the list's slot
  // array at its largest counted twice, old and new while it grows). Each
  // refusal as check_line's. check_streamed answers false where the line
  // is within the line cap and only the parse of it whole can tell.
  void check_rest(const Json& record, std::string_view rest) const;
  void check_identity(const Json& record, std::uint64_t item_bytes) const;
  bool check_streamed(const Json& record, std::string_view rest, std::uint64_t line_bytes,
                      std::uint64_t list_parse_bytes) const;
  // `text` more of the uncompressed file: whole lines, each with its LF.
  void count(std::string_view text);
  // `bytes` more of the file as it is stored (compressed).
  void count_stored(std::uint64_t bytes);

 private:
  ReadLimits limits_;
  std::uint64_t line_parse_bytes_;
  std::uint64_t total_ = 0;
  std::uint64_t stored_ = 0;
};

// The most the parse of a line after the header may take, once the header's
// parse has taken `header_bytes`.
std::uint64_t later_line_parse_bytes(const ReadLimits& limits, std::uint64_t header_bytes);

// A record as an export line writes it (no LF): canonical JSON, sorted
// keys, no blanks, UTF-8 as it stands.
std::string export_dumps(const Json& value);
// Whether export_dumps escapes every non-ASCII character: what a bound on
// a line counts its texts by (base::json_escaped_bytes).
inline constexpr bool EXPORT_ENSURES_ASCII = false;

// A memory's record (MemoryNode::to_dict) as its export line gives it: the
// record's kind added. Its vector is written as the record holds it.
Json node_export_record(Json record);

// What one element of a vector takes at most in a line: a number at its
// longest (base::NUMBER_MOST_BYTES) and its comma.
inline constexpr std::uint64_t VECTOR_ITEM_MOST_BYTES = 25;

// A memory's export record as its own later writes may grow it: its record
// at its longest (MemoryNode::to_dict_at_longest) with a vector of
// `vector_items` elements (or of as many as it holds, when more), each at
// its longest form.
Json node_export_record_at_longest(const core::MemoryNode& node, std::size_t vector_items);

// Whether the memory `node` leaves the room its own later writes need
// within the caps of `limits`: what ExportCaps::line_fault says of its
// export record at its longest (node_export_record_at_longest), the memory
// named `named` ("" for its id). A memory whose record at its longest
// cannot come near a cap passes on a bound counted from its fields (each
// text byte at its longest escape, the vector at VECTOR_ITEM_MOST_BYTES an
// element), without its record made or written; only one whose bound
// does is made and weighed whole. `vector_items`: the length of the
// vectors of the store's model.
std::optional<std::string> node_export_fault(const core::MemoryNode& node, const ReadLimits& limits,
                                             std::size_t vector_items, std::string_view named = {});

}  // namespace orvel::storage
