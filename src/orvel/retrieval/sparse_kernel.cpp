/*
 * Turns the graph's retrieval weights into a symmetric sparse matrix, so that a spreading step
 * becomes a sum over a few matrix rows. Building copies node ids and edges under the graph's lock,
 * gives each id a position and stores the weights by position. Spreading maps the frontier's ids
 * to rows, adds up what each column receives and maps the columns back to ids. The kernel is a
 * snapshot: later changes to the graph show only after a new build, and its query methods do not
 * modify it.
 */
#include "orvel/retrieval/sparse_kernel.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/SparseCore>

#include "orvel/base/format.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/retrieval/recall_records.hpp"

namespace orvel::retrieval {

using SpMat = Eigen::SparseMatrix<float, Eigen::RowMajor, std::int32_t>;

// Row-major storage keeps each node's outgoing weights together, which the row walk in spread()
// relies on for speed.
struct SpreadKernel::Matrix {
  Eigen::SparseMatrix<float, Eigen::RowMajor, std::int32_t> m;
};

namespace {
const base::Logger& sparse_kernel_logger() {
  static const base::Logger& l = base::get_logger("orvel.agents.gossip_retriever");
  return l;
}
}  // namespace

SpreadKernel::SpreadKernel(std::unordered_map<std::string, std::int32_t> node_index,
                           std::vector<std::string> idx_to_id, std::shared_ptr<const Matrix> csr_matrix,
                           bool degree_normalization, double degree_norm_exponent)
    : _node_index(std::move(node_index)),
      _idx_to_id(std::move(idx_to_id)),
      _csr(std::move(csr_matrix)),
      _degree_normalization(degree_normalization),
      _degree_norm_exponent(degree_norm_exponent) {}

SpreadKernel::~SpreadKernel() = default;

// Returns null when the graph has no nodes or no usable edges, so callers must check the result.
std::shared_ptr<SpreadKernel> SpreadKernel::build(MemoryGraphProtocol& graph, double decay_factor,
                                                  double cross_cluster_dampening, bool cluster_aware,
                                                  bool degree_normalization, double degree_norm_exponent) {
  auto held = graph.lock();
  std::vector<std::string> node_ids;
  for (const auto& n : graph.all_nodes())
    if (n) node_ids.push_back(n->id);
  if (node_ids.empty()) return nullptr;
  std::unordered_map<std::string, std::int32_t> node_index;
  node_index.reserve(node_ids.size());
  // Positions follow node_ids, which later becomes the table that leads from position back to id;
  // the two must stay in step.
  for (std::size_t i = 0; i < node_ids.size(); ++i) node_index[node_ids[i]] = static_cast<std::int32_t>(i);
  const auto n = static_cast<std::int32_t>(node_ids.size());

  struct Entry {
    std::int32_t s, t;
    double w;
  };
  std::vector<Entry> entries;
  std::vector<std::int64_t> degree(node_ids.size(), 0);
  for (const auto& edge : graph.all_edges()) {
    if (!edge) continue;
    auto si = node_index.find(edge->source_node);
    auto ti = node_index.find(edge->target_node);
    // An edge with an end outside the node list is skipped and does not count towards any degree.
    if (si == node_index.end() || ti == node_index.end()) continue;
    double w = edge->weight.effective("retrieval") * decay_factor;
    if (cluster_aware && edge->cross_cluster) w *= cross_cluster_dampening;
    entries.push_back({si->second, ti->second, w});
    degree[si->second] += 1;
    degree[ti->second] += 1;
  }
  if (entries.empty()) return nullptr;
  // The rest works on the copied entries, so the graph is free again while the matrix is
  // assembled.
  held = {};

  std::vector<Eigen::Triplet<float, std::int32_t>> triplets;
  triplets.reserve(entries.size() * 2);
  // Needs its own pass because degrees are final only after all edges are counted. Degrees 2 and 8
  // with exponent 1 give 16^-0.5 = 0.25, so a weight of 0.8 becomes 0.2.
  for (const auto& e : entries) {
    double w = e.w;
    if (degree_normalization)
      w *= std::pow(static_cast<double>(degree[e.s]) * static_cast<double>(degree[e.t]),
                    -degree_norm_exponent / 2.0);
    // Each edge is entered in both directions, which makes the matrix symmetric and lets
    // activation flow either way.
    triplets.emplace_back(e.s, e.t, static_cast<float>(w));
    triplets.emplace_back(e.t, e.s, static_cast<float>(w));
  }
  auto matrix = std::make_shared<Matrix>();
  matrix->m.resize(n, n);
  matrix->m.setFromTriplets(triplets.begin(), triplets.end());  // duplicates summed
  matrix->m.makeCompressed();
  const std::string suffix =
      degree_normalization ? ", degree_norm=on(exp=" + base::float_repr(degree_norm_exponent) + ")" : "";
  sparse_kernel_logger()->info("{}", base::pct("PF-3: SpreadKernel built -- %d nodes, %d edges, %d nnz%s", n, triplets.size() / 2,
                                 matrix->m.nonZeros(), suffix));
  return std::make_shared<SpreadKernel>(std::move(node_index), std::move(node_ids), std::move(matrix),
                                        degree_normalization, degree_norm_exponent);
}

// Returns targets in ascending position, whatever the frontier's order. Ids unknown to the kernel,
// such as nodes added after the build, are ignored, and frontier nodes can themselves appear as
// targets.
base::OrderedMap<std::string, double> SpreadKernel::spread(const base::OrderedMap<std::string, double>& frontier,
                                                           double threshold) const {
  base::OrderedMap<std::string, double> out;
  if (frontier.empty()) return out;
  const auto& m = _csr->m;
  // Sparse frontier: walk only the rows of the frontier nodes (the matrix is
  // symmetric, so row i holds what node i sends), accumulating per target.
  // Rows are taken in ascending position, as a full matrix-vector product
  // sums them, so the single-precision sums do not depend on frontier order.
  std::vector<std::pair<std::int32_t, float>> rows;
  rows.reserve(frontier.size());
  frontier.for_each([&](const std::string& id, const double& a) {
    auto it = _node_index.find(id);
    if (it != _node_index.end()) rows.emplace_back(it->second, static_cast<float>(a));
  });
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  // Both this vector and the seen flags span all nodes, so each call costs at least a pass over
  // the node count, however small the frontier.
  Eigen::VectorXf v = Eigen::VectorXf::Zero(static_cast<Eigen::Index>(node_count()));
  std::vector<std::int32_t> touched;
  std::vector<char> seen(node_count(), 0);
  for (const auto& [row, act] : rows) {
    for (SpMat::InnerIterator e(m, row); e; ++e) {
      const auto j = static_cast<std::int32_t>(e.col());
      v[j] += e.value() * act;
      // A flag is used rather than a test for zero, since a running sum can be zero after a target
      // was already listed.
      if (!seen[j]) {
        seen[j] = 1;
        touched.push_back(j);
      }
    }
  }
  std::sort(touched.begin(), touched.end());
  // The cut is made in the vector's own precision: a value equal to the
  // threshold as a single-precision number stays.
  const float cut = static_cast<float>(threshold);
  for (std::int32_t j : touched) {
    const float x = v[j];
    // The cut applies to the sum: two shares of 0.04 pass a threshold of 0.05. Exact zeros are
    // dropped even if the threshold is zero or negative.
    if (x < cut || x == 0.0f) continue;
    out.insert_or_assign(_idx_to_id[j], static_cast<double>(x));
  }
  return out;
}

// Exponents are compared exactly, and only when normalization is on; with it off on both sides
// they have no effect.
bool SpreadKernel::matches_degree_normalization(const RetrievalContext& context) const {
  if (context.degree_normalization != _degree_normalization) return false;
  if (!context.degree_normalization) return true;
  return context.degree_norm_exponent == _degree_norm_exponent;
}

// Gives the stored weight with decay and normalization included, or 0.0 for an unknown id or a
// pair without an edge.
double SpreadKernel::weight(const std::string& source_id, const std::string& target_id) const {
  auto s = _node_index.find(source_id);
  auto t = _node_index.find(target_id);
  if (s == _node_index.end() || t == _node_index.end()) return 0.0;
  return static_cast<double>(_csr->m.coeff(s->second, t->second));
}

std::size_t SpreadKernel::nnz() const { return static_cast<std::size_t>(_csr->m.nonZeros()); }

}  // namespace orvel::retrieval
