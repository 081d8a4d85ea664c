// The language-model records, the provider's built-in operations against a
// scripted provider, and the normaliser of assistant turns.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/llm/protocol.hpp"
#include "support/fake_llm_provider.hpp"

namespace {

using orvel::base::Json;
using orvel::llm::ClassificationResult;
using orvel::llm::ExtractionResult;
using orvel::llm::LLMModel;
using orvel::llm::LLMResponse;
using orvel::llm::mark_tool_result_error;
using orvel::llm::normalize_assistant_turn;
using orvel::llm::Relationship;
using orvel::testing::FakeLLMProvider;

// ---------------------------------------------------------------------------
// Records

TEST(LlmRecords, ResponseDefaultsAndTotalTokens) {
  LLMResponse r{.content = "hi"};
  r.input_tokens = 120;
  r.output_tokens = 30;
  r.cache_read_input_tokens = 900;
  r.reasoning_tokens = 50;
  // Only input and output are added: 120 + 30 = 150. The 900 cached and 50 reasoning tokens are
  // reported separately and must not enter the sum.
  EXPECT_EQ(r.total_tokens(), 150);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.data, Json::object());
  EXPECT_EQ(r.model, "");

  // The default timestamp is read from the clock for each object as it is built. The checks use >=
  // because two readings close together can be equal.
  const auto before = orvel::base::system_clock().now();
  LLMResponse a{.content = "a"};
  LLMResponse b{.content = "b"};
  EXPECT_GE(a.timestamp, before);
  EXPECT_GE(b.timestamp, a.timestamp);
  a.data["k"] = 1;
  EXPECT_TRUE(b.data.empty());
}

TEST(LlmRecords, OtherRecordsDefaults) {
  const ClassificationResult c{.classification = "fact", .confidence = 0.9};
  EXPECT_EQ(c.memory_kind, "semantic");
  EXPECT_TRUE(c.entities.empty() && c.domains.empty());
  EXPECT_FALSE(c.needs_clarification);
  EXPECT_EQ(c.raw_response, std::nullopt);

  const ExtractionResult e;
  EXPECT_TRUE(e.entities.empty() && e.concepts.empty() && e.relationships.empty());
  const orvel::llm::ToolCallingResponse t;
  // Empty states differ between the records: error is nullopt here but an empty string in
  // StreamChunk, and data is nullopt here but an empty object in LLMResponse. A check written for
  // one record may not suit another.
  EXPECT_EQ(t.error, std::nullopt);
  EXPECT_EQ(t.data, std::nullopt);
  const orvel::llm::StreamChunk s{.type = "delta"};
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.tool_input, Json::object());
  const orvel::llm::LLMMetadata m{.provider_type = "x", .model = "y"};
  EXPECT_TRUE(m.is_available);
  EXPECT_EQ(m.rate_limit_remaining, std::nullopt);
}

TEST(LlmRecords, ModelIdentifiers) {
  EXPECT_EQ(LLMModel::CLAUDE_OPUS, LLMModel::CLAUDE_OPUS_4_5);
  EXPECT_EQ(orvel::llm::LLM_MODELS.size(), 10u);
  EXPECT_EQ(orvel::llm::LLM_MODELS.back(), LLMModel::DEFAULT);
  EXPECT_EQ(orvel::llm::llm_model_from_value("claude-opus-4-5-20251101"), LLMModel::CLAUDE_OPUS_4_5);
  // CLAUDE_OPUS is a second name for the same entry. Looking up by name accepts it, but turning
  // the model back into a name gives CLAUDE_OPUS_4_5, so an alias does not survive a round trip.
  EXPECT_EQ(orvel::llm::llm_model_name(LLMModel::CLAUDE_OPUS), "CLAUDE_OPUS_4_5");
  EXPECT_EQ(orvel::llm::llm_model_from_name("CLAUDE_OPUS"), LLMModel::CLAUDE_OPUS_4_5);
  EXPECT_TRUE(LLMModel::GEMINI_35_FLASH == "gemini-3.5-flash");
  EXPECT_TRUE(LLMModel::CLAUDE_SONNET == "claude-sonnet-4-6");
  EXPECT_FALSE(LLMModel::GPT_4O == "gpt-4o-mini");
  // An unknown value and an unknown name raise different error types, so a caller that tries both
  // lookups has to handle both.
  EXPECT_THROW(orvel::llm::llm_model_from_value("gpt-5"), orvel::base::ValueError);
  EXPECT_THROW(orvel::llm::llm_model_from_name("GPT5"), orvel::base::KeyError);
}

