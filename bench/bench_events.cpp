// The event bus against a plain loop, and its round-trip latency.
//
// BM_BusThroughput/<subscribers>: a bus with 4 workers and 1, 4 or 16
// handlers on one kind, each doing about 1 us of fixed work (FNV-1a over
// 1 KiB). One iteration publishes 10,000 events and waits for every delivery;
// then the same handler calls run from a plain loop over std::functions on one
// thread. Counters: deliveries_per_s (bus), direct_deliveries_per_s, and
// bus_vs_direct = bus time / direct time over the whole run (goal: at most 1.0
// with 4 and 16 subscribers, at most 1.5 with 1).
// BM_EmitSyncLatency/<subscribers>: single events through emit_sync on an
// otherwise idle bus; counters p50_us and p99_us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/log.hpp"
#include "orvel/events/bus.hpp"

namespace {

using orvel::events::Event;
using orvel::events::EventBus;
using orvel::events::EventPtr;
using orvel::events::EventType;
using orvel::events::TaskFuture;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 4;
constexpr std::size_t kEvents = 10'000;

// The handlers' fixed work: FNV-1a over 1 KiB.
const std::array<std::uint8_t, 1024>& work_buffer() {
  static const auto buffer = [] {
    std::array<std::uint8_t, 1024> b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return b;
  }();
  return buffer;
}

std::uint64_t fnv1a(std::uint64_t seed) {
  std::uint64_t h = 14695981039346656037ull ^ seed;
  for (std::uint8_t byte : work_buffer()) {
    h ^= byte;
    h *= 1099511628211ull;
  }
  return h;
}

// One result slot per handler, apart from the others' cache lines.
struct alignas(64) Slot {
  std::atomic<std::uint64_t> value{0};
};

std::vector<std::function<void(const Event&)>> make_functions(std::vector<Slot>& slots) {
  std::vector<std::function<void(const Event&)>> fns;
  for (Slot& slot : slots) {
    fns.emplace_back([&slot](const Event& e) {
      slot.value.store(fnv1a(static_cast<std::uint64_t>(e.timestamp().us)), std::memory_order_relaxed);
    });
  }
  return fns;
}

std::vector<EventPtr> make_events(std::size_t n) {
  std::vector<EventPtr> events;
  events.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    events.push_back(std::make_shared<const Event>(orvel::events::create_event(
        EventType::NODE_CREATED, orvel::base::Json{{"node_id", i}}, "bench")));
  }
  return events;
}

void BM_BusThroughput(benchmark::State& state) {
  orvel::base::set_log_level(spdlog::level::warn);
  const auto subscribers = static_cast<std::size_t>(state.range(0));
  std::vector<Slot> slots(subscribers);
  const auto fns = make_functions(slots);
  const auto events = make_events(kEvents);

  EventBus bus({.max_workers = kWorkers});
  for (std::size_t i = 0; i < subscribers; ++i) bus.subscribe(EventType::NODE_CREATED, orvel::events::make_handler(fns[i]));

  std::vector<TaskFuture> futures;
  futures.reserve(kEvents * subscribers);
  double bus_seconds = 0, direct_seconds = 0;
  for (auto _ : state) {
    futures.clear();
    const auto t0 = Clock::now();
    for (const EventPtr& e : events) {
      auto f = bus.emit(e);
      futures.insert(futures.end(), std::make_move_iterator(f.begin()), std::make_move_iterator(f.end()));
    }
    for (const TaskFuture& f : futures) f.wait();
    const auto t1 = Clock::now();
    for (const EventPtr& e : events)
      for (const auto& fn : fns) fn(*e);
    const auto t2 = Clock::now();

    const double bus_s = std::chrono::duration<double>(t1 - t0).count();
    bus_seconds += bus_s;
    direct_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(bus_s);
  }
  const double deliveries = static_cast<double>(state.iterations()) * static_cast<double>(kEvents * subscribers);
  state.counters["deliveries_per_s"] = deliveries / bus_seconds;
  state.counters["direct_deliveries_per_s"] = deliveries / direct_seconds;
  state.counters["bus_vs_direct"] = bus_seconds / direct_seconds;
  if (bus.get_stats().events_delivered.load() != static_cast<std::int64_t>(deliveries))
    state.SkipWithError("not every handler call was delivered");
}
BENCHMARK(BM_BusThroughput)->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_EmitSyncLatency(benchmark::State& state) {
  orvel::base::set_log_level(spdlog::level::warn);
  const auto subscribers = static_cast<std::size_t>(state.range(0));
  std::vector<Slot> slots(subscribers);
  const auto fns = make_functions(slots);
  const auto events = make_events(1024);

  EventBus bus({.max_workers = kWorkers});
  for (std::size_t i = 0; i < subscribers; ++i) bus.subscribe(EventType::NODE_CREATED, orvel::events::make_handler(fns[i]));

  std::vector<double> samples;
  std::size_t next = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    bus.emit_sync(events[next]);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    next = (next + 1) % events.size();
  }
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}
BENCHMARK(BM_EmitSyncLatency)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
