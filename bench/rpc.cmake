orvel_add_bench(bench_rpc SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_rpc.cpp LIBS orvel_server orvel_platform orvel_test_support)
