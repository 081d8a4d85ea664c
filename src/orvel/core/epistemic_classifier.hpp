#pragma once
// Write classification: every remembered text gets an epistemic class and a
// confidence before it enters the graph, either from the writer's declaration
// or from the text itself (an arithmetic claim is evaluated exactly; a
// question or hedge is a speculation; an attributed statement is a weaker
// assumption; anything else is an assumption).
//
// Pure and reentrant: the compiled patterns are built once and only read.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "orvel/base/time.hpp"
#include "orvel/core/node_enums.hpp"

namespace orvel::core {

class MemoryNode;

// The verdict: the class, the confidence and the rule that decided (`basis`).
struct ClassifiedWrite {
  EpistemicClassification classification = EpistemicClassification::ASSUMPTION;
  double confidence = 0.65;
  bool verified = false;
  VerificationMethod method = VerificationMethod::UNVERIFIED;
  std::string basis = "declarative";

  friend bool operator==(const ClassifiedWrite&, const ClassifiedWrite&) = default;
};

// The declarable words and their default confidences.
struct DeclaredConfidenceEntry {
  std::string_view word;
  double confidence;
};
inline constexpr std::array<DeclaredConfidenceEntry, 3> DECLARED_CONFIDENCE = {{
    {"fact", 0.9},
    {"assumption", 0.65},
    {"speculation", 0.35},
}};

// Confidences of the computed verdicts.
inline constexpr double COMPUTED_TRUE_CONFIDENCE = 0.95;
inline constexpr double COMPUTED_FALSE_CONFIDENCE = 0.1;
inline constexpr double HEDGED_CONFIDENCE = 0.35;
inline constexpr double ATTRIBUTED_CONFIDENCE = 0.6;
inline constexpr double DECLARATIVE_CONFIDENCE = 0.65;

// Bounds of the arithmetic check. Past any of them the check gives no verdict
// (the text is then classified by the later rules), so a hostile text cannot
// make classification slow or memory-hungry.
inline constexpr std::size_t ARITH_MAX_NESTING = 64;          // parentheses
inline constexpr std::size_t ARITH_MAX_LITERAL_DIGITS = 1000;  // characters of one number
inline constexpr std::size_t ARITH_MAX_INTEGER_BITS = 8192;    // any exact intermediate value

// A caller's declared confidence: absent, a number (a boolean counts as 1 or
// 0) or a text holding a decimal number.
using DeclaredConfidence = std::variant<std::monostate, double, std::int64_t, bool, std::string>;

// Classifies one write. `content` is the text as received (absent = empty),
// `declared` the writer's declared class ("fact", "assumption" or
// "speculation" after trimming and lower-casing; anything else is ignored).
// Never throws.
ClassifiedWrite classify_write(std::string_view content, std::string_view declared = {},
                               const DeclaredConfidence& declared_confidence = {});
// The same with the confidence as a request field holds it: null = absent, a
// number, a boolean, or a text; any other value does not convert.
ClassifiedWrite classify_write(std::string_view content, std::string_view declared,
                               const nlohmann::ordered_json& declared_confidence);
// A request field's confidence as classify_write reads it (a list or an
// object, like null, is absent).
DeclaredConfidence declared_confidence_from_json(const nlohmann::ordered_json& value);

// True exactly for the three declared bases ("declared_...").
bool is_declaration(const ClassifiedWrite& verdict);

// Writes the verdict into the node's epistemic record (class, confidence,
// verified, method; a verified verdict sets verification_count to 1).
void apply_classified_write(MemoryNode& node, const ClassifiedWrite& verdict);

// The node's content was written again: one successful multiple-source
// verification, then the class the numbers call for. A content that is an
// arithmetic claim found false (by evaluating the content again, or by its
// record: method logical_derivation and not verified) gains no support from
// being repeated: the corroboration is counted and stamped, but confidence,
// verified, the method and the class stay as they are, so it never climbs to
// a fact.
void record_corroboration(MemoryNode& node, const base::Clock& clock = base::system_clock());

// The arithmetic check alone, on an already trimmed text: the verdict
// ("arithmetic_true" / "arithmetic_false") or nothing when the text is no
// plain arithmetic claim or lies past the bounds above.
std::optional<ClassifiedWrite> try_arithmetic(std::string_view trimmed);

}  // namespace orvel::core
