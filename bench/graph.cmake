orvel_add_bench(bench_graph SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_graph.cpp LIBS orvel_core)
