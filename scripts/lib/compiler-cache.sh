# Compiler caching for the builds of scripts/test, scripts/fuzz and scripts/build-windows: ccache
# wherever it is on PATH (scripts/bootstrap installs it), nothing otherwise.
# Sourced. compiler_cache_args <root> fills COMPILER_CACHE_ARGS with the cmake arguments of a
# build under <root>, and exports ccache's settings for it: paths under <root> count relative to
# it, so that clones in different folders share their hits (the debug information of a hit may
# then name the other clone's folder).

compiler_cache_args() {
  if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR=$1 CCACHE_NOHASHDIR=1
    COMPILER_CACHE_ARGS=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  else
    # A build folder configured with ccache before goes on without it.
    COMPILER_CACHE_ARGS=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
  fi
}
