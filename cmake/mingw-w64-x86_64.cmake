# Cross-building for 64-bit Windows with Debian's mingw-w64 (posix threads, for std::thread).
# GREETER_WINDOWS_DEPS is the prefix that scripts/build-windows installs the libraries into.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 $ENV{GREETER_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Boost is used as headers only: Debian's, which are the same for every platform, seen
# through a folder that holds nothing else (scripts/build-windows makes it), so no header
# of the host's C library can be picked up.
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR $ENV{GREETER_WINDOWS_DEPS}/boost-headers CACHE PATH "Boost headers")
# The libraries are static; their headers must not ask for DLL imports.
set(CMAKE_C_FLAGS_INIT "-DCURL_STATICLIB -DXML_STATIC")
set(CMAKE_CXX_FLAGS_INIT "-DCURL_STATICLIB -DXML_STATIC")
# One executable that needs no DLL beside the system's own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(ENV{PKG_CONFIG_LIBDIR} $ENV{GREETER_WINDOWS_DEPS}/lib/pkgconfig)
