// Threads started through platform::start_thread: what a body throws (an
// allocation that fails among it) reaches the thread that joins it, never the
// program's end; a handle that goes while its thread runs joins it; a pool
// works on the threads the system let it start; and a refusal names the
// limits that bound it.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iomanip>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/platform/threads.hpp"
#include "support/in_child.hpp"
#include "support/log_capture.hpp"
#include "support/refused_thread_starts.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace orvel::platform {
namespace {

using orvel::testing::LogCapture;
using orvel::testing::RefusedThreadStarts;

// What a body throws, and what its joiner must find.
struct Thrown {
  const char* name;
  std::function<void()> body;
  // Whether `error` is what the body threw (null: it returned).
  std::function<bool(const std::exception_ptr& error)> is_it;
};

bool rethrown_as_bad_alloc(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
  }
  return false;
}

const Thrown kThrown[] = {
    {"returns", [] {}, [](const std::exception_ptr& e) { return e == nullptr; }},
    {"bad_alloc", [] { throw std::bad_alloc(); }, [](const std::exception_ptr& e) { return e && rethrown_as_bad_alloc(e); }},
    {"allocation_that_fails",
     [] {
       // More than the address space can give: the allocator refuses it.
       std::vector<char> huge;
       huge.reserve(std::size_t{1} << 62);
     },
     [](const std::exception_ptr& e) {
       try {
         if (e) std::rethrow_exception(e);
       } catch (const std::bad_alloc&) {
         return true;
       } catch (const std::length_error&) {
         return true;  // a library that checks the size first says so instead
       } catch (...) {
       }
       return false;
     }},
    {"runtime_error", [] { throw std::runtime_error("the work failed"); },
     [](const std::exception_ptr& e) {
       try {
         if (e) std::rethrow_exception(e);
       } catch (const std::runtime_error& r) {
         return std::string(r.what()) == "the work failed";
       }
       return false;
     }},
    {"no_std_exception", [] { throw 42; },
     [](const std::exception_ptr& e) {
       try {
         if (e) std::rethrow_exception(e);
       } catch (int i) {
         return i == 42;
       } catch (...) {
       }
       return false;
     }},
};

class ThreadBody : public ::testing::TestWithParam<Thrown> {};

TEST_P(ThreadBody, ItsJoinerGetsWhatItThrewConcurrency) {
  const Thrown& c = GetParam();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  if (std::string(c.name) == "allocation_that_fails")
    GTEST_SKIP() << "the sanitizer ends a program whose allocation is larger than it serves";
#endif
  const std::size_t running = started_threads_running();
  // join() rethrows it ...
  Thread joined = start_thread(c.body);
  std::exception_ptr from_join;
  try {
    joined.join();
  } catch (...) {
    from_join = std::current_exception();
  }
  EXPECT_TRUE(c.is_it(from_join));
  EXPECT_FALSE(joined.joinable());
  // ... and join_caught() hands it back.
  Thread caught = start_thread(c.body);
  EXPECT_TRUE(c.is_it(caught.join_caught()));
  // The same on the threads of a pool, each joiner its own thread's.
  std::vector<Thread> pool;
  ASSERT_EQ(start_threads(pool, 3, [&](std::size_t i) { if (i == 1) c.body(); }, "the test pool"), 3u);
  for (std::size_t i = 0; i < pool.size(); ++i) {
    const std::exception_ptr error = pool[i].join_caught();
    if (i == 1)
      EXPECT_TRUE(c.is_it(error));
    else
      EXPECT_EQ(error, nullptr);
  }
  EXPECT_EQ(started_threads_running(), running);
}

INSTANTIATE_TEST_SUITE_P(Bodies, ThreadBody, ::testing::ValuesIn(kThrown),
                         [](const ::testing::TestParamInfo<Thrown>& info) { return info.param.name; });

