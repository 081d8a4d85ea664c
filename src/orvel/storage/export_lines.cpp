// A line of an export read as it comes, its identity list taken out.
#include "orvel/storage/export_lines.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

namespace orvel::storage {

namespace {

// A key longer than this (escapes and all) is none of the keys looked for.
constexpr std::size_t KEY_MOST_BYTES = 256;
// An item's buffer larger than this is given back once the item is read.
constexpr std::size_t ITEM_KEPT_CAPACITY = std::size_t{1} << 20;

constexpr std::string_view PROVENANCE_KEY = "provenance";
constexpr std::string_view IDENTITIES_KEY = "switch_records";

// The blanks dropped between the list's items. A line feed is not one of them, so between items it
// refuses the line.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The UTF-8 characters that begin in `bytes` (a byte that continues one
// does not count).
std::uint64_t chars_in(std::string_view bytes) {
  std::uint64_t n = 0;
  // A continuing byte has the top bits 10: of the two bytes C3 A9 only C3 counts, which makes one
  // character. A character split over two pieces is therefore still counted once, with the piece
  // that holds its first byte.
  for (const char c : bytes) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

// Long runs are taken whole and only the bytes that may change the state go through `step`. Each
// branch moves `at` forward, so the loop ends. The state lives in the members and not here, so a
// piece may end anywhere, even between a backslash and the byte it escapes.
template <typename KeepRun, typename KeepByte>
void LongLine::scan(std::string_view text, KeepRun&& keep_run, KeepByte&& keep_byte) {
  for (std::size_t at = 0; at < text.size();) {
    if (const std::size_t end = run_end(text, at); end > at) {
      chars_read_ += chars_in(text.substr(at, end - at));
      keep_run(at, end);
      at = end;
    } else if (const std::size_t item_end = item_run_end(text, at); item_end > at) {
      chars_read_ += chars_in(text.substr(at, item_end - at));
      take_item_run(text.substr(at, item_end - at));
      at = item_end;
    } else {
      const char c = text[at++];
      const bool kept = step(c);
      // Counted after `step`, so that a refusal thrown within it names the position of the byte
      // itself: `chars_read_` then holds just the characters before it.
      chars_read_ += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      if (kept) keep_byte(c);
    }
  }
}

LongLine::LongLine(std::string head, std::uint64_t max_bytes, Take take)
    : max_bytes_(max_bytes), take_(std::move(take)), rest_(std::move(head)) {
  // What is kept of the head moves forward over what is not.
  std::size_t kept = 0;
  // `rest_` is read and written at once. `kept` never passes the byte being read, so nothing
  // unread is overwritten, and the string is not resized until the scan is over, which keeps the
  // view on it valid. The ranges may overlap, hence memmove.
  scan(
      rest_,
      [&](std::size_t begin, std::size_t end) {
        if (kept != begin) std::memmove(rest_.data() + kept, rest_.data() + begin, end - begin);
        kept += end - begin;
      },
      [&](char c) { rest_[kept++] = c; });
  rest_.resize(kept);
  // The head is in memory already, so its rest is measured once, after the list's items are out of
  // it. A rest of exactly `max_bytes_` passes.
  if (rest_.size() > max_bytes_) refuse(LongLineRefused::Why::rest_too_long);
}

void LongLine::feed(std::string_view more) {
  scan(
      more,
      [&](std::size_t begin, std::size_t end) {
        // Checked before the append, so the rest does not grow past the cap: with a cap of 100 and
        // 90 bytes held, a run of 10 is taken and one of 11 is refused.
        if (rest_.size() + (end - begin) > max_bytes_) refuse(LongLineRefused::Why::rest_too_long);
        rest_.append(more.substr(begin, end - begin));
      },
      [&](char c) { keep(c); });
}

std::size_t LongLine::run_end(std::string_view text, std::size_t at) const {
  // After a backslash the next byte must go through `step`, which alone clears `escaped_`; a run
  // taken here would pass over an escaped quote and then misread the text's end.
  if (list_ != ListState::outside || escaped_) return at;
  if (in_text_) {
    // Within a value's text only its end and its escapes matter.
    if (text_is_key_) return at;
    while (at < text.size() && text[at] != '"' && text[at] != '\\') ++at;
    return at;
  }
  // Colons, blanks, numbers and literals pass as one run, since none of them changes the state.
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"' || c == '{' || c == '}' || c == '[' || c == ']' || c == ',') break;
    ++at;
  }
  return at;
}

std::size_t LongLine::item_run_end(std::string_view text, std::size_t at) const {
  if (list_ != ListState::in_item || escaped_) return at;
  while (at < text.size() && text[at] != '"' && text[at] != '\\') ++at;
  return at;
}

void LongLine::take_item_run(std::string_view run) {
  // The opening quote is in `item_` already and both quotes count: with a cap of 10, eight plain
  // bytes fit and a ninth is refused.
  if (item_.size() + run.size() > max_bytes_) refuse(LongLineRefused::Why::identity_too_long);
  item_.append(run);
  if (item_plain_)
    for (const char c : run) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte >= 0x80) {
        item_plain_ = false;
        break;
      }
    }
}

