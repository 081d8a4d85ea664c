// The abstraction agent's records, settings, prompts and invariant.
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/agents/abstraction_agent.hpp"

namespace orvel::agents {

namespace {

// Both lookups below read this table, so a type's text converts back to the same type. A new type
// needs an entry here and a larger array size.
constexpr std::array<std::pair<AbstractionType, std::string_view>, 5> kAbstractionTypeTexts = {{
    {AbstractionType::BEHAVIORAL, "behavioral"},
    {AbstractionType::FACTUAL, "factual"},
    {AbstractionType::TEMPORAL, "temporal"},
    {AbstractionType::RELATIONAL, "relational"},
    {AbstractionType::CAUSAL, "causal"},
}};

// Inclusive bounds of the settings; the message names the field.
void abstraction_min_int(std::string_view field, std::int64_t value, std::int64_t low) {
  // The bound itself passes: with a low of 2, the value 2 is accepted and 1 throws.
  if (value < low) throw base::ValueError(fmt::format("{}: must be at least {}, got {}", field, low, value));
}

// The test is written as a negated comparison so that NaN, which compares false with everything,
// is rejected too; value < low would let it through. There is no upper bound.
void abstraction_min_real(std::string_view field, double value, double low) {
  if (!(value >= low))
    throw base::ValueError(fmt::format("{}: must be at least {}, got {}", field, base::float_repr(low),
                                       base::float_repr(value)));
}

// Accepts both 0.0 and 1.0; NaN fails here for the same reason as above.
void abstraction_unit_real(std::string_view field, double value) {
  if (!(value >= 0.0 && value <= 1.0))
    throw base::ValueError(fmt::format("{}: must be between 0.0 and 1.0, got {}", field, base::float_repr(value)));
}

}  // namespace

// A value outside the table falls back to "factual" instead of throwing, unlike the reverse
// lookup.
std::string_view abstraction_type_text(AbstractionType type) {
  for (const auto& [member, text] : kAbstractionTypeTexts)
    if (member == type) return text;
  return "factual";
}

// The match is exact, so "causal" is found while "Causal" or a text with spaces around it throws.
// Callers that pass text from a model's reply must be ready for the error.
AbstractionType abstraction_type_from_text(std::string_view text) {
  for (const auto& [member, value] : kAbstractionTypeTexts)
    if (value == text) return member;
  throw base::ValueError("'" + std::string(text) + "' is not a valid AbstractionType");
}

// Takes the settings by value, checks them one by one and returns them unchanged. The first value
// out of range throws, so a caller gets either a complete valid set or none; nothing is clamped.
AbstractionConfig AbstractionConfig::validated(AbstractionConfig c) {
  abstraction_min_int("min_instances_for_pattern", c.min_instances_for_pattern, 2);
  abstraction_unit_real("instance_similarity_threshold", c.instance_similarity_threshold);
  abstraction_unit_real("pattern_confidence_threshold", c.pattern_confidence_threshold);
  abstraction_min_int("max_abstractions_per_cycle", c.max_abstractions_per_cycle, 1);
  abstraction_min_real("volume_target_multiplier", c.volume_target_multiplier, 1.0);
  // Compared with the weighted sum of _structural_similarity, which is why it must lie in the same
  // range. At 0.0 every pair of different domains passes.
  abstraction_unit_real("structural_similarity_threshold", c.structural_similarity_threshold);
  abstraction_min_int("max_correlations_per_cycle", c.max_correlations_per_cycle, 1);
  // A minimum of 1 keeps nodes without edges out of the correlation phase, where they would have
  // no edge types to compare.
  abstraction_min_int("min_edges_for_signature", c.min_edges_for_signature, 1);
  abstraction_min_int("num_reasoning_paths", c.num_reasoning_paths, 3);
  abstraction_unit_real("min_interference_ratio", c.min_interference_ratio);
  abstraction_unit_real("min_hypothesis_confidence", c.min_hypothesis_confidence);
  abstraction_unit_real("outcome_clustering_threshold", c.outcome_clustering_threshold);
  abstraction_min_int("max_hypotheses_per_cycle", c.max_hypotheses_per_cycle, 1);
  abstraction_unit_real("min_accessibility", c.min_accessibility);
  abstraction_min_int("sample_size", c.sample_size, 10);
  return c;
}

// The words offered for "type" are exactly the texts of kAbstractionTypeTexts, and
// abstraction_type_from_text throws for others, so the prompt and the table must change together.
// "abstraction" may be null when "can_abstract" is false, so a reader of the reply has to allow
// for both.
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

// The reply has the same shape as that of the abstraction prompt but its own field names:
// "has_prediction" and "outcome" stand in place of "can_abstract" and "abstraction". No type is
// asked for. Code that reads the reply depends on these names, so renaming one here means changing
// the reader as well.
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

// The list is built on the first call and the same object is returned from then on, so the
// reference stays valid; C++ makes that first construction safe across threads. Correlation nodes
// also carry the source SYSTEM_INFERRED, so they fall under this rule when they become instances
// of an abstraction.
const std::vector<core::Invariant>& abstraction_invariants() {
  static const std::vector<core::Invariant> invariants = {core::Invariant(
      "machine_generated_instances_abstracted", 0,
      "instances of this agent's OWN output (source SYSTEM_INFERRED) inside an abstraction accepted this "
      "cycle -- the machine generalising its own summaries. Not `abstractions_created`, which reads 1 whether "
      "the abstraction generalised ten user memories or ten of its own. S1504 (i-0116) moved this off the "
      "RETIREMENT it used to be read at, because abstraction no longer retires anything and an alarm anchored "
      "to a deleted act cannot fire.",
      "tests/agents/abstraction_agent_test.cpp: AbstractionPhaseOne.SystemInferredInstanceBreaches lets the "
      "agent abstract over its own output and expects the breach",
      "S1480: an agent whose products are also its candidates has a positive feedback loop with no negative "
      "term. It ends when something breaks -- there, four memories, at SQLite's 1 GB per-value ceiling.",
      "sum")};
  return invariants;
}

}  // namespace orvel::agents
