orvel_add_bench(bench_lexical
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_lexical.cpp
  LIBS orvel_retrieval orvel_core)
