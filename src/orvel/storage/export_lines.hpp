#pragma once
// Lines of an export longer than the reader's line cap. A memory that many
// switch records landed on carries one identity per record in its line, and
// so does the deletion record of such a memory: that list alone may pass the
// cap. Such a line is read as it comes: the identities of its list are
// handed out one by one, and the rest of the line (the list left as "[]")
// is held to the cap like any other line. A line that passes the cap for
// anything else is refused.
//
//   {"content":..,"id":..,"provenance":{..,"switch_records":["..",..]},..,"record":"node"}
//   {"forgotten_at":..,"id":..,"record":"tombstone","switch_records":["..",..]}
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"

namespace orvel::storage {

// Where a line's identity list stands: a memory's in its provenance, a
// deletion record's at the top of the record.
enum class IdentityListAt { none, node, tombstone };

// A long line that cannot be read as it comes.
class LongLineRefused : public base::ValueError {
 public:
  enum class Why {
    // The line without its identities passes the cap, or the line has no
    // identity list that it could pass it by.
    rest_too_long,
    // One identity of the list is longer than the cap.
    identity_too_long,
    // The list holds something besides texts, or the line ends inside it,
    // or holds a second list (or the key that leads to it) after it.
    not_an_identity_list,
    // The line nests its lists and maps deeper than a whole line is read
    // (base::kMaxDepth, the identity list counted as a level); the text is
    // the whole-line reader's, with the position in the line.
    too_deep,
  };
  LongLineRefused(Why why, const std::string& what) : base::ValueError(what), why_(why) {}
  Why why() const noexcept { return why_; }

 private:
  Why why_;
};

// One line read as it comes. The first list of texts that stands where a
// memory's or a deletion record's identities do is taken out: its items go
// to `take`, each as the text it spells, and "[]" stays in its place. What
// else the line holds, and each item of the list in its JSON form, may take
// at most `max_bytes`; past that, or where the line holds such a list twice
// (or the key that leads to it again after it), LongLineRefused. The rest
// is not checked here beyond what finding the list takes: it is parsed as a
// line of its own once it is whole, and whether its record is one whose
// identities a reader takes (`takes_identity_list`) is the caller's to ask.
class LongLine {
 public:
  using Take = std::function<void(std::string&& identity)>;

  // `head`: the line's first bytes (taken over, and read in place).
  LongLine(std::string head, std::uint64_t max_bytes, Take take = {});
  LongLine(const LongLine&) = delete;
  LongLine& operator=(const LongLine&) = delete;

  void feed(std::string_view more);
  // The line without the list's items. Once only.
  std::string finish();
  IdentityListAt list_at() const noexcept { return list_at_; }
  // What is held of the line so far: its rest, the item and key being
  // read, and the levels of nesting open.
  std::uint64_t held_bytes() const noexcept {
    return rest_.size() + item_.size() + key_.size() + frames_.capacity() * sizeof(Frame) + root_key_.size() +
           provenance_key_.size();
  }

 private:
  // One open list or map. Nesting is refused past base::kMaxDepth, so the
  // frames stay within a few KB.
  struct Frame {
    enum class Role : std::uint8_t { root, provenance, other };
    bool object = false;
    bool expect_key = false;
    Role role = Role::other;
    bool key_known = false;
  };
  // The last key read in a root or provenance object (at most one of each
  // is open at once); other objects keep none.
  std::string& key_of(const Frame& frame) { return frame.role == Frame::Role::root ? root_key_ : provenance_key_; }
  // Reads `text`: each run of bytes kept as it stands goes to `keep_run`
  // (its begin and end in `text`), each other byte kept to `keep_byte`.
  template <typename KeepRun, typename KeepByte>
  void scan(std::string_view text, KeepRun&& keep_run, KeepByte&& keep_byte);
  // Reads one byte; false when it is not kept in the rest of the line.
  bool step(char c);
  // Where a run of bytes from `at` ends that `step` would keep one by one
  // without a change of state (`at` when there is none): within a value's
  // text, or between the marks of structure.
  std::size_t run_end(std::string_view text, std::size_t at) const;
  // The same within an item of the list, whose bytes go to the item.
  std::size_t item_run_end(std::string_view text, std::size_t at) const;
  void take_item_run(std::string_view run);
  bool step_in_list(char c);
  void keep(char c);
  void open_value(char c);
  void key_read();
  void item_read();
  [[noreturn]] void refuse(LongLineRefused::Why why) const;

  std::uint64_t max_bytes_;
  Take take_;
  std::string rest_;
  std::vector<Frame> frames_;
  std::string root_key_;
  std::string provenance_key_;
  // The characters (code points) of the line read so far, for the
  // position a refusal of its nesting names.
  std::uint64_t chars_read_ = 0;
  // Within a text: the key being read (root and provenance objects), its
  // escapes, and whether its bytes are kept.
  bool in_text_ = false;
  bool escaped_ = false;
  bool text_is_key_ = false;
  std::string key_;
  // Within the list taken out: expecting an item or its end, and the item read.
  enum class ListState { outside, first, item, after_item, in_item } list_ = ListState::outside;
  std::string item_;
  bool item_plain_ = true;  // ASCII without escapes or control bytes
  IdentityListAt list_at_ = IdentityListAt::none;
  bool finished_ = false;
};

// Whether a reader takes the identity list at `at` of the record a long
// line's rest parses into (`kind`: its "record"): a memory's, when its id is
// a text (its identities are kept under that id), or a deletion record's.
bool takes_identity_list(const base::Json& kind, const base::Json& record, IdentityListAt at);

}  // namespace orvel::storage
