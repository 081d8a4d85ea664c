# The command line `orvel`: starts the daemon beside it, so the two are built together.
add_executable(orvel ${CMAKE_CURRENT_LIST_DIR}/orvel.cpp)
target_link_libraries(orvel PRIVATE orvel_cli)
add_dependencies(orvel orvel-server)
