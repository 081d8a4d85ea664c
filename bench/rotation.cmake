orvel_add_bench(bench_rotation SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_rotation.cpp LIBS orvel_storage)
