#pragma once
// The sparse spreading kernel ("PF-3"): the whole graph at one moment as one
// symmetric sparse matrix of spreading weights, so that one spreading
// iteration is one sparse matrix-vector product. Immutable once built; one
// kernel can serve concurrent recalls.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvel/base/ordered_map.hpp"
#include "orvel/retrieval/retrieval_context.hpp"

namespace orvel::retrieval {

class MemoryGraphProtocol;

class SpreadKernel {
 public:
  struct Matrix;  // row-major float32 CSR (Eigen), kept out of this header

  SpreadKernel(std::unordered_map<std::string, std::int32_t> node_index, std::vector<std::string> idx_to_id,
               std::shared_ptr<const Matrix> csr_matrix, bool degree_normalization = false,
               double degree_norm_exponent = DEFAULT_DEGREE_NORM_EXPONENT);
  ~SpreadKernel();

  // Null when the graph has no node, or no edge with both ends among its
  // nodes. Errors of the graph's iteration reach the caller.
  static std::shared_ptr<SpreadKernel> build(MemoryGraphProtocol& graph, double decay_factor,
                                             double cross_cluster_dampening, bool cluster_aware,
                                             bool degree_normalization = false,
                                             double degree_norm_exponent = DEFAULT_DEGREE_NORM_EXPONENT);

  // What each node receives from the frontier in one iteration: values at or
  // above `threshold`, non-zero, in the kernel's node order. Unknown ids in
  // the frontier are ignored.
  base::OrderedMap<std::string, double> spread(const base::OrderedMap<std::string, double>& frontier,
                                               double threshold) const;
  std::size_t node_count() const { return _idx_to_id.size(); }
  bool matches_degree_normalization(const RetrievalContext& context) const;

  // Stored weight of entry (source, target); 0.0 when absent (tests, diagnostics).
  double weight(const std::string& source_id, const std::string& target_id) const;
  std::size_t nnz() const;

 private:
  std::unordered_map<std::string, std::int32_t> _node_index;
  std::vector<std::string> _idx_to_id;
  std::shared_ptr<const Matrix> _csr;
  bool _degree_normalization;
  double _degree_norm_exponent;
};

}  // namespace orvel::retrieval
