/*
 * Logs where a one-time pass begins and ends, and finds those passes again in a log's text.
 * OneTimePass writes one line when made and one when destroyed; OneTimePasses looks for the same
 * two marker texts, so writer and reader must change together. The count of passes begun is kept
 * per thread.
 */
#include "orvel/storage/one_time_pass.hpp"

#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"

namespace orvel::storage {

namespace {

const base::Logger& passes_logger() {
  static const base::Logger& l = base::get_logger("orvel.storage.opening");
  return l;
}

thread_local std::uint64_t passes_begun_here = 0;

}  // namespace

std::uint64_t one_time_passes_begun_here() noexcept { return passes_begun_here; }

OpeningStopped::OpeningStopped(std::string_view pass)
    : platform::Interrupted("the opening stopped before the one-time pass '" + std::string(pass) +
                            "' began: the passes before it have ended, and the next opening goes on from there") {}

OneTimePass::OneTimePass(std::string what, std::string warning) : what_(std::move(what)) {
  // A throw here leaves the object unmade, so its destructor never runs and no end line appears.
  if (platform::interrupt_requested()) throw OpeningStopped(what_);
  ++passes_begun_here;
  if (warning.empty())
    passes_logger()->info("{}{}", ONE_TIME_PASS_BEGINS, what_);
  else
    passes_logger()->warn("{}{}; {}", ONE_TIME_PASS_BEGINS, what_, warning);
}

OneTimePass::~OneTimePass() {
  try {
    passes_logger()->info("{}{}", ONE_TIME_PASS_ENDED, what_);
  } catch (...) {
    // A log that cannot be written takes nothing from the pass.
  }
}

void OneTimePasses::read_line(std::string_view line) {
  if (const auto at = line.find(ONE_TIME_PASS_BEGINS); at != std::string_view::npos) {
    std::string what(line.substr(at + ONE_TIME_PASS_BEGINS.size()));
    begun_.push_back(what);
    open_.push_back(std::move(what));
  } else if (const auto end = line.find(ONE_TIME_PASS_ENDED); end != std::string_view::npos) {
    const std::string_view what = line.substr(end + ONE_TIME_PASS_ENDED.size());
    // Searched from the latest back, by prefix, because a begin line may carry a warning: "move;
    // slow" is ended by "move". An end line that matches nothing changes nothing.
    for (auto it = open_.rbegin(); it != open_.rend(); ++it)
      if (std::string_view(*it).substr(0, what.size()) == what) {
        // A reverse iterator's base lies one past its element, hence the step before converting.
        open_.erase(std::next(it).base());
        break;
      }
  }
}

std::optional<std::string> OneTimePasses::under_way() const {
  if (open_.empty()) return std::nullopt;
  return open_.back();
}

OneTimePasses one_time_passes_in(std::string_view log_text) {
  OneTimePasses out;
  for (const std::string_view line : base::split_line_ends(log_text)) out.read_line(line);
  return out;
}

}  // namespace orvel::storage
