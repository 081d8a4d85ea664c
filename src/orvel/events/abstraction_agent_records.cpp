// The abstraction agent's records, settings, prompts and invariant.
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/events/abstraction_agent.hpp"

namespace orvel::events {

namespace {

// Both conversions below search this table, so a type has one spelling for output and input. A
// sixth entry will not compile until the 5 is raised, while a removed entry would leave a zero
// enum value paired with empty text.
constexpr std::array<std::pair<AbstractionType, std::string_view>, 5> kAbstractionTypeTexts = {{
    {AbstractionType::BEHAVIORAL, "behavioral"},
    {AbstractionType::FACTUAL, "factual"},
    {AbstractionType::TEMPORAL, "temporal"},
    {AbstractionType::RELATIONAL, "relational"},
    {AbstractionType::CAUSAL, "causal"},
}};

// The negated >= also refuses a NaN, for which the comparison is false. The bound itself passes:
// with low 2, a value of 2 is accepted and 1 throws.
void require_at_least(std::string_view field, double value, double low) {
  if (!(value >= low))
    throw base::ValueError(std::string(field) + ": must be at least " + base::float_repr(low));
}

// Both ends are allowed: 0.0 and 1.0 pass, 1.01 throws. The negated form turns a NaN away here
// too.
void require_unit(std::string_view field, double value) {
  if (!(value >= 0.0 && value <= 1.0))
    throw base::ValueError(std::string(field) + ": must be between 0.0 and 1.0");
}

}  // namespace

std::string_view abstraction_type_text(AbstractionType type) {
  for (const auto& [member, text] : kAbstractionTypeTexts)
    if (member == type) return text;
  // Reached only for an enum value without a table entry. It is written as factual with no error,
  // so reading the text back gives FACTUAL and not the value that went in.
  return "factual";
}

// The match is exact, with no trimming or change of case: "causal" is accepted, while "Causal" and
// an empty text throw. Unlike the conversion to text, there is no fallback.
AbstractionType abstraction_type_from_text(std::string_view text) {
  for (const auto& [member, value] : kAbstractionTypeTexts)
    if (value == text) return member;
  throw base::ValueError("'" + std::string(text) + "' is not a valid AbstractionType");
}

// Checks a copy and hands it back unchanged; an out-of-range setting is refused, not clamped. The
// checks run in order and the first failure throws, so with two bad settings the error names only
// the earlier one. Integer settings are converted to double to share one helper.
AbstractionConfig AbstractionConfig::validated(AbstractionConfig c) {
  require_at_least("min_instances_for_pattern", static_cast<double>(c.min_instances_for_pattern), 2);
  require_unit("instance_similarity_threshold", c.instance_similarity_threshold);
  require_unit("pattern_confidence_threshold", c.pattern_confidence_threshold);
  require_at_least("max_abstractions_per_cycle", static_cast<double>(c.max_abstractions_per_cycle), 1);
  require_at_least("volume_target_multiplier", c.volume_target_multiplier, 1.0);
  require_unit("structural_similarity_threshold", c.structural_similarity_threshold);
  require_at_least("max_correlations_per_cycle", static_cast<double>(c.max_correlations_per_cycle), 1);
  require_at_least("min_edges_for_signature", static_cast<double>(c.min_edges_for_signature), 1);
  require_at_least("num_reasoning_paths", static_cast<double>(c.num_reasoning_paths), 3);
  require_unit("min_interference_ratio", c.min_interference_ratio);
  require_unit("min_hypothesis_confidence", c.min_hypothesis_confidence);
  require_unit("outcome_clustering_threshold", c.outcome_clustering_threshold);
  require_at_least("max_hypotheses_per_cycle", static_cast<double>(c.max_hypotheses_per_cycle), 1);
  require_unit("min_accessibility", c.min_accessibility);
  require_at_least("sample_size", static_cast<double>(c.sample_size), 10);
  return c;
}

// The five type words repeat the texts in kAbstractionTypeTexts, and abstraction_type_from_text
// accepts no others. A type added or renamed there has to be changed in two places of this prompt:
// guideline 4 and the "type" field.
const std::string_view ABSTRACTION_SYSTEM_PROMPT =
    "You are a pattern abstraction agent for a cognitive memory system.\n"
    "\n"
    "Your task is to analyze multiple similar memory instances and create a general abstract pattern.\n"
    "\n"
    "Guidelines:\n"
    "1. The abstraction must be GENERAL - it should apply to all provided instances\n"
    "2. The abstraction must be ACCURATE - do not overstate or add unsupported claims\n"
    "3. The abstraction must be CONCISE - one clear statement capturing the common pattern\n"
    "4. Classify the pattern type: behavioral, factual, temporal, relational, or causal\n"
    "5. If no meaningful generalization exists, say so honestly\n"
    "\n"
    "Return a JSON response with these exact fields:\n"
    "{\n"
    "    \"can_abstract\": true or false,\n"
    "    \"abstraction\": \"The general pattern statement\" (or null if cannot abstract),\n"
    "    \"type\": \"behavioral\" | \"factual\" | \"temporal\" | \"relational\" | \"causal\",\n"
    "    \"confidence\": 0.0-1.0 (how confident in this generalization),\n"
    "    \"reasoning\": \"Brief explanation of how instances relate\"\n"
    "}";

// The reply fields differ from the abstraction prompt's: has_prediction and outcome stand where
// can_abstract and abstraction do, and there is no type. Only confidence and reasoning are named
// alike in both.
const std::string_view HYPOTHESIS_SYSTEM_PROMPT =
    "You are a hypothesis generation agent for a cognitive memory system.\n"
    "\n"
    "You are given two concepts from different knowledge domains that share structural similarities.\n"
    "Your task is to reason about what happens when you apply insights from one domain to the other.\n"
    "\n"
    "Guidelines:\n"
    "1. Think creatively but stay grounded - the hypothesis should be testable\n"
    "2. Consider both positive outcomes and potential problems\n"
    "3. Be specific about what the predicted outcome would look like\n"
    "4. Rate your confidence honestly\n"
    "\n"
    "Return a JSON response with these exact fields:\n"
    "{\n"
    "    \"has_prediction\": true or false,\n"
    "    \"outcome\": \"Description of the predicted outcome\" (or null if no prediction),\n"
    "    \"confidence\": 0.0-1.0 (how confident in this prediction),\n"
    "    \"reasoning\": \"Explanation of the reasoning chain\"\n"
    "}";

// The list is built once, on the first call, and later calls return a reference to the same
// object.
const std::vector<core::Invariant>& abstraction_invariants() {
  static const std::vector<core::Invariant> invariants = {core::Invariant(
      "machine_generated_instances_abstracted", 0,
      "instances of this agent's OWN output (source SYSTEM_INFERRED) inside an abstraction accepted this "
      "cycle -- the machine generalising its own summaries. Not `abstractions_created`, which reads 1 whether "
      "the abstraction generalised ten user memories or ten of its own. S1504 (i-0116) moved this off the "
      "RETIREMENT it used to be read at, because abstraction no longer retires anything and an alarm anchored "
      "to a deleted act cannot fire.",
      "tests/events/abstraction_agent_test.cpp: AbstractionPhaseOne.SystemInferredInstanceBreaches lets the "
      "agent abstract over its own output and expects the breach",
      "S1480: an agent whose products are also its candidates has a positive feedback loop with no negative "
      "term. It ends when something breaks -- there, four memories, at SQLite's 1 GB per-value ceiling.",
      "sum")};
  return invariants;
}

}  // namespace orvel::events
