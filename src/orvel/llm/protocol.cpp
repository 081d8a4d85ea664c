/*
 * Maps model identifiers to and from text, builds the prompts of the provider's higher-level
 * requests, and turns assistant replies of three formats into one shape. Classification,
 * extraction and introspection are written once here over the provider's complete and
 * complete_json, so a provider supplies the transport and inherits the reading of the reply. Tool
 * calling and batches throw unless a provider overrides them. The normalisers take raw turns to
 * {"text", "tool_calls"}, with normalize_assistant_turn choosing between them by marker keys.
 * Replies come from a model, so most readers accept absent or oddly typed values through the small
 * JSON helpers at the top.
 */
#include "orvel/llm/protocol.hpp"

#include <exception>
#include <typeinfo>
#include <utility>

#include "orvel/base/text.hpp"

namespace orvel::llm {

namespace {

struct ModelEntry {
  LLMModel model;
  std::string_view name;
  std::string_view value;
};

// The size is written out: with fewer rows than it states, the rest would be zero-filled, and
// their empty name and value would match an empty search text. Change the number together with the
// rows.
constexpr std::array<ModelEntry, 10> kModels = {{
    {LLMModel::CLAUDE_OPUS_4_5, "CLAUDE_OPUS_4_5", "claude-opus-4-5-20251101"},
    {LLMModel::CLAUDE_SONNET, "CLAUDE_SONNET", "claude-sonnet-4-6"},
    {LLMModel::CLAUDE_HAIKU, "CLAUDE_HAIKU", "claude-3-5-haiku-20241022"},
    {LLMModel::GPT_4O, "GPT_4O", "gpt-4o"},
    {LLMModel::GPT_4O_MINI, "GPT_4O_MINI", "gpt-4o-mini"},
    {LLMModel::GPT_4_TURBO, "GPT_4_TURBO", "gpt-4-turbo"},
    {LLMModel::GEMINI_25_PRO, "GEMINI_25_PRO", "gemini-2.5-pro"},
    {LLMModel::GEMINI_35_FLASH, "GEMINI_35_FLASH", "gemini-3.5-flash"},
    {LLMModel::GEMINI_25_FLASH, "GEMINI_25_FLASH", "gemini-2.5-flash"},
    {LLMModel::DEFAULT, "DEFAULT", "default"},
}};

// Throws for an enum value without a row. The views that callers take from an entry point at
// string literals, so they stay valid for the whole program.
const ModelEntry& model_entry(LLMModel model) {
  for (const ModelEntry& e : kModels) {
    if (e.model == model) return e;
  }
  throw base::ValueError("not an LLMModel: " + std::to_string(static_cast<int>(model)));
}

// A member of a JSON object, or null when absent (or when `value` is no object).
const base::Json& member(const base::Json& value, std::string_view key) {
  // Shared null that lets the function return a reference even when nothing is found. Otherwise
  // the reference points into `value`, which must outlive it, so no temporary may be passed in.
  static const base::Json kNull;
  if (!value.is_object()) return kNull;
  const auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

// The member when it is non-empty, else `fallback`.
base::Json member_or(const base::Json& value, std::string_view key, base::Json fallback) {
  // A key present with an empty value counts as absent: "tool_calls": null with an array fallback
  // gives []. The result is a copy, so it does not depend on `value` staying alive.
  const base::Json& m = member(value, key);
  return base::truthy(m) ? m : fallback;
}

// Text of a value: text as it stands, anything else in its text form.
std::string text_form(const base::Json& value) { return value.is_string() ? value.get<std::string>() : base::py_str(value); }

// A model value read into a list of texts: each element's text form; an empty
// value gives none, and any other single value one.
std::vector<std::string> text_list(const base::Json& value) {
  // A model asked for a list may answer "Paris" instead of ["Paris"]; both give one text. Elements
  // inside an array are kept even when empty.
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const base::Json& item : value) out.push_back(text_form(item));
  } else if (base::truthy(value)) {
    out.push_back(text_form(value));
  }
  return out;
}

// float() of a JSON value.
double json_float(const base::Json& value) {
  // true gives 1.0 and the text "0.8" is parsed to 0.8. Null, arrays and objects have no float
  // form and end in the TypeError below.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return base::py_float(value.get<std::string>());
  throw base::TypeError(std::string("float() argument must be a string or a real number, not '") +
                        base::py_type_name(value) + "'");
}

std::string join_lines(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

// The one result shape of all the normalisers, built here so that their keys cannot drift apart.
base::Json turn(base::Json text, base::Json calls) {
  base::Json t = base::Json::object();
  t["text"] = std::move(text);
  t["tool_calls"] = std::move(calls);
  return t;
}

base::Json call_map(base::Json id, base::Json name, base::Json input) {
  base::Json c = base::Json::object();
  c["id"] = std::move(id);
  c["name"] = std::move(name);
  c["input"] = std::move(input);
  return c;
}

// Options with only the temperature changed; the others keep the defaults of CompletionOptions.
CompletionOptions at_temperature(double temperature) {
  CompletionOptions o;
  o.temperature = temperature;
  return o;
}

}  // namespace

// ---------------------------------------------------------------------------
// Model identifiers

std::string_view llm_model_value(LLMModel model) { return model_entry(model).value; }

std::string_view llm_model_name(LLMModel model) { return model_entry(model).name; }

// Exact, case-sensitive match, the inverse of llm_model_value for the rows of kModels.
LLMModel llm_model_from_value(std::string_view value) {
  for (const ModelEntry& e : kModels) {
    if (e.value == value) return e.model;
  }
  throw base::ValueError(base::py_repr(value) + " is not a valid LLMModel");
}

LLMModel llm_model_from_name(std::string_view name) {
  // This name has no row in kModels, so it is answered before the scan, which would otherwise end
  // in KeyError.
  if (name == "CLAUDE_OPUS") return LLMModel::CLAUDE_OPUS;
  for (const ModelEntry& e : kModels) {
    if (e.name == name) return e.model;
  }
  throw base::KeyError(std::string(name));
}

// ---------------------------------------------------------------------------
// Instructions

const std::string_view CLASSIFICATION_SYSTEM_PROMPT =
    R"(You are an epistemic classifier. Analyze the given content and determine its certainty level.

Classifications:
- fact: Verified or directly stated truth. High confidence (>0.85). Verifiable.
- assumption: Working belief, not fully verified. Medium confidence (0.5-0.85).
- speculation: Exploratory idea, uncertain. Low confidence (<0.5).

Memory types:
- semantic: General knowledge, facts, concepts (context-free)
- episodic: Personal experiences, events (who, when, where context)
- procedural: Skills, how-to knowledge, capabilities

Guidelines:
1. Be conservative: prefer 'assumption' over 'fact' unless clearly verified
2. Look for hedging language ("I think", "probably") -> assumption
3. Look for exploratory language ("what if", "imagine") -> speculation
4. External sources should be 'assumption' until verified

Return a JSON object:
{
    "classification": "fact" | "assumption" | "speculation",
    "confidence": 0.0-1.0,
    "reasoning": "brief explanation",
    "memory_kind": "semantic" | "episodic" | "procedural",
    "entities": ["extracted", "entities"],
    "domains": ["relevant", "domains"],
    "needs_clarification": false,
    "clarification_question": ""
})";