std::string LongLine::finish() {
  if (finished_) throw base::Error("the long line is finished");
  // Set before the check below, so a second call throws base::Error even when the first one was
  // refused.
  finished_ = true;
  // Only an open list is refused here. A text or map left open stays in the rest for its parser to
  // find, and a line without any list comes back whole, with `list_at()` none.
  if (list_ != ListState::outside) refuse(LongLineRefused::Why::not_an_identity_list);
  return std::move(rest_);
}

void LongLine::keep(char c) {
  if (rest_.size() >= max_bytes_) refuse(LongLineRefused::Why::rest_too_long);
  rest_.push_back(c);
}

void LongLine::refuse(LongLineRefused::Why why) const {
  switch (why) {
    case LongLineRefused::Why::rest_too_long:
      throw LongLineRefused(why, "the line is longer than " + std::to_string(max_bytes_) +
                                     " bytes without its switch record identities");
    case LongLineRefused::Why::identity_too_long:
      throw LongLineRefused(why, "a switch record identity of the line is longer than " +
                                     std::to_string(max_bytes_) + " bytes");
    case LongLineRefused::Why::too_deep:
      // Where the whole-line reader stops: at the list or map that opens
      // one level too many, the line being one line of text.
      throw LongLineRefused(why, std::string(base::NESTING_TOO_DEEP) + ": line 1 column " +
                                     std::to_string(chars_read_ + 1) + " (char " + std::to_string(chars_read_) + ")");
    case LongLineRefused::Why::not_an_identity_list:
      break;
  }
  throw LongLineRefused(why, "the line holds no one list of switch record identities that it could be read by");
}

bool LongLine::step(char c) {
  if (list_ != ListState::outside) return step_in_list(c);
  if (in_text_) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_text_ = false;
    }
    // The closing quote is added to the key too, since `key_read` parses the key as a JSON text,
    // quotes included. `in_text_` is already false by then, which is what sets off `key_read`
    // below.
    if (text_is_key_) {
      if (key_.size() < KEY_MOST_BYTES) {
        key_.push_back(c);
      } else {
        // Too long to be a key looked for: not read further.
        text_is_key_ = false;
        // An empty key matches neither name, so the value that follows is read as any other.
        key_of(frames_.back()).clear();
        frames_.back().key_known = true;
        key_.clear();
      }
      if (!in_text_ && text_is_key_) key_read();
    }
    return true;
  }
  switch (c) {
    case '"': {
      in_text_ = true;
      escaped_ = false;
      text_is_key_ = false;
      // A text is a key only right after the map opens or after a comma in it. In maps of the role
      // `other` keys are passed over unread, as no list is looked for there.
      if (!frames_.empty() && frames_.back().object && frames_.back().expect_key) {
        Frame& frame = frames_.back();
        frame.expect_key = false;
        frame.key_known = false;
        if (frame.role != Frame::Role::other) {
          text_is_key_ = true;
          key_.assign(1, '"');
        }
      }
      return true;
    }
    case '{':
    case '[':
      open_value(c);
      return true;
    case '}':
    case ']':
      // A closing mark is not matched against the one that opened it, and one with nothing open is
      // kept and changes nothing.
      if (!frames_.empty()) frames_.pop_back();
      return true;
    case ',':
      if (!frames_.empty() && frames_.back().object) {
        frames_.back().expect_key = true;
        // Forgets the key of a plain value such as `"a":1`, which opens nothing and so leaves
        // `key_known` set.
        frames_.back().key_known = false;
      }
      return true;
    default:
      return true;
  }
}

void LongLine::key_read() {
  Frame& frame = frames_.back();
  std::string key;
  try {
    // Parsed rather than compared as bytes, so that escapes are resolved. A key that does not
    // parse stays empty and matches nothing.
    const base::Json parsed = base::loads(key_);
    if (parsed.is_string()) key = parsed.get<std::string>();
  } catch (const base::ValueError&) {
    // Not a key at all: the rest of the line does not parse either.
  }
  key_.clear();
  text_is_key_ = false;
  // Of keys repeated in an object the last counts: one that would stand
  // for the list taken out, or lead to another, comes after it only in a
  // line that cannot be read so.
  if (list_at_ != IdentityListAt::none &&
      ((frame.role == Frame::Role::root && (key == PROVENANCE_KEY || key == IDENTITIES_KEY)) ||
       (frame.role == Frame::Role::provenance && key == IDENTITIES_KEY)))
    refuse(LongLineRefused::Why::not_an_identity_list);
  key_of(frame) = std::move(key);
  frame.key_known = true;
}

