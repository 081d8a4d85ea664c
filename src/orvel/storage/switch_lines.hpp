#pragma once
// A switch's context line, as a memory written from another system's record
// keeps it (its origin id), and as the identity of a record that landed on a
// memory is kept beside it or with its forget tombstone; and the one rule by
// which a tombstone keeps a record out: the engine's forget decides by it,
// and so do a store's first open and an import, for tombstones an earlier
// version wrote or a file carries.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::storage {

// A switch's context line: "imported_from=<system> source_id=<id>", then
// these items, in this order, each where the record has a value: the
// record's times and actor; "source_deleted=yes" for a record the source
// deletes (marked so, or an earlier revision a deletion takes with it);
// "source_earlier_than=<id>" for a record the source gives as an earlier
// version of the record <id> of its layer and instance; its TencentDB layer
// and instance; and, for a deletion that kept no text of its own,
// "source_text=none". Values stand as written, unquoted. Where the layer or
// later items follow and the record has no times nor actor, an empty
// source_actor comes first, so that a daemon that knows only the first three
// items still reads the record's part; before the deleted and earlier-than
// items, which an earlier version does not know, an empty source_actor stands
// wherever the record has no actor, so that such a version reads them as
// part of the actor, and reads the record's identity as this one does.
inline constexpr std::string_view SWITCH_SYSTEM_ITEM = "imported_from=";
inline constexpr std::string_view SWITCH_RECORD_ITEM = " source_id=";
inline constexpr std::string_view SWITCH_CREATED_ITEM = " source_created_at=";
inline constexpr std::string_view SWITCH_UPDATED_ITEM = " source_updated_at=";
inline constexpr std::string_view SWITCH_ACTOR_ITEM = " source_actor=";
inline constexpr std::string_view SWITCH_DELETED_ITEM = " source_deleted=";
inline constexpr std::string_view SWITCH_DELETED_YES = "yes";
inline constexpr std::string_view SWITCH_EARLIER_ITEM = " source_earlier_than=";
inline constexpr std::string_view SWITCH_LAYER_ITEM = " source_layer=";
inline constexpr std::string_view SWITCH_INSTANCE_ITEM = " source_instance=";
inline constexpr std::string_view SWITCH_TEXT_ITEM = " source_text=";
inline constexpr std::string_view SWITCH_TEXT_ABSENT = "none";

// The id of a record its source gave neither an id nor a created time:
// this prefix, then 32 lower-case hex digits of the SHA-256 of its text,
// leading and trailing blanks left out. Within its source and layer (which
// the line names beside it) it names exactly the record of that text.
inline constexpr std::string_view TEXT_NAMED_RECORD_PREFIX = "text-sha256-";
std::string text_named_record_id(std::string_view text);

// A switch's line read into its parts (views into the line).
struct SwitchLine {
  std::string_view record;  // "imported_from=<system> source_id=<id>"
  std::optional<std::string_view> created_at, updated_at, actor, layer, instance;
  bool text_absent = false;  // a deletion that kept no text of its own
  bool deleted = false;      // the source deletes the record
  // The id of the record (same system, layer and instance) that the source
  // gives this one as an earlier version of.
  std::optional<std::string_view> earlier_than;

  // The record with its layer and instance, where the line names them.
  std::string source() const;
  // What tells one record from another without its text: the record, its
  // revision stamp (source_updated_at, else source_created_at), its layer
  // and its instance, as items of a line. A record whose stamp moved has
  // another identity, kept for its memory beside the first; a tombstone's
  // identity without a stamp stands for its record under any stamp.
  std::string identity() const;
  // The layer and instance items of source() ("" for a line without them,
  // as an earlier version wrote every line: such a line stands for the
  // record in every layer and instance), a view into the line.
  std::string_view variant() const;
  // The record's id ("" for a line that names none).
  std::string_view record_id() const;
  // A record the source gave neither an id nor a created time, as an
  // earlier version named it: by nothing.
  bool names_no_record() const { return record_id().empty(); }
  // A record named by its text (text_named_record_id).
  bool text_named() const { return record_id().starts_with(TEXT_NAMED_RECORD_PREFIX); }
};
// None when `context` is no switch's line.
std::optional<SwitchLine> read_switch_line(std::string_view context);

// The source's own time of the version a line names (its updated time, else
// its created time): a number, compared as a number, or an RFC 3339 or ISO
// 8601 time (a lower-case "t" or "z" read as the capital), compared as an
// instant. A text that is neither is no time, and a number and a time are
// never compared.
struct Stamp {
  bool instant = false;
  double number = 0.0;
  std::int64_t us = 0;

