orvel_add_bench(bench_consolidation SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_consolidation.cpp LIBS orvel_agents)
