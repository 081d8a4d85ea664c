orvel_add_bench(bench_crypto SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_crypto.cpp LIBS orvel_security_crypto)
