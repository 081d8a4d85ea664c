/*
 * Supplies the vector arithmetic shared by users of embeddings, a mock provider that derives
 * vectors from a hash, and the factory that picks a provider by type name. Sums are accumulated in
 * double and narrowed to float only when a component is stored. The mock keeps no state between
 * calls, so its batch form is simply embed applied to each text in turn.
 */
#include "orvel/embeddings/provider.hpp"

#include <cmath>

#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/embeddings/worker_provider.hpp"

namespace orvel::embeddings {

double cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) {
    throw base::ValueError("Embedding dimensions don't match: " + std::to_string(a.size()) + " vs " +
                           std::to_string(b.size()));
  }
  if (a.empty()) return 0.0;
  double dot = 0.0, na = 0.0, nb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double x = a[i];
    const double y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  na = std::sqrt(na);
  nb = std::sqrt(nb);
  // Without this exact zero test an all-zero vector would give 0/0, a NaN that compares false
  // against every threshold.
  if (na == 0.0 || nb == 0.0) return 0.0;
  return dot / (na * nb);
}

Embedding normalize_embedding(std::span<const float> embedding) {
  Embedding out(embedding.begin(), embedding.end());
  if (out.empty()) return out;
  double sq = 0.0;
  for (float v : embedding) sq += static_cast<double>(v) * static_cast<double>(v);
  const double norm = std::sqrt(sq);
  if (norm == 0.0) return out;
  // Divides in double and rounds once, so the result may miss length 1 by float rounding.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(static_cast<double>(embedding[i]) / norm);
  return out;
}

// --- mock provider -------------------------------------------------------------

MockEmbeddingProvider::MockEmbeddingProvider(std::size_t dimension)
    : dimension_(dimension), model_name_("mock-" + std::to_string(dimension) + "d") {}

Embedding MockEmbeddingProvider::embed(std::string_view text) {
  const auto digest = base::sha256(text);
  // Component i comes from digest byte i mod 32: byte / 255 * 2 - 1, in that
  // order, then the whole vector is scaled to unit length in double precision.
  std::vector<double> raw(dimension_);
  double sq = 0.0;
  for (std::size_t i = 0; i < dimension_; ++i) {
    // Byte 0 gives -1, byte 51 gives 0.2 * 2 - 1 = -0.6 and byte 255 gives 1. Zero would need byte
    // 127.5, so no component is 0 and the norm is positive for any dimension above 0.
    const double v = static_cast<double>(digest[i % 32]) / 255.0 * 2.0 - 1.0;
    raw[i] = v;
    sq += v * v;
  }
  const double norm = std::sqrt(sq);
  Embedding out(dimension_);
  for (std::size_t i = 0; i < dimension_; ++i) out[i] = static_cast<float>(norm == 0.0 ? raw[i] : raw[i] / norm);
  return out;
}

std::vector<Embedding> MockEmbeddingProvider::embed_batch(std::span<const std::string> texts) {
  std::vector<Embedding> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(embed(t));
  return out;
}

// --- factory ---------------------------------------------------------------------

std::shared_ptr<EmbeddingProvider> create_embedding_provider(std::string_view provider_type,
                                                             const ProviderSettings& settings) {
  if (provider_type == "sentence-transformers") {
    WorkerProviderOptions options;
    // Options left unset here keep the defaults of WorkerProviderOptions.
    if (settings.worker_program) options.worker_program = *settings.worker_program;
    if (settings.log_dir) options.log_dir = *settings.log_dir;
    return std::make_shared<SentenceTransformersProvider>(settings.model_name, settings.device, settings.normalize,
                                                          options);
  }
  if (provider_type == "mock") {
    // Only an unset dimension falls back to the default; an explicit 0 is passed on and yields
    // empty vectors.
    return std::make_shared<MockEmbeddingProvider>(settings.dimension.value_or(MockEmbeddingProvider::DEFAULT_DIMENSION));
  }
  throw base::ValueError("Unknown provider type: " + std::string(provider_type));
}

}  // namespace orvel::embeddings
