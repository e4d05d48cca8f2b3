# CMake toolchain for 64-bit Windows with Debian's mingw-w64 cross compilers.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DKORVALO_WINDOWS_DEPS=DIR ...
# DIR is a dependency cache made by scripts/build-windows.sh; the environment variable of the same
# name serves too. The copy of this file inside such a cache finds its cache by itself, because
# Qt's installed qt-cmake loads that copy and must keep working once the clone is gone.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVALO_MINGW_TRIPLE x86_64-w64-mingw32)
# The -posix variants: the -win32 ones have no std::thread, std::mutex or std::condition_variable.
set(CMAKE_C_COMPILER ${KORVALO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVALO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVALO_MINGW_TRIPLE}-windres)

if(NOT KORVALO_WINDOWS_DEPS AND DEFINED ENV{KORVALO_WINDOWS_DEPS})
  set(KORVALO_WINDOWS_DEPS "$ENV{KORVALO_WINDOWS_DEPS}")
endif()
if(NOT KORVALO_WINDOWS_DEPS AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/stamps")
  set(KORVALO_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}")
endif()
# try_compile projects read this file again without the command line's -D values.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVALO_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${KORVALO_MINGW_TRIPLE})
set(KORVALO_PKG_CONFIG_LIBDIR /usr/${KORVALO_MINGW_TRIPLE}/lib/pkgconfig)
if(KORVALO_WINDOWS_DEPS)
  # Each dependency has a prefix of its own in the cache, so that one can be rebuilt alone.
  foreach(prefix openssl curl mariadb-connector-c googletest qt6)
    if(IS_DIRECTORY "${KORVALO_WINDOWS_DEPS}/${prefix}")
      list(APPEND CMAKE_FIND_ROOT_PATH "${KORVALO_WINDOWS_DEPS}/${prefix}")
      list(APPEND KORVALO_PKG_CONFIG_LIBDIR "${KORVALO_WINDOWS_DEPS}/${prefix}/lib/pkgconfig")
    endif()
  endforeach()
endif()

# Build tools (moc, rcc, wine) are the host's; headers, libraries and CMake packages never are,
# since a Linux library found by mistake only fails later, at link time.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Host pkg-config files describe Linux libraries; only the target's own may be read.
string(REPLACE ";" ":" KORVALO_PKG_CONFIG_LIBDIR "${KORVALO_PKG_CONFIG_LIBDIR}")
set(ENV{PKG_CONFIG_LIBDIR} "${KORVALO_PKG_CONFIG_LIBDIR}")
