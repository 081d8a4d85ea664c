#pragma once
// The embeddings package as a whole: providers, the vector matrix, the HNSW
// index and the embedding service, with their factories.
//
//   Embedding, EmbeddingProvider, SentenceTransformersProvider,
//   MockEmbeddingProvider, EmbeddingService, EmbeddingMatrix, HNSWIndex,
//   cosine_similarity, normalize_embedding, create_embedding_provider,
//   create_embedding_service
//
// The model-cache offline switch (offline_switch.hpp), the worker protocol
// (worker_protocol.hpp) and the batch similarity functions (similarity.hpp)
// are reached through their own headers.
#include "orvel/embeddings/provider.hpp"
#include "orvel/embeddings/worker_provider.hpp"
#include "orvel/embeddings/embedding_matrix.hpp"
#include "orvel/embeddings/hnsw_index.hpp"
#include "orvel/embeddings/embedding_service.hpp"
