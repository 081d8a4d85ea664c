# The store-health report: a read-only look at how a store's bytes are spread
# over its nodes. Built with `orvel`, so the two are always installed together.
add_executable(orvel-store-health ${CMAKE_CURRENT_LIST_DIR}/store_health.cpp)
target_link_libraries(orvel-store-health PRIVATE orvel_storage)
if(TARGET orvel)
  add_dependencies(orvel orvel-store-health)
endif()
