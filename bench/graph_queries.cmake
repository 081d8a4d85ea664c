orvel_add_bench(bench_graph_queries SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_graph_queries.cpp LIBS orvel_core)
