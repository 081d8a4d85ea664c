orvel_add_bench(bench_node_model SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_node_model.cpp LIBS orvel_core)