// extract_entities reads the three keys named here; a key renamed in the prompt alone would leave
// its list empty without an error.
const std::string_view EXTRACTION_SYSTEM_PROMPT =
    R"(You are an entity and concept extractor. Analyze the given content and extract:

1. Named entities (people, places, organizations, specific things)
2. Abstract concepts (ideas, themes, topics)
3. Relationships between entities (subject, predicate, object)

Return a JSON object:
{
    "entities": ["entity1", "entity2"],
    "concepts": ["concept1", "concept2"],
    "relationships": [["subject", "predicate", "object"]]
})";

const std::string_view INTROSPECTION_SYSTEM_PROMPT =
    R"(You are helping a cognitive memory system introspect about itself.

The system has provided you with its self-observations - things it has learned,
questions it has answered, and capabilities it has discovered.

Answer the introspection query based on this self-knowledge. Be accurate and
don't claim knowledge that isn't evidenced in the observations.

Speak in first person as the system ("I know...", "I have learned...", "I can...").)";

// ---------------------------------------------------------------------------
// Provider

ToolCallingResponse LLMProvider::complete_with_tools(const std::vector<base::Json>&, const std::vector<base::Json>&,
                                                     const std::optional<std::string>&, double, std::int64_t,
                                                     const std::optional<std::string>&) {
  // typeid of *this gives the class of the actual provider, so the message names the one that
  // lacks the feature.
  throw NotImplementedError(base::type_name(typeid(*this)) +
                            " does not support tool-calling. Use AnthropicProvider, OpenAIProvider, or "
                            "GeminiProvider for agentic loops.");
}

