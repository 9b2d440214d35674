# Every dependency is a Debian 12 package installed by scripts/bootstrap.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
else()
# The Linux build (not indented, to keep each package's lines where they were).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)

# Standalone Asio is header-only; one interface target carries its settings.
add_library(tq_asio INTERFACE)
target_compile_definitions(tq_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(tq_asio INTERFACE Threads::Threads)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio looks for coroutines in libc++ only; with libstdc++ it has to be told.
  target_compile_definitions(tq_asio INTERFACE ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE)
endif()
add_library(tq::asio ALIAS tq_asio)

if(TQ_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TQ_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
# The settings file; toml++ ships a compiled library with its CMake package.
find_package(tomlplusplus REQUIRED)
# The X11 desktop the platform layer reads, and the JPEG encoder of the screenshots.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xext xrandr xscrnsaver x11-xcb xcb xcb-shm)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# GLib's logging, through which libsecret reports: the agent forwards it into its log.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
# Sync: compression of uploads, the HTTP client of the server transport, and (tests only) the
# fake company server with its throwaway certificate authority.
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
if(TQ_BUILD_TESTS OR TQ_BUILD_BENCH)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  # The package turns on the header's compression, whose inline code (streamed answers) calls
  # Brotli and zlib directly.
  pkg_check_modules(HTTPLIB_CODECS REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc zlib)
  pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
endif()
# SHA-1 for name-based identifiers (libssl-dev); nothing else of OpenSSL is used directly.
pkg_check_modules(LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
# The IANA time-zone database for the local day (g++ 12 has no chrono time zones).
find_package(date CONFIG REQUIRED)
endif()

