orvel_add_bench(bench_key_derivation SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_key_derivation.cpp
  LIBS orvel_backup orvel_storage)
