orvel_add_bench(bench_rerank
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_rerank.cpp
  LIBS orvel_retrieval orvel_embeddings_runtime orvel_test_support nlohmann_json::nlohmann_json)