// ---------------------------------------------------------------------------
// Built-in operations

TEST(LlmBuiltins, ClassifySendsTheInstructionsAndReadsTheReply) {
  FakeLLMProvider p;
  // Replies are queued first and handed out in order, one for each provider call that follows.
  p.push_json(Json{{"classification", "fact"},
                   {"confidence", 0.95},
                   {"reasoning", "stated"},
                   {"memory_kind", "episodic"},
                   {"entities", {"Ada"}},
                   {"domains", {"history"}},
                   {"needs_clarification", true},
                   {"clarification_question", "When?"}});
  const ClassificationResult r = p.classify_epistemic("Ada wrote the first program", "a biography");
  const auto calls = p.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "complete_json");
  // The context is added after a blank line under its own heading. The whole prompt is compared,
  // so a changed line break fails the test.
  EXPECT_EQ(calls[0].prompt, "Classify this content:\n\nAda wrote the first program\n\nContext:\na biography");
  EXPECT_EQ(calls[0].system_prompt, std::string(orvel::llm::CLASSIFICATION_SYSTEM_PROMPT));
  EXPECT_EQ(calls[0].options.temperature, 0.3);
  EXPECT_EQ(r.classification, "fact");
  EXPECT_EQ(r.confidence, 0.95);
  EXPECT_EQ(r.reasoning, "stated");
  EXPECT_EQ(r.memory_kind, "episodic");
  EXPECT_EQ(r.entities, std::vector<std::string>{"Ada"});
  EXPECT_EQ(r.domains, std::vector<std::string>{"history"});
  EXPECT_TRUE(r.needs_clarification);
  EXPECT_EQ(r.clarification_question, "When?");
  ASSERT_TRUE(r.raw_response.has_value());
  // The script above gives no token count, so the 10 comes from the fake provider. It shows that
  // the full response is kept beside the parsed fields, usage included.
  EXPECT_EQ(r.raw_response->input_tokens, 10);

  // The instructions, to the letter at both ends.
  const std::string_view prompt = orvel::llm::CLASSIFICATION_SYSTEM_PROMPT;
  // The lengths 33 and 34 are those of the two literals, with the trailing space and the line
  // break counted. Changing either literal means changing its number as well.
  EXPECT_EQ(prompt.substr(0, 33), "You are an epistemic classifier. ");
  EXPECT_EQ(prompt.substr(prompt.size() - 34), "    \"clarification_question\": \"\"\n}");
  EXPECT_NE(prompt.find("1. Be conservative: prefer 'assumption' over 'fact' unless clearly verified\n"),
            std::string_view::npos);
}

TEST(LlmBuiltins, ClassifyFallbacksAndConversions) {
  FakeLLMProvider p;
  // Six replies are queued for the six calls below and are matched by position alone. Adding or
  // moving one shifts the reply that each later call receives.
  p.push_json(Json::object());        // success, no data, no error
  p.push_failure("Cannot connect");   // failed
  p.push_json(Json{{"confidence", "0.8"}});
  p.push_json(Json{{"classification", "rumour"}, {"confidence", 1.7}});
  p.push_json(Json{{"confidence", nullptr}});
  p.push_json(Json{{"confidence", "high"}});

  const ClassificationResult empty = p.classify_epistemic("c", std::string());
  EXPECT_EQ(p.calls()[0].prompt, "Classify this content:\n\nc");  // an empty context adds nothing
  EXPECT_EQ(empty.classification, "assumption");
  EXPECT_EQ(empty.confidence, 0.5);
  // A successful reply without data takes the same fallback as a failed one: "assumption" at 0.5.
  // With no error text to quote, the reason reads "No data returned"; the failed reply below puts
  // its own error there.
  EXPECT_EQ(empty.reasoning, "Classification failed: No data returned");
  ASSERT_TRUE(empty.raw_response.has_value());

  const ClassificationResult failed = p.classify_epistemic("c");
  EXPECT_EQ(failed.reasoning, "Classification failed: Cannot connect");
  EXPECT_FALSE(failed.raw_response->success);

  const ClassificationResult text_confidence = p.classify_epistemic("c");
  EXPECT_EQ(text_confidence.classification, "assumption");
  // Numeric text is converted, so "0.8" becomes 0.8. The keys missing from this reply take their
  // defaults, including "assumption" for the classification, although the call itself succeeded.
  EXPECT_EQ(text_confidence.confidence, 0.8);
  EXPECT_EQ(text_confidence.memory_kind, "semantic");
  EXPECT_TRUE(text_confidence.entities.empty());
  EXPECT_FALSE(text_confidence.needs_clarification);

  // Labels and ranges are passed on as received: "rumour" and 1.7 come back unaltered. Callers
  // cannot rely on a known label or on a confidence between 0 and 1.
  const ClassificationResult unchecked = p.classify_epistemic("c");
  EXPECT_EQ(unchecked.classification, "rumour");
  EXPECT_EQ(unchecked.confidence, 1.7);

  // A confidence that cannot be converted raises instead of using the fallback. Null is the wrong
  // type and gives TypeError; "high" is text but no number and gives ValueError.
  EXPECT_THROW(p.classify_epistemic("c"), orvel::base::TypeError);
  EXPECT_THROW(p.classify_epistemic("c"), orvel::base::ValueError);
}

