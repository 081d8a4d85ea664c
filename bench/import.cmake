orvel_add_bench(bench_import SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_import.cpp LIBS orvel_transfer orvel_backup orvel_storage orvel_test_support)
