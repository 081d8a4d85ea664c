# Shared by scripts/test and scripts/run (sourced, not run): the compiler
# cache settings and the optimised build both commands use.

# ccache for every build, keyed so that a fresh clone in another folder hits
# what an earlier build stored: paths under the repository are hashed relative
# to it, and the working directory is left out of the hash even where -g puts
# it into the debug information (sanitizer builds). The test suites'
# precompiled header is cached as well: it comes in by -include, and its
# defines and time macros are left out of the hash.
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$ROOT"
  export CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS=include_file_mtime,include_file_ctime,pch_defines,time_macros
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
  ORVEL_LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
else
  ORVEL_LAUNCHER=()
fi

# configure <build dir> <cmake args...>
configure() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja "${ORVEL_LAUNCHER[@]}" "$@" >/dev/null
}

# The optimised build: the test command's first stage and the run command's
# programs come from this one configuration and folder.
PLAIN_DIR=build/plain
configure_plain() {
  configure "$PLAIN_DIR" -DCMAKE_BUILD_TYPE=Release
}