TEST(LlmBuiltins, ProviderErrorsPassThrough) {
  FakeLLMProvider p;
  // push_throw makes the provider call itself raise, whereas push_failure returns a response
  // marked as failed. Only the returned failure is turned into a fallback result; the exception
  // reaches the caller.
  p.push_throw("timed out");
  EXPECT_THROW(p.classify_epistemic("c"), orvel::base::RuntimeError);
}

TEST(LlmBuiltins, ExtractEntities) {
  FakeLLMProvider p;
  p.push_json(Json{{"entities", {"Ada", "Babbage"}},
                   {"concepts", {"computing"}},
                   {"relationships", Json::array({Json::array({"Ada", "knew"}),
                                                  Json::array({"a", "b", "c", "d"}), "Ada knew Babbage",
                                                  Json::array({"Ada", "worked with", "Babbage"})})}});
  const ExtractionResult r = p.extract_entities("text", std::vector<std::string>{"Ada", "Lovelace"});
  EXPECT_EQ(p.calls()[0].prompt, "Extract entities from:\n\ntext\n\nKnown entities to look for: Ada, Lovelace");
  EXPECT_EQ(p.calls()[0].system_prompt, std::string(orvel::llm::EXTRACTION_SYSTEM_PROMPT));
  EXPECT_EQ(p.calls()[0].options.temperature, 0.3);
  EXPECT_EQ(r.entities, (std::vector<std::string>{"Ada", "Babbage"}));
  EXPECT_EQ(r.concepts, std::vector<std::string>{"computing"});
  // Only a list of exactly three items becomes a relationship. Of the four entries sent, the pair,
  // the list of four and the plain sentence are dropped without an error, which leaves one.
  EXPECT_EQ(r.relationships, (std::vector<Relationship>{{"Ada", "worked with", "Babbage"}}));

  p.push_failure("nope");
  const ExtractionResult failed = p.extract_entities("text", std::vector<std::string>{});
  // An empty list of known entities adds no line, so the prompt ends after the text.
  EXPECT_EQ(p.calls()[1].prompt, "Extract entities from:\n\ntext");
  EXPECT_TRUE(failed.entities.empty() && failed.concepts.empty() && failed.relationships.empty());
  // Empty lists alone do not show whether nothing was found or the call failed. The raw response
  // is kept so that the caller can read the error.
  ASSERT_TRUE(failed.raw_response.has_value());
  EXPECT_EQ(failed.raw_response->error, "nope");
}

