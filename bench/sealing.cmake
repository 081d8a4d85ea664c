orvel_add_bench(bench_sealing SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_sealing.cpp
  LIBS orvel_retrieval orvel_embeddings orvel_core orvel_security_crypto)
