orvel_add_bench(bench_backup SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_backup.cpp LIBS orvel_cli orvel_storage orvel_test_support)
