// A parse that meets an allocation that fails ends with std::bad_alloc, never
// the program: each allocation a parse makes is made to fail in its turn,
// also those the parse's unwinding would make while it drops what it built.
// A released value then goes, and a text is told apart, without memory.
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"

namespace {

// Allocations on this thread that still succeed before one fails; -1: none fails.
thread_local long allocations_left = -1;
// Allocations made on this thread while counted.
thread_local long allocations_made = 0;

}  // namespace

// Every allocation of this test binary comes here; only the calling thread's
// own, within a FailingAllocations scope, can fail.
void* operator new(std::size_t size) {
  if (allocations_left == 0) throw std::bad_alloc();
  if (allocations_left > 0) --allocations_left;
  ++allocations_made;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace orvel::base {
namespace {

// From its start, the `after`-th allocation on this thread and every one
// after it fail, until it ends.
struct FailingAllocations {
  explicit FailingAllocations(long after) { allocations_left = after; }
  ~FailingAllocations() { allocations_left = -1; }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

// How many allocations `work` makes on this thread.
long allocations_of(const std::function<void()>& work) {
  const long before = allocations_made;
  work();
  return allocations_made - before;
}

// Lines as an export holds them: maps of lists of maps, texts past the
// in-place buffer, a map of more than eight members (its keys indexed while
// duplicates are sought) and one with a key given twice.
std::string record_line() {
  std::string vector = "[";
  for (int i = 0; i < 48; ++i) vector += (i ? "," : "") + std::to_string(i) + ".125";
  vector += "]";
  return R"({"record":"node","id":"memory-0001-with-a-long-id","content":"a memory long enough to leave the buffer",)"
         R"("content_embedding":)" +
         vector +
         R"(,"provenance":{"sources":[{"kind":"switch","lines":["one line of text","another line of text"]},)"
         R"({"kind":"import","nested":[[1,2,{"deep":"a text inside three levels of lists"}]]}]}})";
}
std::string wide_map() {
  std::string text = "{";
  for (int i = 0; i < 12; ++i) text += std::string(i ? "," : "") + "\"member number " + std::to_string(i) + "\":[" +
                                       std::to_string(i) + ",{\"x\":\"a value past the buffer\"}]";
  return text + "}";
}

struct ParseCase {
  const char* name;
  std::string text;
};

class ParseUnderFailingAllocations : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseUnderFailingAllocations, EachFailureIsTheParsesError) {
  const std::string& text = GetParam().text;
  const std::vector<std::pair<const char*, std::function<Json()>>> parsers = {
      {"loads", [&] { return loads(text); }},
      {"loads_bounded", [&] { return loads_bounded(text, std::uint64_t{1} << 30); }},
  };
  for (const auto& [parser, parse] : parsers) {
    Json whole;
    const long needed = allocations_of([&] { whole = parse(); });
    ASSERT_GT(needed, 10) << parser;
    for (long k = 0; k <= needed; ++k) {
      bool failed = false;
      Json value;
      {
        FailingAllocations failing(k);
        try {
          value = parse();
        } catch (const std::bad_alloc&) {
          failed = true;
        }
      }
      EXPECT_EQ(failed, k < needed) << parser << ", allocation " << k << " of " << needed;
      if (!failed) {
        EXPECT_EQ(value, whole) << parser;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, ParseUnderFailingAllocations,
                         ::testing::Values(ParseCase{"record", record_line()}, ParseCase{"wide_map", wide_map()},
                                           ParseCase{"key_twice", R"({"k":[1,{"a":"text past the buffer"}],)"
                                                                  R"("other key":"x","k":[{"b":[2,3]}]})"},
                                           ParseCase{"lists", R"([[["a text past the buffer"],{"m":[1]}],[]])"}),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(JsonRelease, AReleasedValueGoesWithoutMemoryAndTextsAreToldApartWithout) {
  std::optional<Json> value = loads(record_line());
  const Json kind = value->at("record");
  const Json number = 7;
  bool emptied = false;
  bool node = false;
  bool edge = true;
  bool seven = true;
  {
    FailingAllocations none_left(0);
    release(*value);
    emptied = value->empty();
    value.reset();  // the library's destructor of the emptied value
    node = is_text(kind, "node");
    edge = is_text(kind, "edge");
    seven = is_text(number, "7");
  }
  EXPECT_TRUE(emptied);
  EXPECT_TRUE(node);
  EXPECT_FALSE(edge);
  EXPECT_FALSE(seven);
}

}  // namespace
}  // namespace orvel::base
