// Batch requests and tickets.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvel/llm/batch_types.hpp"
#include "support/fake_llm_provider.hpp"

namespace {

using orvel::base::Json;
using orvel::llm::BatchRequest;
using orvel::llm::BatchStatus;
using orvel::llm::BatchTicket;
using orvel::llm::LLMResponse;

using SteadyClock = std::chrono::steady_clock;

TEST(LlmBatch, RequestDefaults) {
  BatchRequest a{.custom_id = "1", .prompt = "p"};
  const BatchRequest b{.custom_id = "2", .prompt = "p"};
  EXPECT_EQ(a.model, "claude-haiku-4-5-20251101");
  EXPECT_EQ(a.temperature, 0.3);
  EXPECT_EQ(a.max_tokens, 1024);
  EXPECT_EQ(a.system_prompt, std::nullopt);
  // The write goes to one request and the check reads the other, so default metadata shared
  // between requests would fail here.
  a.metadata["k"] = 1;
  EXPECT_TRUE(b.metadata.empty());
  EXPECT_EQ(orvel::llm::batch_status_value(BatchStatus::FAILED), "failed");
}

TEST(LlmBatch, TicketStatesAndWaits) {
  BatchTicket t("r1");
  EXPECT_EQ(t.status(), BatchStatus::QUEUED);
  EXPECT_FALSE(t.is_done());
  auto t0 = SteadyClock::now();
  // Both waits return nullopt because no result is stored yet, but the second must really block.
  // The bound of 0.045 leaves 5 ms below the 0.05 s asked for, to allow for timer rounding.
  EXPECT_EQ(t.wait(0), std::nullopt);
  EXPECT_EQ(t.wait(0.05), std::nullopt);
  EXPECT_GE(std::chrono::duration<double>(SteadyClock::now() - t0).count(), 0.045);

  t.mark_submitted("batch-7");
  EXPECT_EQ(t.status(), BatchStatus::SUBMITTED);
  EXPECT_EQ(t.batch_id(), "batch-7");
  EXPECT_FALSE(t.is_done());

  t.complete(LLMResponse{.content = "answer"});
  EXPECT_TRUE(t.is_done());
  // Waiting twice shows that wait() leaves the result in the ticket, so several callers can read
  // it.
  for (int i = 0; i < 2; ++i) {
    const auto r = t.wait();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->content, "answer");
  }

  BatchTicket failed("r2");
  failed.fail("quota");
  EXPECT_TRUE(failed.is_done());
  EXPECT_EQ(failed.error(), "quota");
  // A failed ticket gives nullopt just as a time-out does. Callers need is_done() or error() to
  // tell the two apart.
  EXPECT_EQ(failed.wait(), std::nullopt);

  // A final status without the flag: done, yet wait runs to its time-out.
  BatchTicket unsignalled("r3");
  // The plain setters store values without waking anyone. is_done() follows the status while
  // wait() follows the flag, and on time-out wait() still hands back the stored result.
  unsignalled.set_result(LLMResponse{.content = "x"});
  unsignalled.set_status(BatchStatus::COMPLETED);
  EXPECT_TRUE(unsignalled.is_done());
  t0 = SteadyClock::now();
  EXPECT_EQ(unsignalled.wait(0.05)->content, "x");
  EXPECT_GE(std::chrono::duration<double>(SteadyClock::now() - t0).count(), 0.045);
}

TEST(LlmBatch, TicketEqualityIgnoresTheFlag) {
  BatchTicket a("r");
  BatchTicket b("r");
  EXPECT_TRUE(a == b);
  // signal_done() changes only the flag, which equality leaves out; the error text below does
  // count.
  a.signal_done();
  EXPECT_TRUE(a == b);
  a.set_error("e");
  EXPECT_FALSE(a == b);
}

TEST(LlmBatch, CompletionOnAnotherThreadWakesTheWaiter) {
  BatchTicket t("r");
  std::thread completer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    t.complete(LLMResponse{.content = "late"});
  });
  const auto r = t.wait(30.0);
  // The join precedes the ASSERT because a failed ASSERT returns from the test, and destroying a
  // joinable std::thread terminates the process.
  completer.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->content, "late");
}

TEST(LlmBatch, FakeProviderSubmitsAndCompletes) {
  orvel::testing::FakeLLMProvider p;
  p.set_batch_support(true);
  std::vector<std::string> seen;
  p.submit_batch(BatchRequest{.custom_id = "a", .prompt = "p"},
                 [&](const std::shared_ptr<BatchTicket>& t) { seen.push_back(t->custom_id()); });
  ASSERT_EQ(p.submitted().size(), 1u);
  EXPECT_FALSE(p.submitted()[0].ticket->is_done());
  // The index picks the ticket in submission order. The callback has run by the time this call
  // returns, so seen can be read without waiting.
  p.complete_batch(0, LLMResponse{.content = "done"});
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
  EXPECT_EQ(p.submitted()[0].ticket->wait(0)->content, "done");
}

}  // namespace
