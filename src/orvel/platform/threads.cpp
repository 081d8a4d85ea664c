#include "orvel/platform/threads.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <system_error>

#include <sys/resource.h>

#include "orvel/base/log.hpp"

namespace orvel::platform {

namespace {

const base::Logger& threads_logger() {
  static const base::Logger& l = base::get_logger("orvel.platform.threads");
  return l;
}

struct RefusedStarts {
  std::mutex mu;
  std::optional<std::size_t> left;  // starts that still succeed; none: no refusal
};

RefusedStarts& refused_starts() {
  static RefusedStarts r;
  return r;
}

std::atomic<std::size_t>& running() {
  static std::atomic<std::size_t> n{0};
  return n;
}

void refuse_if_told() {
  RefusedStarts& r = refused_starts();
  std::lock_guard<std::mutex> hold(r.mu);
  if (!r.left) return;
  if (*r.left == 0) throw std::system_error(EAGAIN, std::generic_category(), "the thread could not be started");
  --*r.left;
}

// The soft limit `resource` is held to; std::nullopt where it is unlimited
// or cannot be read.
std::optional<rlim_t> soft_limit(int resource) {
  struct rlimit lim {};
  if (::getrlimit(resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return lim.rlim_cur;
}

}  // namespace

std::string thread_start_refusal(std::string_view reason) {
  std::string text(reason);
  if (const auto nproc = soft_limit(RLIMIT_NPROC))
    text += "; this user's process limit (RLIMIT_NPROC) is " + std::to_string(*nproc);
  if (const auto as = soft_limit(RLIMIT_AS))
    text += "; the address-space limit (RLIMIT_AS) is " + std::to_string(*as / 1024) + " KiB";
  return text;
}

std::thread start_thread(std::function<void()> body) {
  refuse_if_told();
  // Counted from before its start, so that a thread joined is never counted
  // and one started always is.
  running().fetch_add(1);
  try {
    return std::thread([body = std::move(body)] {
      struct Done {
        ~Done() { running().fetch_sub(1); }
      } done;
      body();
    });
  } catch (...) {
    running().fetch_sub(1);
    throw;
  }
}

std::size_t start_threads(std::vector<std::thread>& threads, std::size_t count,
                          const std::function<void(std::size_t)>& body, std::string_view what) {
  threads.reserve(threads.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      threads.push_back(start_thread([body, i] { body(i); }));
    } catch (const std::system_error& e) {
      threads_logger()->warn("{} thread {} of {} could not be started ({}); the work goes on on the {} started and "
                             "the caller's",
                             what, i + 1, count, thread_start_refusal(e.what()), i);
      return i;
    } catch (const std::bad_alloc&) {
      threads_logger()->warn("{} thread {} of {} could not be started ({}); the work goes on on the {} started and "
                             "the caller's",
                             what, i + 1, count, thread_start_refusal("out of memory"), i);
      return i;
    }
  }
  return count;
}

void fail_thread_starts_from(std::optional<std::size_t> nth) {
  RefusedStarts& r = refused_starts();
  std::lock_guard<std::mutex> hold(r.mu);
  r.left = nth;
}

std::size_t started_threads_running() { return running().load(); }

}  // namespace orvel::platform
