# The daemon: serves one store over the local RPC protocol. It runs the
# embedding worker from its own folder, so the two are built together.
add_executable(orvel-server ${CMAKE_CURRENT_LIST_DIR}/orvel_server.cpp)
target_link_libraries(orvel-server PRIVATE orvel_server orvel_backup orvel_transfer)
add_dependencies(orvel-server orvel-embed-worker)
