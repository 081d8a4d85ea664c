orvel_add_bench(bench_embed_protocol SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_embed_protocol.cpp
  LIBS orvel_embeddings orvel_test_support nlohmann_json::nlohmann_json)
# A worker without a model, so that the protocol's own cost is measured.
add_executable(bench_embed_fake_worker EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tests/embeddings/fake_worker.cpp)
target_link_libraries(bench_embed_fake_worker PRIVATE orvel_embeddings orvel_platform orvel_base)
add_dependencies(bench_embed_protocol bench_embed_fake_worker)
target_compile_definitions(bench_embed_protocol PRIVATE
  ORVEL_BENCH_FAKE_WORKER="$<TARGET_FILE:bench_embed_fake_worker>")
if(TARGET orvel-embed-worker)
  add_dependencies(bench_embed_protocol orvel-embed-worker)
  target_compile_definitions(bench_embed_protocol PRIVATE ORVEL_EMBED_WORKER="$<TARGET_FILE:orvel-embed-worker>")
endif()