// Throws at once; the callback is never called.
void LLMProvider::submit_batch(const BatchRequest&, BatchCallback) {
  throw NotImplementedError(base::type_name(typeid(*this)) + " does not support batch requests");
}

// Asks for a JSON verdict and fills each field from the key of the same name in the system prompt.
// A failed call does not throw here: it yields a middling verdict that still carries the raw
// reply.
ClassificationResult LLMProvider::classify_epistemic(const std::string& content,
                                                     const std::optional<std::string>& context) {
  std::string prompt = "Classify this content:\n\n" + content;
  if (context && !context->empty()) prompt += "\n\nContext:\n" + *context;
  LLMResponse reply = complete_json(prompt, std::string(CLASSIFICATION_SYSTEM_PROMPT), at_temperature(0.3));

  ClassificationResult result;
  // Success with empty data is treated like a failure. An error "timeout" gives the reasoning
  // "Classification failed: timeout"; without an error text it ends in "No data returned".
  if (!reply.success || !base::truthy(reply.data)) {
    result.classification = "assumption";
    result.confidence = 0.5;
    result.reasoning = "Classification failed: " + (reply.error && !reply.error->empty() ? *reply.error
                                                                                          : std::string("No data returned"));
    result.raw_response = std::move(reply);
    return result;
  }
  // `d` refers into `reply`, so `reply` may be moved into the result only after the last read.
  const base::Json& d = reply.data;
  // Falls back only when the key is missing, unlike member_or, so an empty value that the model
  // sent is kept. Data that is no object, such as a non-empty array, gives every default:
  // "assumption", 0.5, "semantic".
  const auto read = [&d](std::string_view key, base::Json fallback) {
    return d.is_object() && d.contains(key) ? d.at(key) : fallback;
  };
  result.classification = text_form(read("classification", "assumption"));
  result.confidence = json_float(read("confidence", 0.5));
  result.reasoning = text_form(read("reasoning", ""));
  result.memory_kind = text_form(read("memory_kind", "semantic"));
  result.entities = text_list(read("entities", base::Json::array()));
  result.domains = text_list(read("domains", base::Json::array()));
  result.needs_clarification = base::truthy(read("needs_clarification", false));
  result.clarification_question = text_form(read("clarification_question", ""));
  result.raw_response = std::move(reply);
  return result;
}

ExtractionResult LLMProvider::extract_entities(const std::string& content,
                                               const std::optional<std::vector<std::string>>& existing_entities) {
  std::string prompt = "Extract entities from:\n\n" + content;
  // The names ["Ada", "Paris"] are added as "Ada, Paris"; an empty list adds no heading either.
  if (existing_entities && !existing_entities->empty()) {
    prompt += "\n\nKnown entities to look for: ";
    for (std::size_t i = 0; i < existing_entities->size(); ++i) {
      if (i) prompt += ", ";
      prompt += (*existing_entities)[i];
    }
  }
  LLMResponse reply = complete_json(prompt, std::string(EXTRACTION_SYSTEM_PROMPT), at_temperature(0.3));

  ExtractionResult result;
  // On failure the lists stay empty and nothing is thrown; raw_response is what tells a failed
  // call from a text without entities.
  if (reply.success && base::truthy(reply.data)) {
    const base::Json& d = reply.data;
    result.entities = text_list(member(d, "entities"));
    result.concepts = text_list(member(d, "concepts"));
    const base::Json& relationships = member(d, "relationships");
    if (relationships.is_array()) {
      for (const base::Json& r : relationships) {
        // Only exact triples are kept: ["Ada", "wrote", 3] becomes "Ada", "wrote", "3", while
        // ["Ada", "wrote"] is dropped and the remaining ones still count.
        if (r.is_array() && r.size() == 3) result.relationships.push_back({text_form(r[0]), text_form(r[1]), text_form(r[2])});
      }
    }
  }
  result.raw_response = std::move(reply);
  return result;
}

