#pragma once
// What the memory graph's queries need of the layers above it (the embedding
// service and the recall pipeline), stated in core terms so that the graph
// never includes their headers.
#include <concepts>
#include <span>
#include <string>

namespace orvel::core {

class MemoryGraph;

// Cosine similarity of two float32 vectors, computed in double precision:
// 0.0 when both are empty or either has norm 0. Throws base::ValueError
// "Embedding dimensions don't match: <len a> vs <len b>" when the lengths differ.
// The same arithmetic as the embedding service's own function, so scores
// agree whichever layer computes them.
double cosine_similarity(std::span<const float> a, std::span<const float> b);
// cosine_similarity of `a` with each of `count` vectors of a's length laid end
// to end in `b` (b.size() == count * a.size()), into out[0, count): the same
// arithmetic, bit for bit, run over several vectors at once, which a long scan
// does in a fraction of the time.
void cosine_similarities(std::span<const float> a, std::span<const float> b, std::span<double> out);

// A recall pipeline the graph can hand itself to (the retriever of the agents
// package satisfies it). Context and result types are the retriever's own; the
// graph passes them through unchanged.
template <typename R, typename Context>
concept GraphRetriever = requires(R& r, const std::string& text, MemoryGraph& graph,
                                  const Context* context) {
  r.retrieve(text, graph, context);
  r.retrieve_from_node(text, graph, context);
};

}  // namespace orvel::core