  bool later_than(const Stamp& other) const {
    if (instant != other.instant) return false;
    return instant ? us > other.us : number > other.number;
  }
  friend bool operator==(const Stamp&, const Stamp&) = default;
};
std::optional<Stamp> stamp_of(const SwitchLine& line);

// ---- what a tombstone keeps out --------------------------------------------------------------
//
// A forgotten memory's tombstone decides each record that landed on it: the
// record whole (its source, the record with its layer and instance, without
// a stamp), unless a memory the store keeps holds a landing of it stamped
// later than every landing of it on the forgotten memory; then only those
// landings (their stamped identities). A record one of whose landings there
// has no time compared (none, or a form not read), or whose landings there
// mix numbers and times, is decided whole. A line without a layer (an
// earlier version's) stands for its record in every layer, so a tombstone
// never drops it: its lines are decided as they are alone, by their own
// landings, weighed against the landings kept in every layer, and kept as
// the bare record whole or as their stamped identities, beside whatever the
// record's layered lines keep. A layered record is weighed with the bare
// lines' landings too, against the landings kept in its own layer or bare.
// (A bare record weighed with the landings of a layered one does not decide
// otherwise: that one kept in part has a landing kept later than both, and
// one kept whole is written without a stamp, which a second decision would
// read as a landing with no time.) A line that names no record (an earlier
// version's line of a record without an id nor a created time) is decided
// as any: kept whole, it keeps out every such record of its system, layer
// and instance.

// What the landings of one record on a forgotten memory say.
struct RecordMarks {
  bool uncompared = false;  // a landing with no time compared
  std::optional<Stamp> latest_number, latest_instant;

  void add(const std::optional<Stamp>& stamp);
  void merge(const RecordMarks& other);
  // The stamp a kept landing must be later than; none when the record is
  // forgotten whole whatever is kept.
  std::optional<Stamp> bar() const;
};

enum class Settled {
  whole,    // the record's source, without a stamp, once
  in_part,  // its stamped identities, each once
};

// Whether a memory the store keeps holds a landing of the record `base`
// (SwitchLine::record) stamped later than `bar`: of the variant given or of
// the bare record, or, with no variant given, of any variant.
using KeptLater =
    std::function<bool(std::string_view base, std::optional<std::string_view> variant, const Stamp& bar)>;
// Whether a landing of `variant` counts for a record of `wanted` (none: any
// variant): the same variant, or either of them bare.
inline bool variant_counts(std::string_view variant, std::optional<std::string_view> wanted) {
  return !wanted || variant.empty() || variant == *wanted;
}

// Decides the records of one base in one tombstone: `variants` holds each
// variant the tombstone names ("" for the bare record) with its marks; the
// answer, in the same order.
std::vector<Settled> settle_record_variants(std::string_view base,
                                            const std::vector<std::pair<std::string_view, RecordMarks>>& variants,
                                            const KeptLater& kept_later);

// The identities that landed on a forgotten memory (in any order, repeats
// and lines that are no switch's included), read once, and what its
// tombstone keeps of them, decided as above: each record forgotten whole as
// its source once, where its first line stood; the stamped identities of
// one forgotten in part, each once; a text that is no switch's line, once,
// as it stands. Views into `identities`, which must outlive it.
class TombstoneIdentities {
 public:
  explicit TombstoneIdentities(const std::vector<std::string>& identities);
  ~TombstoneIdentities();
  TombstoneIdentities(const TombstoneIdentities&) = delete;
  TombstoneIdentities& operator=(const TombstoneIdentities&) = delete;

  // What the tombstone keeps, the records weighed by `kept_later`.
  std::vector<std::string> settle(const KeptLater& kept_later);
  // The same, identity by identity: kept as it stands, kept as `value`, or
  // dropped (a record's later lines, a repeat).
  struct Kept {
    enum class What { as_is, becomes, dropped };
    What what = What::dropped;
    std::string value;
  };
  std::vector<Kept> settle_each(const KeptLater& kept_later);

 private:
  struct Parsed;
  void decide(const KeptLater& kept_later);
  // keep(index, value): what the identity at `index` is kept as (none: as
  // it stands), for each identity kept, in order.
  template <typename Keep>
  void each_kept(Keep&& keep);
  const std::vector<std::string>& identities_;
  std::unique_ptr<Parsed> parsed_;
};
// TombstoneIdentities(identities).settle(kept_later).
std::vector<std::string> settle_tombstone_identities(const std::vector<std::string>& identities,
                                                     const KeptLater& kept_later);

}  // namespace orvel::storage
