orvel_add_bench(bench_recall SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_recall.cpp
  LIBS orvel_retrieval orvel_embeddings orvel_core)
