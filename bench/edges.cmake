orvel_add_bench(bench_edges SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_edges.cpp LIBS orvel_core)
