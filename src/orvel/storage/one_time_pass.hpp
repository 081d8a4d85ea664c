#pragma once
// The one-time passes of a store's opening: the schema migration, the move
// of the switch identities to keys, the heal that seals what an earlier
// version left in clear (and the rewrite that clears it away), and the
// settling of the forget tombstones an earlier version wrote. Each may take
// long on a large store, before the daemon can listen, so each says in the
// log, before it begins, what it is and how large, and when it has ended.
// The log is what `orvel start` and `orvel status` read to tell the user what
// a daemon that does not answer yet is doing.
//
// A stop asked for while a store opens (the interrupt flag raised, as the
// daemon's stop signals raise it while it opens its store) lets the pass
// under way end, and no pass begins after it: the opening ends with
// OpeningStopped in its place. Each pass gives the room its log took back
// once it has ended, whether it succeeded or failed (SQLiteBackend), so the
// disk holds no more after it than before.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/platform/console.hpp"

namespace orvel::storage {

// The texts that begin and end a pass's lines, after the logger's prefix.
inline constexpr std::string_view ONE_TIME_PASS_BEGINS = "one-time pass under way: ";
inline constexpr std::string_view ONE_TIME_PASS_ENDED = "one-time pass ended: ";

// Held while a pass runs: its line as it is made, its end line as it goes
// (also when the pass fails). `what` names the pass and its size, as the user
// reads it ("moving the 1120000 switch record identities of orvel.db ...").
// A pass the user must be warned of has its line logged as a warning, with
// `warning` after its name; the end line names the pass alone. A pass that
// a stop came before does not begin: the constructor throws OpeningStopped,
// logging nothing.
class OneTimePass {
 public:
  explicit OneTimePass(std::string what, std::string warning = {});
  ~OneTimePass();
  OneTimePass(const OneTimePass&) = delete;
  OneTimePass& operator=(const OneTimePass&) = delete;

 private:
  std::string what_;
};

// How many passes this thread has begun, for a step of an opening to tell
// whether it ran one.
std::uint64_t one_time_passes_begun_here() noexcept;

// The opening of a store ended by a stop before a one-time pass began (the
// passes before it have ended, each whole): the store is as those passes
// left it, and the next opening begins where this one ended.
class OpeningStopped : public platform::Interrupted {
 public:
  explicit OpeningStopped(std::string_view pass);
};

// What the lines of one run's log (the daemon's output since its start
// marker) say of its passes, read a line at a time: those begun, in order,
// and the one under way (the latest begun and not ended), if any. An end
// line ends the latest pass begun whose line begins with the name it gives.
class OneTimePasses {
 public:
  void read_line(std::string_view line);
  const std::vector<std::string>& begun() const { return begun_; }
  std::optional<std::string> under_way() const;

 private:
  std::vector<std::string> begun_;
  std::vector<std::string> open_;
};
OneTimePasses one_time_passes_in(std::string_view log_text);

}  // namespace orvel::storage
