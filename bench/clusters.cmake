orvel_add_bench(bench_clusters SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_clusters.cpp
  LIBS orvel_clustering orvel_core PkgConfig::IGRAPH)
