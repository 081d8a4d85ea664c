orvel_add_bench(bench_homeostasis SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_homeostasis.cpp LIBS orvel_agents)
