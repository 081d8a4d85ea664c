#pragma once
// The provider contract every source of embeddings fulfils, the two vector
// helpers, and the deterministic mock provider.
//
// An Embedding is a float32 vector whose length is the dimension of the
// provider that made it (embeddings are float32 everywhere in this system).
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::embeddings {

using Embedding = std::vector<float>;

class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider() = default;
  // Length of every Embedding this provider returns. The worker-process
  // provider starts its worker to learn it, so this is not const.
  virtual std::size_t dimension() = 0;
  virtual std::string model_name() const = 0;
  // One vector for one text.
  virtual Embedding embed(std::string_view text) = 0;
  // Exactly one vector per text, in input order.
  virtual std::vector<Embedding> embed_batch(std::span<const std::string> texts) = 0;
};

// Cosine of the angle between `a` and `b`, computed in double precision and
// not clamped; 0.0 for empty vectors or when either norm is 0. Throws
// base::ValueError "Embedding dimensions don't match: <len a> vs <len b>".
double cosine_similarity(std::span<const float> a, std::span<const float> b);

// `embedding` scaled to unit Euclidean length (norm in double precision); an
// empty or all-zero vector comes back unchanged.
Embedding normalize_embedding(std::span<const float> embedding);

// Deterministic vectors from the SHA-256 digest of the text: identical texts
// get identical vectors, other texts unrelated ones; every vector of
// dimension >= 1 has unit length. No cache, no lock: safe from any thread.
class MockEmbeddingProvider final : public EmbeddingProvider {
 public:
  static constexpr std::size_t DEFAULT_DIMENSION = 384;

  explicit MockEmbeddingProvider(std::size_t dimension = DEFAULT_DIMENSION);

  std::size_t dimension() override { return dimension_; }
  std::string model_name() const override { return model_name_; }
  Embedding embed(std::string_view text) override;
  std::vector<Embedding> embed_batch(std::span<const std::string> texts) override;

 private:
  const std::size_t dimension_;
  const std::string model_name_;  // "mock-<dimension>d"
};

// Settings of create_embedding_provider / create_embedding_service. Those of
// the worker-process provider are passed to it unchanged; the mock provider
// reads only `dimension`.
struct ProviderSettings {
  std::optional<std::string> model_name;
  std::optional<std::string> device;
  bool normalize = true;
  // Mock provider only; 384 when unset.
  std::optional<std::size_t> dimension;
  // Worker-process provider: where its program is and where its error log goes
  // (see WorkerProviderOptions).
  std::optional<std::string> worker_program;
  std::optional<std::string> log_dir;
};

// "sentence-transformers" (exact) builds the worker-process provider,
// "mock" the mock provider; anything else throws base::ValueError
// "Unknown provider type: <type>".
std::shared_ptr<EmbeddingProvider> create_embedding_provider(std::string_view provider_type = "sentence-transformers",
                                                             const ProviderSettings& settings = {});

}  // namespace orvel::embeddings
