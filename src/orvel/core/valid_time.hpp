#pragma once
// The time semantics of recall: reading the moments users and assistants name
// (ISO-8601 texts, a bare year or year-month, as-of phrases inside a query),
// writing moments back out, whether a memory was known and held at an
// instant, chronological order with supersession, the subject-sequence test
// and the chronological view.
//
// Every time value here is a base::Timestamp (UTC microseconds): a text
// without an offset is read as UTC, one with an offset is converted. Node
// times are UTC already, so the "bring to UTC" step is the identity on them.
//
// Stateless and reentrant: the compiled patterns are built once and only read.
// The node look-up and the edge listing run on the caller's thread.
#include <concepts>
#include <cstddef>
#include <type_traits>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"

namespace orvel::core {

class MemoryNode;

// A time text that is neither a year, a year-month nor an accepted ISO-8601
// date or date-time: "not an ISO-8601 date: <trimmed text>". The engine answers
// it (and any base::ValueError from parse_iso) with invalid_param. `cause()` is
// the ISO reader's own complaint, empty when there is none.
class IsoDateError : public base::ValueError {
 public:
  IsoDateError(const std::string& trimmed, std::string cause = {});
  const std::string& cause() const noexcept { return cause_; }

 private:
  std::string cause_;
};

// A time whose instant, brought to UTC, falls outside the years 1 to 9999.
class TimeRangeError : public base::Error {
 public:
  using base::Error::Error;
};

// ---- reading and writing moments ------------------------------------------------

// A request's time field. Blank or absent gives nothing. A bare year "2024" or
// year-month "2024-03" is the start of that period, or with `end` its last
// microsecond (23:59:59.999999 on its last day); any other text is read as
// ISO-8601 (calendar date extended or basic, week date, optional time after
// one separator character, optional offset, "Z" for UTC). A date without a
// time is midnight, with `end` too.
// Throws IsoDateError, base::ValueError (the year 0000 of the year forms) or
// TimeRangeError (an offset that moves the instant out of the years 1-9999).
std::optional<base::Timestamp> parse_iso(std::optional<std::string_view> value, bool end = false);
// The same for a JSON request value: null gives nothing, a text is read as
// above, any other scalar through its default text form (an integer as its
// decimal digits).
std::optional<base::Timestamp> parse_iso_json(const base::Json& value, bool end = false);
template <typename J>
  requires std::same_as<std::remove_cvref_t<J>, base::Json>
std::optional<base::Timestamp> parse_iso(const J& value, bool end = false) {
  return parse_iso_json(value, end);
}
// A time value is already a UTC instant.
inline base::Timestamp parse_iso(base::Timestamp value, bool = false) { return value; }

// The moment an as-of phrase in a query names, as the end of the named period
// ("as of 12th March 2024" -> 2024-03-12T23:59:59.999999Z, "as of March 2024"
// -> end of March, "as of 2024" -> end of 2024). The leftmost phrase followed
// by a date form counts; an impossible date gives nothing. Never throws.
std::optional<base::Timestamp> parse_as_of(std::optional<std::string_view> text);

// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00"; nothing for nothing. Throws
// TimeRangeError for an instant outside the years 1-9999.
std::optional<std::string> isoz(std::optional<base::Timestamp> value);

// Last microsecond of a year, month or day, UTC. Throw base::ValueError for a
// date that does not exist (year outside 1-9999, month outside 1-12, day
// outside the month).
base::Timestamp end_of_year(int year);
base::Timestamp end_of_month(int year, int month);
base::Timestamp end_of_day(int year, int month, int day);

// ---- chronology requests ----------------------------------------------------------

// Whether a recall query asks for time order ("list my trips in order", "in
// sequence", "chronologically"); a purpose clause ("in order to") does not
// count, nor a chronology phrase inside a quotation or a capitalised name.
bool is_chronological(std::optional<std::string_view> text);
// The query with quoted passages and runs of Title-Case words blanked with "#"
// (runs made only of chronology words are kept). Same length in code points.
std::string strip_names(std::string_view text);

// ---- validity ----------------------------------------------------------------------

using NodeRef = std::shared_ptr<MemoryNode>;
// Node id -> node, or null for an id the graph does not hold (the engine
// passes MemoryGraph::get_node).
using NodeLookup = std::function<NodeRef(const std::string&)>;
// Node id -> (other end's id, relationship kind text) per edge of that node.
using EdgeListing = std::function<std::vector<std::pair<std::string, std::string>>(const std::string&)>;

// The earliest instant, 0001-01-01T00:00:00Z: the time key of undated nodes.
base::Timestamp no_date();

// The node's observed instant (observed_at, else created_at) is at or before t.
bool known_at(const MemoryNode* node, base::Timestamp t);
// Known at t, and t lies in [valid_from, valid_to) (an absent bound is open).
bool valid_at(const MemoryNode* node, base::Timestamp t);
// valid_from, else observed_at, else created_at; no_date() for a null node.
base::Timestamp time_key(const MemoryNode* node);
// The time key and whether the writer stated it (valid_from / observed_at).
std::pair<std::optional<base::Timestamp>, bool> key_and_source(const MemoryNode* node);

// Recall rows: JSON maps carrying "node_id" (the other keys are not read).
// A row without "node_id" (or with a non-text one) throws base::KeyError.
//
// The positions of `rows` in the order valid-at-t first, then the rest, each
// group in input order. One look-up per row; a node not found goes to the rest.
std::vector<std::size_t> partition_by_validity_order(const std::vector<base::Json>& rows,
                                                     const NodeLookup& get_node,
                                                     base::Timestamp t);
// The rows themselves in that order (a new sequence).
std::vector<base::Json> partition_by_validity(const std::vector<base::Json>& rows,
                                              const NodeLookup& get_node, base::Timestamp t);

// ---- chronological order, subject sequences, the view -------------------------------

// Positions of `rows` in time order (stable), a row whose node supersedes
// another row's node always after it; rows in supersession cycles last.
std::vector<std::size_t> chronological_order_indices(const std::vector<base::Json>& rows,
                                                     const NodeLookup& get_node);
std::vector<base::Json> chronological_order(const std::vector<base::Json>& rows,
                                            const NodeLookup& get_node);

// The relationship kinds that count as evidence of one subject.
const std::set<std::string, std::less<>>& subject_edge_kinds();

// Whether the rows tell one subject over time: rows joined by supersession, a
// shared cluster or a subject-kind edge (or, without any of those, by shared
// content words) form a group that spans time. A failing `edges` call counts
// as no edges for that row.
bool is_subject_sequence(const std::vector<base::Json>& rows, const NodeLookup& get_node,
                         const EdgeListing& edges = nullptr);

// The rows in chronological order when they form a subject sequence (applied
// = true), else in the given order (applied = false).
struct ChronologicalView {
  std::vector<base::Json> rows;
  bool applied = false;
};
ChronologicalView chronological_view(const std::vector<base::Json>& rows,
                                     const NodeLookup& get_node,
                                     const EdgeListing& edges = nullptr);

// Helpers of the subject-sequence test, exposed for tests.
std::set<std::string> content_tokens(std::string_view text);
double lexical_overlap(const std::set<std::string>& a, const std::set<std::string>& b);

}  // namespace orvel::core
