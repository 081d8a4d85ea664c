orvel_add_bench(bench_model_runtime
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_model_runtime.cpp
  LIBS orvel_embeddings_runtime orvel_test_support orvel_dep_openblas nlohmann_json::nlohmann_json)
