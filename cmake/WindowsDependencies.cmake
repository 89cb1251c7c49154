# Libraries of the Windows build, all linked statically:
# - libzip and PCRE2, built from Debian's source packages by scripts/build-windows (RV_WINDOWS_DEPS);
# - zlib, libgcrypt and libgpg-error from Debian's MinGW-w64 packages;
# - nlohmann-json and CLI11, header-only: the build machine's copies, seen through a folder of
#   their own (the build machine's include folder as a whole would hide the Windows headers);
# - GoogleTest, built from /usr/src/googletest with the cross compiler (tests only).
# HTTPS has no Windows implementation yet: the server client stays out of this build.

# Static archives only (the platform's defaults prefer import libraries of DLLs).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

function(rv_find_static_library out_var name)
  find_library(${out_var} NAMES ${name} REQUIRED)
endfunction()

find_path(RV_PCRE2_INCLUDE pcre2.h REQUIRED)
rv_find_static_library(RV_PCRE2_LIB pcre2-8)
add_library(rv_pcre2 INTERFACE)
target_include_directories(rv_pcre2 INTERFACE ${RV_PCRE2_INCLUDE})
target_compile_definitions(rv_pcre2 INTERFACE PCRE2_STATIC)
target_link_libraries(rv_pcre2 INTERFACE ${RV_PCRE2_LIB})
add_library(PkgConfig::PCRE2 ALIAS rv_pcre2)

find_library(ZLIB_LIBRARY NAMES libz.a REQUIRED)
find_package(ZLIB REQUIRED)
find_path(RV_LIBZIP_INCLUDE zip.h REQUIRED)
rv_find_static_library(RV_LIBZIP_LIB zip)
add_library(rv_libzip INTERFACE)
target_include_directories(rv_libzip INTERFACE ${RV_LIBZIP_INCLUDE})
target_link_libraries(rv_libzip INTERFACE ${RV_LIBZIP_LIB} ZLIB::ZLIB)
add_library(PkgConfig::LIBZIP ALIAS rv_libzip)

find_path(RV_GCRYPT_INCLUDE gcrypt.h REQUIRED)
rv_find_static_library(RV_GCRYPT_LIB gcrypt)
rv_find_static_library(RV_GPG_ERROR_LIB gpg-error)
add_library(rv_gcrypt INTERFACE)
target_include_directories(rv_gcrypt INTERFACE ${RV_GCRYPT_INCLUDE})
target_link_libraries(rv_gcrypt INTERFACE ${RV_GCRYPT_LIB} ${RV_GPG_ERROR_LIB} ws2_32 crypt32)
add_library(RV::Crypto ALIAS rv_gcrypt)

# Header-only libraries of the build machine, copied once into the build folder.
set(rv_host_headers ${CMAKE_BINARY_DIR}/host-headers)
foreach(rv_header_folder nlohmann CLI)
  if(NOT EXISTS ${rv_host_headers}/${rv_header_folder})
    if(NOT EXISTS /usr/include/${rv_header_folder})
      message(FATAL_ERROR "/usr/include/${rv_header_folder} is missing (scripts/bootstrap installs it)")
    endif()
    file(COPY /usr/include/${rv_header_folder} DESTINATION ${rv_host_headers})
  endif()
endforeach()
add_library(rv_nlohmann_json INTERFACE)
target_include_directories(rv_nlohmann_json SYSTEM INTERFACE ${rv_host_headers})
add_library(nlohmann_json::nlohmann_json ALIAS rv_nlohmann_json)
add_library(rv_cli11 INTERFACE)
target_include_directories(rv_cli11 SYSTEM INTERFACE ${rv_host_headers})
add_library(CLI11::CLI11 ALIAS rv_cli11)

if(RV_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  target_compile_options(gtest PRIVATE -w)
  target_compile_options(gmock PRIVATE -w)
endif()