// Lists the observations one per line as "- ..." above the query and asks for plain text, not
// JSON. The reply goes back as it came, a failed one included.
LLMResponse LLMProvider::introspect(const std::string& query, const std::vector<std::string>& self_knowledge) {
  std::string knowledge;
  for (std::size_t i = 0; i < self_knowledge.size(); ++i) {
    if (i) knowledge += '\n';
    knowledge += "- " + self_knowledge[i];
  }
  const std::string prompt = "My self-observations:\n" + knowledge + "\n\nIntrospection query: " + query;
  return complete(prompt, std::string(INTROSPECTION_SYSTEM_PROMPT), at_temperature(0.5));
}

// Remembers how many exceptions are already in flight, so that a scope opened inside a destructor
// during unwinding does not take that older exception for one of its own. The provider must
// outlive the scope.
ProviderScope::ProviderScope(LLMProvider& provider)
    : provider_(provider), uncaught_on_entry_(std::uncaught_exceptions()) {}

// Destructors are noexcept by default, so without noexcept(false) an error from close() would
// terminate the program instead of reaching the caller.
ProviderScope::~ProviderScope() noexcept(false) {
  // A higher count than on entry means an exception is leaving this scope; a second one thrown
  // from here would terminate. With one in flight on entry and one now, 1 > 1 is false and close()
  // may throw as usual.
  if (std::uncaught_exceptions() > uncaught_on_entry_) {
    try {
      provider_.close();
    } catch (...) {
      // The error that is leaving the scope goes on.
    }
    return;
  }
  provider_.close();
}

// ---------------------------------------------------------------------------
// Assistant-turn normalisation

base::Json normalize_assistant_turn(const base::Json& content) {
  if (content.is_string()) return turn(content, base::Json::array());
  // A lone object is handled as a list of one. The recursion goes one level deep, since the call
  // then receives a non-empty array.
  if (content.is_object()) return normalize_assistant_turn(base::Json::array({content}));
  // Null becomes empty text, and another plain value its text form, so 42 gives "42".
  if (!content.is_array() || content.empty()) {
    return turn(content.is_null() ? std::string() : text_form(content), base::Json::array());
  }
  // The first element decides the format. A marked OpenAI or Gemini head is the whole turn and
  // later elements are not read; without a marker the full list is taken as Anthropic blocks.
  const base::Json& head = content.front();
  if (head.is_object() && base::truthy(member(head, "__openai__"))) return normalize_openai_turn(head);
  if (head.is_object() && base::truthy(member(head, "__gemini__"))) return normalize_gemini_turn(head);
  return normalize_anthropic_turn(content);
}

// Stricter than the other two normalisers: a tool call of the wrong shape throws TypeError rather
// than being passed over.
base::Json normalize_openai_turn(const base::Json& raw) {
  base::Json calls = base::Json::array();
  const base::Json tool_calls = member_or(raw, "tool_calls", base::Json::array());
  if (!tool_calls.is_array()) throw base::TypeError("\"tool_calls\" must be a list of objects");
  for (const base::Json& tc : tool_calls) {
    if (!tc.is_object()) throw base::TypeError("\"tool_calls\" must be a list of objects");
    const base::Json function = member_or(tc, "function", base::Json::object());
    if (!function.is_object()) throw base::TypeError("\"function\" of a tool call must be an object");
    base::Json arguments = member(function, "arguments");
    // Arguments may arrive as JSON text or as a ready object; only text needs parsing.
    if (arguments.is_string()) {
      const std::string text = arguments.get<std::string>();
      try {
        arguments = base::loads(text);
      } catch (const base::ValueError&) {
        // Broken JSON keeps the call and carries its text along: the arguments {"a": become
        // {"__unparsed_arguments__": "{\"a\":"}.
        arguments = base::Json{{"__unparsed_arguments__", text}};
      }
    }
    // The input is an object in every case: absent arguments, or text that parses to a list such
    // as "[1, 2]", give {}.
    calls.push_back(call_map(tc.contains("id") ? tc.at("id") : base::Json(""),
                             function.contains("name") ? function.at("name") : base::Json(""),
                             arguments.is_object() ? arguments : base::Json::object()));
  }
  // A turn that holds only tool calls may have null content, which becomes "".
  return turn(member_or(raw, "content", ""), std::move(calls));
}

