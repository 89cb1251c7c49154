# Cross-build for 64-bit Windows with Debian's MinGW-w64 (the POSIX-thread variant, whose C++
# runtime has std::thread and std::mutex). libgcc, libstdc++ and winpthread are linked in
# statically, so Launcher.exe, hdiffz.dll and the tools need no MinGW DLL beside them.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# scripts/build-windows does this, with the Windows builds of libzip and PCRE2 it makes first.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(RV_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${RV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${RV_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${RV_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${RV_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers of the target only; programs of the build machine.
# RV_WINDOWS_DEPS (the folder that scripts/build-windows fills) is searched before the system's
# MinGW folder.
set(RV_WINDOWS_DEPS "" CACHE PATH "Prefix of the Windows builds of libzip and PCRE2")
set(CMAKE_FIND_ROOT_PATH /usr/${RV_MINGW_TRIPLET})
if(RV_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${RV_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static libraries wherever both kinds exist (libgcrypt, zlib), so no DLL travels with the program.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# pkg-config sees the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "${RV_WINDOWS_DEPS}/lib/pkgconfig:/usr/${RV_MINGW_TRIPLET}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Unicode Win32 API, Windows 7 and later; no MinGW runtime DLLs.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
