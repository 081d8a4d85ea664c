# orvel_glob_sources(<var> [SUBDIRS])
# All .cpp files of the current folder (not sub-packages), re-globbed at build time
# so a new file joins without editing the list.
function(orvel_glob_sources var)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(SORT srcs)
  set(${var} ${srcs} PARENT_SCOPE)
endfunction()
