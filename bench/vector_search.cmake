orvel_add_bench(bench_vector_search SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_vector_search.cpp LIBS orvel_embeddings)
