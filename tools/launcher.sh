# Sourced by the build scripts: sets launcher_args to the cmake options that compile through
# ccache when it is installed (cmake/Ccache.cmake adds the settings it needs for precompiled
# headers), and to nothing otherwise.
launcher_args=()
if command -v ccache >/dev/null 2>&1; then
  launcher_args=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