void LongLine::open_value(char c) {
  // The level this list or map takes; the identity list takes one too.
  if (frames_.size() + 1 > static_cast<std::size_t>(base::kMaxDepth)) refuse(LongLineRefused::Why::too_deep);
  Frame opened;
  opened.object = c == '{';
  opened.expect_key = opened.object;
  if (frames_.empty()) {
    if (opened.object) opened.role = Frame::Role::root;
    frames_.push_back(opened);
    return;
  }
  // This reference is into `frames_`, so it must not be used after the push_back at the end, which
  // may move the frames.
  Frame& parent = frames_.back();
  const bool keyed = parent.object && parent.key_known;
  // A key serves one value only.
  parent.key_known = false;
  const bool role_keyed = keyed && parent.role != Frame::Role::other;
  // Only a map directly under the root's key gets this role; the same key deeper down, or a map
  // within a list, leads nowhere.
  if (role_keyed && opened.object && parent.role == Frame::Role::root && key_of(parent) == PROVENANCE_KEY)
    opened.role = Frame::Role::provenance;
  if (role_keyed && !opened.object && key_of(parent) == IDENTITIES_KEY) {
    if (list_at_ != IdentityListAt::none) refuse(LongLineRefused::Why::not_an_identity_list);
    list_at_ = parent.role == Frame::Role::root ? IdentityListAt::tombstone : IdentityListAt::node;
    list_ = ListState::first;
    // The list holds texts only, so it opens no frame of its own.
    return;
  }
  frames_.push_back(opened);
}

// Returns false for all but the closing bracket. The opening one was kept by `step`, so "[]" is
// what remains in the rest.
bool LongLine::step_in_list(char c) {
  switch (list_) {
    case ListState::first:
    case ListState::item:
      if (is_blank(c)) return false;
      // The end is accepted here only before the first item: `[]` passes, while `["a",]` is in the
      // state `item` at its bracket and is refused.
      if (c == ']' && list_ == ListState::first) {
        list_ = ListState::outside;
        return true;
      }
      if (c != '"') refuse(LongLineRefused::Why::not_an_identity_list);
      item_.assign(1, '"');
      escaped_ = false;
      item_plain_ = true;
      list_ = ListState::in_item;
      return false;
    case ListState::after_item:
      if (is_blank(c)) return false;
      if (c == ',') {
        list_ = ListState::item;
        return false;
      }
      if (c != ']') refuse(LongLineRefused::Why::not_an_identity_list);
      list_ = ListState::outside;
      return true;
    case ListState::in_item: {
      if (item_.size() >= max_bytes_) refuse(LongLineRefused::Why::identity_too_long);
      item_.push_back(c);
      const auto byte = static_cast<unsigned char>(c);
      // The escaped byte is taken as it is, so `\"` does not end the item.
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
        item_plain_ = false;
      } else if (c == '"') {
        item_read();
        list_ = ListState::after_item;
      } else if (byte < 0x20 || byte >= 0x80) {
        item_plain_ = false;
      }
      return false;
    }
    case ListState::outside:
      break;
  }
  return true;
}

void LongLine::item_read() {
  std::string identity;
  if (item_plain_) {
    // Cuts off the two quotes: the six bytes `"ab12"` give the four from position 1. Other items
    // go through the parser, which resolves escapes and refuses malformed text.
    identity.assign(item_, 1, item_.size() - 2);
  } else {
    try {
      base::Json parsed = base::loads(item_);
      identity = std::move(parsed.get_ref<std::string&>());
    } catch (const base::ValueError&) {
      refuse(LongLineRefused::Why::not_an_identity_list);
    }
  }
  // clear() alone would keep the capacity, and one huge item would hold its memory for the rest of
  // the line.
  if (item_.capacity() > ITEM_KEPT_CAPACITY) std::string().swap(item_);
  item_.clear();
  if (take_) take_(std::move(identity));
}

bool takes_identity_list(const base::Json& kind, const base::Json& record, IdentityListAt at) {
  switch (at) {
    case IdentityListAt::node: {
      // The map check comes first, as `find` below looks up a key. A tombstone's record is not
      // looked at.
      if (kind != "node" || !record.is_object()) return false;
      const auto id = record.find("id");
      return id != record.end() && id->is_string();
    }
    case IdentityListAt::tombstone:
      return kind == "tombstone";
    case IdentityListAt::none:
      break;
  }
  return false;
}

}  // namespace orvel::storage
