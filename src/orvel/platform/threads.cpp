#include "orvel/platform/threads.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <system_error>

#include <sys/resource.h>

#include "orvel/base/log.hpp"

namespace orvel::platform {

namespace detail {

// What a thread's body threw, kept from the body's end until its owner
// joins; once nothing will join (detached), logged instead.
struct ThreadOutcome {
  std::mutex mu;
  std::exception_ptr thrown;
  bool detached = false;
};

}  // namespace detail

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

std::string address_space_note() {
  if (const auto as = soft_limit(RLIMIT_AS))
    return "; the address-space limit (RLIMIT_AS) is " + std::to_string(*as / 1024) + " KiB";
  return {};
}

// Logs what a thread nothing waits for threw. Never throws: it runs where
// the thread ends, and memory may be short.
void log_unwaited(const std::exception_ptr& thrown) noexcept {
  try {
    threads_logger()->error("a thread that nothing waits for ended on an error: {}", base::error_text(thrown));
  } catch (...) {
  }
}

// Keeps what the body threw for its owner, or logs it when none will join.
void keep(detail::ThreadOutcome& outcome, std::exception_ptr thrown) noexcept {
  bool detached = false;
  {
    std::lock_guard<std::mutex> hold(outcome.mu);
    detached = outcome.detached;
    if (!detached) outcome.thrown = thrown;
  }
  if (detached) log_unwaited(thrown);
}

// Starts `body` on a thread of its own, whatever it throws kept in
// `outcome`. Counted as running from before its start, so that a thread
// joined is never counted and one started always is.
std::thread launch(std::function<void()> body, std::shared_ptr<detail::ThreadOutcome> outcome) {
  refuse_if_told();
  running().fetch_add(1);
  try {
    return std::thread([body = std::move(body), outcome = std::move(outcome)] {
      struct Done {
        ~Done() { running().fetch_sub(1); }
      } done;
      try {
        body();
      } catch (const abi::__forced_unwind&) {
        throw;  // a cancellation unwinds the thread to its end
      } catch (...) {
        keep(*outcome, std::current_exception());
      }
    });
  } catch (...) {
    running().fetch_sub(1);
    throw;
  }
}


}  // namespace

Thread::Thread() noexcept = default;

Thread::Thread(std::thread thread, std::shared_ptr<detail::ThreadOutcome> outcome) noexcept
    : thread_(std::move(thread)), outcome_(std::move(outcome)) {}

Thread::Thread(Thread&& other) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    let_go();
    thread_ = std::move(other.thread_);
    outcome_ = std::move(other.outcome_);
  }
  return *this;
}

Thread::~Thread() { let_go(); }

void Thread::join() {
  thread_.join();
  std::exception_ptr thrown;
  if (outcome_) {
    std::lock_guard<std::mutex> hold(outcome_->mu);
    thrown = std::move(outcome_->thrown);
  }
  outcome_.reset();
  if (thrown) std::rethrow_exception(thrown);
}

std::exception_ptr Thread::join_caught() noexcept {
  if (!thread_.joinable()) return nullptr;
  if (thread_.get_id() == std::this_thread::get_id()) {
    detach();
    return nullptr;
  }
  try {
    join();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

void Thread::join_logged(std::string_view what) noexcept {
  const std::exception_ptr thrown = join_caught();
  if (!thrown) return;
  try {
    threads_logger()->warn("{} ended on an error: {}", what, base::error_text(thrown));
  } catch (...) {
  }
}

void Thread::detach() noexcept {
  if (!thread_.joinable()) return;
  std::exception_ptr thrown;
  if (outcome_) {
    std::lock_guard<std::mutex> hold(outcome_->mu);
    outcome_->detached = true;
    thrown = std::move(outcome_->thrown);
  }
  outcome_.reset();
  try {
    thread_.detach();
  } catch (...) {
  }
  if (thrown) log_unwaited(thrown);
}

void Thread::let_go() noexcept {
  if (const std::exception_ptr thrown = join_caught()) log_unwaited(thrown);
}

Thread start_thread(std::function<void()> body) {
  auto outcome = std::make_shared<detail::ThreadOutcome>();
  std::thread thread = launch(std::move(body), outcome);
  return Thread(std::move(thread), std::move(outcome));
}

std::size_t start_threads(std::vector<Thread>& threads, std::size_t count,
                          const std::function<void(std::size_t)>& body, std::string_view what) {
  // The refusal's text is built inside the catch-all too: under a memory
  // shortage it can fail itself, and the caller must still learn how many
  // threads started (its own destructor ends them).
  const auto refused = [&](std::size_t i, const auto& why) {
    try {
      threads_logger()->warn("{} thread {} of {} could not be started ({}); the work goes on on the {} started and "
                             "the caller's",
                             what, i + 1, count, thread_start_refusal(why), i);
    } catch (...) {
    }
    return i;
  };
  try {
    threads.reserve(threads.size() + count);
  } catch (const std::bad_alloc&) {
    return refused(0, std::string_view("out of memory"));
  }
  for (std::size_t i = 0; i < count; ++i) {
    try {
      threads.push_back(start_thread([body, i] { body(i); }));
    } catch (const std::system_error& e) {
      return refused(i, e);
    } catch (const std::bad_alloc& e) {
      return refused(i, e);
    }
  }
  return count;
}

std::string thread_start_refusal(std::string_view reason) {
  std::string text(reason);
  if (const auto nproc = soft_limit(RLIMIT_NPROC))
    text += "; this user's process limit (RLIMIT_NPROC) is " + std::to_string(*nproc);
  return text + address_space_note();
}

std::string thread_start_refusal(const std::exception& refused) {
  if (dynamic_cast<const std::bad_alloc*>(&refused) != nullptr) return thread_start_refusal("out of memory");
  return thread_start_refusal(refused.what());
}

std::string out_of_memory_text() { return "out of memory" + address_space_note(); }

std::string error_text(const std::exception& error) {
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return out_of_memory_text();
  return error.what();
}

void fail_thread_starts_from(std::optional<std::size_t> nth) {
  RefusedStarts& r = refused_starts();
  std::lock_guard<std::mutex> hold(r.mu);
  r.left = nth;
}

std::size_t started_threads_running() { return running().load(); }

}  // namespace orvel::platform
