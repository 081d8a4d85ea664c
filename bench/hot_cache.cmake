orvel_add_bench(bench_hot_cache SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_hot_cache.cpp LIBS orvel_core)
