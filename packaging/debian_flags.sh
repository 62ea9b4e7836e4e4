# Sourced by the build scripts: sets the array debian_flags to the cmake
# options that build with Debian's compiler and linker flags, as
# dpkg-buildflags gives them with all hardening on: _FORTIFY_SOURCE, the
# stack protector, format-string checks, read-only relocations and immediate
# binding (relro, bindnow). The package is built so, and the test tree too,
# so that the tests run the programs the package holds. Empty when
# dpkg-buildflags (of dpkg-dev) is missing.
debian_flags=()
if command -v dpkg-buildflags >/dev/null; then
  # Asked in the top folder, which -ffile-prefix-map maps to ".".
  debian_buildflag() {
    (cd "$(dirname "${BASH_SOURCE[0]}")/.." &&
      DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1")
  }
  debian_flags=(
    "-DCMAKE_CXX_FLAGS=$(debian_buildflag CPPFLAGS) $(debian_buildflag CXXFLAGS)"
    "-DCMAKE_EXE_LINKER_FLAGS=$(debian_buildflag LDFLAGS)"
  )
fi
