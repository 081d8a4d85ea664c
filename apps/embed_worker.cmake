# The embedding worker: runs the sentence-embedding model for the
# worker-process provider, speaking the pipe protocol on stdin/stdout.
add_executable(orvel-embed-worker ${CMAKE_CURRENT_LIST_DIR}/embed_worker.cpp)
target_link_libraries(orvel-embed-worker PRIVATE orvel_embeddings orvel_embeddings_runtime orvel_platform orvel_base)
