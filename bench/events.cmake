orvel_add_bench(bench_events SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_events.cpp LIBS orvel_events)