TEST(LlmBuiltins, Introspect) {
  FakeLLMProvider p;
  p.push_failure("down");
  const LLMResponse r = p.introspect("What do I know?", {"I can recall", "I learned X"});
  EXPECT_FALSE(r.success);  // returned unchanged
  // No reply is queued for this call, so the fake has to answer unscripted. Only the prompt it
  // records is checked.
  p.introspect("Q", {});
  const auto calls = p.calls();
  EXPECT_EQ(calls[0].method, "complete");
  // Each observation becomes a line starting with "- ", and the lines are joined by single line
  // breaks before the blank line and the query.
  EXPECT_EQ(calls[0].prompt, "My self-observations:\n- I can recall\n- I learned X\n\nIntrospection query: What do I know?");
  EXPECT_EQ(calls[0].system_prompt, std::string(orvel::llm::INTROSPECTION_SYSTEM_PROMPT));
  EXPECT_EQ(calls[0].options.temperature, 0.5);
  EXPECT_EQ(calls[0].options.max_tokens, 1024);
  // With no observations the heading stays. Its own line break, an empty list and the two breaks
  // before the query add up to three in a row.
  EXPECT_EQ(calls[1].prompt, "My self-observations:\n\n\nIntrospection query: Q");
}

TEST(LlmBuiltins, ToolCallingIsRefusedByDefaultAndMetadataIsReadAfresh) {
  FakeLLMProvider p;
  try {
    p.complete_with_tools({}, {});
    // Reached only if nothing was thrown. The try block is used in place of EXPECT_THROW because
    // the message is checked too.
    ADD_FAILURE() << "tool calling was accepted";
  } catch (const orvel::llm::NotImplementedError& e) {
    EXPECT_STREQ(e.what(),
                 "FakeLLMProvider does not support tool-calling. Use AnthropicProvider, OpenAIProvider, or "
                 "GeminiProvider for agentic loops.");
  }
  EXPECT_EQ(p.provider_type(), "fake");
  EXPECT_EQ(p.model(), "fake-model");
  // provider_type() and model() each ask for the metadata again, which makes two calls. Nothing is
  // cached, so a provider may change its answer between calls. Another accessor call placed above
  // this line could change the count.
  EXPECT_EQ(p.metadata_calls(), 2);
  EXPECT_EQ(p.last_call_cost_usd(), std::nullopt);
  EXPECT_FALSE(p.supports_batch());
  // Batch support is off in a new fake, and submitting then raises an error instead of returning a
  // ticket that would never finish. The null callback plays no part, as the call is refused.
  EXPECT_THROW(p.submit_batch(orvel::llm::BatchRequest{.custom_id = "1", .prompt = "p"}, nullptr),
               orvel::llm::NotImplementedError);
}

TEST(LlmBuiltins, ScopedUseClosesOnceAlsoWhenAnErrorLeaves) {
  FakeLLMProvider p;
  {
    // The scope refers to the provider without owning it: the address is the same, and p is still
    // usable after the block, where its close count is read.
    orvel::llm::ProviderScope scope(p);
    EXPECT_EQ(&scope.provider(), &p);
  }
  EXPECT_EQ(p.close_calls(), 1);
  try {
    orvel::llm::ProviderScope scope(p);
    // Unwinding destroys the scope before the handler runs, so the provider is closed by then. The
    // error arrives unchanged, and the count rises from 1 to 2, one close for each scope.
    throw std::logic_error("inside");
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "inside");
  }
  EXPECT_EQ(p.close_calls(), 2);
}

// ---------------------------------------------------------------------------
// Assistant-turn normalisation

Json turn_of(Json text, Json calls = Json::array()) { return Json{{"text", std::move(text)}, {"tool_calls", std::move(calls)}}; }
// Builds one expected call in the normalised form. The arguments are Json rather than strings so
// that a case can expect a null id.
Json call_of(Json id, Json name, Json input) {
  return Json{{"id", std::move(id)}, {"name", std::move(name)}, {"input", std::move(input)}};
}

