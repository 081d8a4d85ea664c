# Every third-party dependency, found once. All come from Debian packages
# installed by scripts/install-deps.sh.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
find_package(Boost 1.74 REQUIRED)
find_package(CURL REQUIRED)
# Release packages of the self-update (zip archives).
find_package(LibArchive 3 REQUIRED)
# The test suites and the benchmarks (which share the tests' fixtures) need
# GoogleTest, the benchmarks Google Benchmark: a host that adds this tree with
# ORVEL_BUILD_TESTS and ORVEL_BUILD_BENCH off needs neither.
set(ORVEL_WITH_BENCH OFF)
if(ORVEL_BUILD_BENCH AND NOT ORVEL_SANITIZE AND NOT ORVEL_TSAN)
  set(ORVEL_WITH_BENCH ON)
endif()
if(ORVEL_BUILD_TESTS OR ORVEL_WITH_BENCH)
  find_package(GTest REQUIRED)
endif()
if(ORVEL_WITH_BENCH)
  find_package(benchmark REQUIRED)
endif()
find_package(CLI11 QUIET CONFIG)
# Rotation policy files in YAML.
find_package(yaml-cpp REQUIRED)
if(NOT TARGET yaml-cpp::yaml-cpp)
  add_library(yaml-cpp::yaml-cpp INTERFACE IMPORTED)
  target_link_libraries(yaml-cpp::yaml-cpp INTERFACE yaml-cpp)
endif()

pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
# OpenBLAS's pthreads build, whichever build the system names its default
# (the others are not safe to call from several threads at once, or reserve
# a buffer per processor as they load).
set(_orvel_saved_pkg_config_path "$ENV{PKG_CONFIG_PATH}")
set(ENV{PKG_CONFIG_PATH} "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-pthread/pkgconfig:$ENV{PKG_CONFIG_PATH}")
pkg_check_modules(OPENBLAS_PTHREAD REQUIRED openblas)
set(ENV{PKG_CONFIG_PATH} "${_orvel_saved_pkg_config_path}")
# OpenBLAS linked into each program, so that the program's first initializer
# (embeddings/runtime/threads.cpp) holds it to one thread before its own
# runs: loaded as a shared library it starts its pool of workers, one per
# processor each reserving its buffer, before anything of the program runs
# (under a memory limit they fail, and the program's exit waits on them).
find_library(ORVEL_OPENBLAS_STATIC NAMES libopenblas.a PATHS ${OPENBLAS_PTHREAD_LIBRARY_DIRS} NO_DEFAULT_PATH)
if(NOT ORVEL_OPENBLAS_STATIC OR NOT ORVEL_OPENBLAS_STATIC MATCHES "openblas-pthread")
  message(FATAL_ERROR "OpenBLAS's static library was not found in ${OPENBLAS_PTHREAD_LIBRARY_DIRS}: "
                      "install libopenblas-pthread-dev (scripts/install-deps.sh does)")
endif()
find_package(Threads REQUIRED)
add_library(orvel_dep_openblas INTERFACE)
target_include_directories(orvel_dep_openblas SYSTEM INTERFACE ${OPENBLAS_PTHREAD_INCLUDE_DIRS})
# Its LAPACK half (which a program linking igraph resolves through it) needs
# the Fortran runtime (libgfortran-12-dev, which scripts/install-deps.sh installs).
target_link_libraries(orvel_dep_openblas INTERFACE ${ORVEL_OPENBLAS_STATIC} gfortran Threads::Threads m)
# What holds it to one thread (embeddings/runtime/threads.cpp), linked
# wherever it is, whatever else the program takes from the runtime.
target_link_options(orvel_dep_openblas INTERFACE "LINKER:--undefined=orvel_hold_blas_to_one_thread")
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # The credential store talks to the Secret Service through libsecret.
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
endif()
# Community detection. Debian's build is not thread-safe: every call goes
# through the agents package's igraph lock.
pkg_check_modules(IGRAPH REQUIRED IMPORTED_TARGET igraph)

# Header-only libraries without a CMake package of their own.
find_path(HNSWLIB_INCLUDE_DIR hnswlib/hnswlib.h REQUIRED)
add_library(orvel_dep_hnswlib INTERFACE)
target_include_directories(orvel_dep_hnswlib SYSTEM INTERFACE ${HNSWLIB_INCLUDE_DIR})

# The test servers. Debian's cpp-httplib is a compiled library: link it with
# the flags it was built with.
if(ORVEL_BUILD_TESTS)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(orvel_dep_httplib INTERFACE)
  target_link_libraries(orvel_dep_httplib INTERFACE PkgConfig::CPP_HTTPLIB)
endif()

if(NOT TARGET CLI11::CLI11)
  find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  target_include_directories(CLI11::CLI11 INTERFACE ${CLI11_INCLUDE_DIR})
endif()

# Eigen runs its dense products on OpenBLAS.
add_library(orvel_dep_eigen_blas INTERFACE)
target_link_libraries(orvel_dep_eigen_blas INTERFACE Eigen3::Eigen orvel_dep_openblas)
target_compile_definitions(orvel_dep_eigen_blas INTERFACE EIGEN_USE_BLAS)
