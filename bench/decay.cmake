orvel_add_bench(bench_decay SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_decay.cpp LIBS orvel_agents)