TEST(LlmNormaliser, WorkedExamples) {
  const Json m = Json{{"path", "/tmp"}, {"n", 2}};
  // In this form the arguments are text holding JSON, hence m.dump(). The normaliser has to parse
  // them back, so the expected input is the map m and not a string.
  const Json openai = Json{{"__openai__", true},
                           {"content", "T"},
                           {"tool_calls", Json::array({Json{{"id", "C"},
                                                            {"function", {{"name", "N"}, {"arguments", m.dump()}}}}})}};
  Json openai_bad = openai;
  // Text that cannot be parsed is no error: it is kept whole under "__unparsed_arguments__", so
  // the call keeps its id and name and the bad text can still be seen.
  openai_bad["tool_calls"][0]["function"]["arguments"] = "{not json";
  // Function calls carry no id here, so it is looked up backwards in call_id_map, from name to id:
  // the call named N finds the entry C -> N and gets the id C. The two text parts are joined by a
  // line break.
  Json gemini = Json{{"__gemini__", true},
                     {"parts", Json::array({Json{{"text", "T"}}, Json{{"text", "U"}},
                                            Json{{"function_call", {{"name", "N"}, {"args", m}}}}})},
                     {"call_id_map", {{"C", "N"}}}};
  Json gemini_no_map = gemini;
  // Without the map no id can be found, so the tool's name is used as the id: N appears in both
  // places.
  gemini_no_map.erase("call_id_map");
  // The thinking block adds nothing, while the bare string "V" counts as text. The blocks
  // therefore give "T\nV" and one call, whose input is already a map and needs no parsing.
  const Json anthropic = Json::array({Json{{"type", "thinking"}, {"thinking", "hmm"}}, Json{{"type", "text"}, {"text", "T"}},
                                      Json{{"type", "tool_use"}, {"id", "C"}, {"name", "N"}, {"input", m}}, "V"});

  struct Case {
    const char* what;
    Json input;
    Json expected;
  };
  // Null gives empty text, but other values that are not turns are written out as JSON: 42 becomes
  // "42" and an empty list becomes "[]", not "". A map without a marker is read as a single block,
  // so its type decides whether its text is used.
  const std::vector<Case> cases = {
      {"text", "T", turn_of("T")},
      {"empty text", "", turn_of("")},
      {"null", nullptr, turn_of("")},
      {"empty list", Json::array(), turn_of("[]")},
      {"number", 42, turn_of("42")},
      {"unmarked map", Json{{"type", "text"}, {"text", "T"}}, turn_of("T")},
      {"openai", openai, turn_of("T", Json::array({call_of("C", "N", m)}))},
      {"openai bad arguments", openai_bad,
       turn_of("T", Json::array({call_of("C", "N", Json{{"__unparsed_arguments__", "{not json"}})}))},
      {"openai null content", Json{{"__openai__", true}, {"content", nullptr}}, turn_of("")},
      {"gemini", gemini, turn_of("T\nU", Json::array({call_of("C", "N", m)}))},
      {"gemini without map", gemini_no_map, turn_of("T\nU", Json::array({call_of("N", "N", m)}))},
      {"anthropic", anthropic, turn_of("T\nV", Json::array({call_of("C", "N", m)}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(normalize_assistant_turn(c.input), c.expected);
  }
}

TEST(LlmNormaliser, EdgeCases) {
  // The marker is 1 and not true, so any truthy number of this kind is accepted, while the first
  // case below shows that false is not. Content is left out, which gives empty text.
  const auto openai_call = [](Json tool_call) {
    return normalize_assistant_turn(Json{{"__openai__", 1}, {"tool_calls", Json::array({std::move(tool_call)})}});
  };
  const Json m = Json{{"a", 1}};
  const auto turn = [](const Json& content) { return normalize_assistant_turn(content); };
  struct Case {
    const char* what;
    // Holds a finished result, unlike the table in the test above, which holds inputs. The
    // normaliser runs while the table is being built, so an exception there ends the test before
    // any trace names the case.
    Json got;
    Json expected;
  };
  // Arguments that parse to something other than a map, such as "[1, 2]" or "7", become an empty
  // map, as do absent ones; an empty string fails to parse and is kept as unparsed. A null id
  // stays null in the OpenAI form but becomes "" in a tool_use block. Looking up an id does not
  // use it up, so both calls to N get c1. Bare strings join even when empty, giving "T\n\nU",
  // while empty text blocks are dropped. Type names are case-sensitive: "Text" is ignored.
  const std::vector<Case> cases = {
      {"marker false goes to the block rule; a map block without type adds nothing",
       turn(Json::array({Json{{"__openai__", false}, {"content", "x"}}})), turn_of("")},
      {"both markers: OpenAI", turn(Json{{"__openai__", true}, {"__gemini__", true}, {"content", "x"}}), turn_of("x")},
      {"only the head is read",
       turn(Json::array({Json{{"__openai__", true}, {"content", "a"}}, Json{{"__openai__", true}, {"content", "b"}}})),
       turn_of("a")},
      {"arguments already a map", openai_call(Json{{"id", "c"}, {"function", {{"name", "n"}, {"arguments", m}}}}),
       turn_of("", Json::array({call_of("c", "n", m)}))},
      {"arguments holding an array",
       openai_call(Json{{"id", "c"}, {"function", {{"name", "n"}, {"arguments", "[1, 2]"}}}}),
       turn_of("", Json::array({call_of("c", "n", Json::object())}))},
      {"arguments holding a number", openai_call(Json{{"id", "c"}, {"function", {{"name", "n"}, {"arguments", "7"}}}}),
       turn_of("", Json::array({call_of("c", "n", Json::object())}))},
      {"absent arguments and id", openai_call(Json{{"function", {{"name", "n"}}}}),
       turn_of("", Json::array({call_of("", "n", Json::object())}))},
      {"empty arguments text", openai_call(Json{{"id", nullptr}, {"function", {{"arguments", ""}}}}),
       turn_of("", Json::array({call_of(nullptr, "", Json{{"__unparsed_arguments__", ""}})}))},
      {"two ids for one tool: the first wins",
       turn(Json{{"__gemini__", true},
                 {"call_id_map", {{"c1", "N"}, {"c2", "N"}}},
                 {"parts", Json::array({Json{{"function_call", {{"name", "N"}}}}, Json{{"function_call", {{"name", "N"}}}}})}}),
       turn_of("", Json::array({call_of("c1", "N", Json::object()), call_of("c1", "N", Json::object())}))},
      {"empty or zero text parts add nothing; non-map parts are skipped",
       turn(Json{{"__gemini__", true}, {"parts", Json::array({Json{{"text", ""}}, Json{{"text", 0}}, "loose", 5})}}),
       turn_of("")},
      {"gemini without parts", turn(Json{{"__gemini__", true}}), turn_of("")},
      {"bare texts join, an empty one too", turn(Json::array({"T", "", "U"})), turn_of("T\n\nU")},
      {"tool_use with null id, empty text block, unknown type",
       turn(Json::array({Json{{"type", "tool_use"}, {"id", nullptr}, {"name", "n"}, {"input", Json::object()}},
                         Json{{"type", "text"}, {"text", ""}}, Json{{"type", "image"}, {"text", "x"}},
                         Json{{"type", "redacted_thinking"}}, Json{{"type", "Text"}, {"text", "x"}}})),
       turn_of("", Json::array({call_of("", "n", Json::object())}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.expected);
  }

  // Containers of the wrong kind are errors.
  for (const Json& bad : {Json{{"__openai__", true}, {"tool_calls", "x"}},
                          Json{{"__openai__", true}, {"tool_calls", Json::array({1})}},
                          Json{{"__openai__", true}, {"tool_calls", Json::array({Json{{"function", "f"}}})}},
                          Json{{"__gemini__", true}, {"call_id_map", Json::array({1})}}}) {
    SCOPED_TRACE(bad.dump());
    // Loose items among Gemini parts are skipped, but these shapes raise: tool_calls as text, a
    // call that is a number, a function given as text, and an id map given as a list.
    EXPECT_THROW(normalize_assistant_turn(bad), orvel::base::TypeError);
  }
}

TEST(LlmNormaliser, MarkToolResultError) {
  const std::string once = mark_tool_result_error("T", true);
  EXPECT_EQ(once, "[TOOL ERROR] T");
  // Marking twice changes nothing, so a result may pass through several layers that each mark
  // errors.
  EXPECT_EQ(mark_tool_result_error(once, true), once);
  EXPECT_EQ(mark_tool_result_error("T", false), "T");
  // False means "do not add", not "remove": a prefix already present stays.
  EXPECT_EQ(mark_tool_result_error(once, false), once);
  // The prefix includes its trailing space, 12 characters plus 1. Text with the bracket but no
  // space does not count as marked and gets the full prefix in front.
  EXPECT_EQ(mark_tool_result_error("[TOOL ERROR]x", true), "[TOOL ERROR] [TOOL ERROR]x");
  // Values that are not text are written out as JSON first, whether or not a prefix is added: an
  // empty list gives "[]" and 3 gives "3".
  EXPECT_EQ(mark_tool_result_error(Json::array(), true), "[TOOL ERROR] []");
  EXPECT_EQ(mark_tool_result_error(3, false), "3");
  EXPECT_EQ(orvel::llm::TOOL_ERROR_PREFIX.size(), 13u);
}

}  // namespace