TEST(ThreadHandle, OneThatGoesWhileItsThreadRunsJoinsItAndLogsWhatItThrew) {
  LogCapture logs;
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  std::atomic<bool> ended{false};
  {
    Thread handle = start_thread([gone, &ended] {
      gone.wait();
      ended = true;
      throw std::runtime_error("thrown with nobody joining");
    });
    go.set_value();
  }  // the handle goes: it joins
  EXPECT_TRUE(ended);
  EXPECT_EQ(logs.count(spdlog::level::err, "a thread that nothing waits for ended on an error: thrown with nobody joining"),
            1u)
      << logs.text();

  // A handle moved onto one whose thread runs joins that one first.
  Thread first = start_thread([] { throw std::runtime_error("the first thread's error"); });
  first = start_thread([] {});
  first.join();
  EXPECT_EQ(logs.count(spdlog::level::err, "the first thread's error"), 1u) << logs.text();
}

TEST(ThreadHandle, ADetachedThreadsErrorIsLogged) {
  LogCapture logs;
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  Thread handle = start_thread([gone] {
    gone.wait();
    throw std::runtime_error("thrown after the detach");
  });
  handle.detach();
  EXPECT_FALSE(handle.joinable());
  go.set_value();
  EXPECT_TRUE(orvel::testing::wait_until([&] { return logs.count(spdlog::level::err, "thrown after the detach") == 1; }))
      << logs.text();
}

TEST(ThreadStart, ARefusedStartIsTheStartersErrorAndAPoolGoesOnWithWhatStarted) {
  LogCapture logs;
  const std::size_t running = started_threads_running();
  {
    RefusedThreadStarts refused(0);
    try {
      start_thread([] {});
      ADD_FAILURE() << "the start was not refused";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EAGAIN);
    }
  }
  std::vector<Thread> pool;
  std::atomic<int> ran{0};
  {
    RefusedThreadStarts refused(2);
    EXPECT_EQ(start_threads(pool, 4, [&](std::size_t) { ++ran; }, "the test pool"), 2u);
  }
  for (Thread& t : pool) t.join();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(logs.count(spdlog::level::warn, "the test pool thread 3 of 4 could not be started (the thread could not "
                                            "be started: Resource temporarily unavailable"),
            1u)
      << logs.text();
  EXPECT_EQ(started_threads_running(), running);
}

TEST(ThreadStart, ARefusalNamesTheLimitsThatBoundIt) {
  // Soft limits within the hard ones, set in a child: they are its own.
  const auto within = [](int resource, rlim_t wanted) {
    rlimit now{};
    ::getrlimit(resource, &now);
    return rlimit{now.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, now.rlim_max), now.rlim_max};
  };
  // Far above what any process here takes, sanitizers' shadows included.
  const rlimit address_space = within(RLIMIT_AS, rlim_t{1} << 50);
  const rlimit processes = within(RLIMIT_NPROC, 123456);
  const orvel::testing::TempDir dir;
  const auto report = orvel::testing::reported_by_child(
      dir / "report", [&](std::ostream& out) {
        if (::setrlimit(RLIMIT_AS, &address_space) != 0 || ::setrlimit(RLIMIT_NPROC, &processes) != 0) return 2;
        out << "refusal " << std::quoted(thread_start_refusal(std::system_error(EAGAIN, std::generic_category())))
            << "\n";
        out << "out_of_memory " << std::quoted(thread_start_refusal(std::bad_alloc())) << "\n";
        out << "text " << std::quoted(out_of_memory_text()) << "\n";
        return 0;
      });
  ASSERT_EQ(report.status, 0);
  const std::string as = "; the address-space limit (RLIMIT_AS) is " + std::to_string(address_space.rlim_cur / 1024) + " KiB";
  const std::string limits = "; this user's process limit (RLIMIT_NPROC) is " + std::to_string(processes.rlim_cur) + as;
  EXPECT_EQ(report.seen.at("refusal"), "Resource temporarily unavailable" + limits);
  EXPECT_EQ(report.seen.at("out_of_memory"), "out of memory" + limits);
  EXPECT_EQ(report.seen.at("text"), "out of memory" + as);
}

}  // namespace
}  // namespace orvel::platform