base::Json normalize_gemini_turn(const base::Json& raw) {
  const base::Json call_id_map = member_or(raw, "call_id_map", base::Json::object());
  if (!call_id_map.is_object()) throw base::TypeError("\"call_id_map\" must be an object");
  // Tool name to call id; the first id of a name wins.
  std::vector<std::pair<base::Json, std::string>> id_by_name;
  // Turns the map of call id to tool name around, because the parts below name only the tool.
  for (const auto& [call_id, tool_name] : call_id_map.items()) {
    bool known = false;
    for (const auto& entry : id_by_name) known = known || entry.first == tool_name;
    if (!known) id_by_name.emplace_back(tool_name, call_id);
  }

  std::vector<std::string> texts;
  base::Json calls = base::Json::array();
  const base::Json parts = member_or(raw, "parts", base::Json::array());
  if (parts.is_array()) {
    for (const base::Json& part : parts) {
      // A part that is no object is skipped, and one part may add both a text and a call, so the
      // text is read before the check for a call.
      if (!part.is_object()) continue;
      const base::Json& text = member(part, "text");
      if (base::truthy(text)) texts.push_back(text_form(text));
      const base::Json& function_call = member(part, "function_call");
      if (!function_call.is_object()) continue;
      const base::Json name = function_call.contains("name") ? function_call.at("name") : base::Json("");
      // The name stands in when the map has no id for it. With {"c1": "search"}, a call of
      // "search" gets "c1" and a call of "fetch" gets "fetch".
      base::Json id = name;
      for (const auto& entry : id_by_name) {
        if (entry.first == name) {
          id = entry.second;
          break;
        }
      }
      calls.push_back(call_map(std::move(id), name, member_or(function_call, "args", base::Json::object())));
    }
  }
  return turn(join_lines(texts), std::move(calls));
}

base::Json normalize_anthropic_turn(const base::Json& blocks) {
  std::vector<std::string> texts;
  base::Json calls = base::Json::array();
  if (blocks.is_array()) {
    for (const base::Json& block : blocks) {
      // Anything but an object gets the type "", which lets a bare string in the list reach the
      // last branch as text.
      const base::Json type = block.is_object() && block.contains("type") ? block.at("type") : base::Json("");
      if (type == "text") {
        const base::Json& text = member(block, "text");
        if (base::truthy(text)) texts.push_back(text_form(text));
      } else if (type == "tool_use") {
        // Empty or null fields are replaced too, so a tool without parameters gets the input {}.
        calls.push_back(call_map(member_or(block, "id", ""), member_or(block, "name", ""),
                                 member_or(block, "input", base::Json::object())));
      } else if (!base::truthy(type) && block.is_string()) {
        texts.push_back(block.get<std::string>());
      }
      // Thinking blocks and blocks of any other type add nothing.
    }
  }
  // Texts are joined by newlines and calls keep their block order, but how the two were
  // interleaved is not kept.
  return turn(join_lines(texts), std::move(calls));
}

std::string mark_tool_result_error(const base::Json& content, bool is_error) {
  std::string text = text_form(content);
  // An existing prefix is not added twice, so marking a marked text again changes nothing. The
  // substr starts at 0 and is therefore valid for texts shorter than the prefix, even empty ones.
  if (is_error && std::string_view(text).substr(0, TOOL_ERROR_PREFIX.size()) != TOOL_ERROR_PREFIX) {
    return std::string(TOOL_ERROR_PREFIX) + text;
  }
  return text;
}

}  // namespace orvel::llm
