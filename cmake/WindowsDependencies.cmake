# The Windows build's libraries: static libraries that scripts/windows-deps built from Debian's
# source packages into the sysroot, and the header-only ones of the installed Debian packages
# through the sysroot's own include folder. The targets carry the names the Linux build's
# packages give them, so that components name their dependencies once.
set(_sysroot ${TQ_WINDOWS_SYSROOT})
if(NOT EXISTS ${_sysroot}/stamps)
  message(FATAL_ERROR "no Windows sysroot at ${_sysroot}: run scripts/windows-deps first")
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

add_library(tq_asio INTERFACE)
# Windows 10 is the oldest system the agent runs on.
target_compile_definitions(tq_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
                                             _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(tq_asio INTERFACE Threads::Threads ws2_32 mswsock)
add_library(tq::asio ALIAS tq_asio)

# tq_windows_target(<name> [LIBRARY file] [DEFINITIONS ...] [LINK ...])
function(tq_windows_target name)
  cmake_parse_arguments(ARG "" "LIBRARY" "DEFINITIONS;LINK" ${ARGN})
  if(ARG_LIBRARY)
    add_library(${name} STATIC IMPORTED GLOBAL)
    set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${_sysroot}/lib/${ARG_LIBRARY})
  else()
    add_library(${name} INTERFACE IMPORTED GLOBAL)
  endif()
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_sysroot}/include
                                           INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINITIONS}"
                                           INTERFACE_LINK_LIBRARIES "${ARG_LINK}")
endfunction()

tq_windows_target(fmt::fmt DEFINITIONS FMT_HEADER_ONLY=1)
tq_windows_target(tomlplusplus::tomlplusplus DEFINITIONS TOML_HEADER_ONLY=1)
tq_windows_target(PkgConfig::SODIUM LIBRARY libsodium.a DEFINITIONS SODIUM_STATIC=1 LINK advapi32)
tq_windows_target(PkgConfig::SQLITE3 LIBRARY libsqlite3.a)
tq_windows_target(PkgConfig::ZSTD LIBRARY libzstd.a)
tq_windows_target(PkgConfig::CURL LIBRARY libcurl.a DEFINITIONS CURL_STATICLIB
                  LINK bcrypt advapi32 crypt32 ws2_32 secur32 iphlpapi)
tq_windows_target(PkgConfig::TURBOJPEG LIBRARY libturbojpeg.a)
# The decoder alone (with Brotli's common part): the desktop's web UI is compressed at build time.
tq_windows_target(PkgConfig::BROTLI LIBRARY libbrotlidec.a)
# The date library's time zones with the database compiled in (no folder, no download).
tq_windows_target(date::date-tz LIBRARY libdate-tz.a
                  DEFINITIONS USE_OS_TZDB=0 HAS_REMOTE_API=0 AUTO_DOWNLOAD=0 ONLY_C_LOCALE=1
                              HAS_STRING_VIEW=1)

if(TQ_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
  # The fake company server of the tests speaks plain HTTP here: no OpenSSL in this build.
  tq_windows_target(PkgConfig::HTTPLIB LINK ws2_32)
endif()

# Coroutine- and template-heavy objects exceed COFF's default count of sections.
add_compile_options(-Wa,-mbig-obj)
# g++ 12 for mingw places some constexpr static data members (the JSON descriptions' field tables)
# in a writable COMDAT section in one object and a read-only one in another, and the linker then
# sees two definitions of one inline variable. They are the same definition; the Linux link,
# which has no such split, still catches a real duplicate.
add_link_options(-Wl,--allow-multiple-definition)
