# Cross build for 64-bit Windows with MinGW-w64 (Debian's g++-mingw-w64-x86-64-posix).
# The -posix compilers are required: the win32 thread model has no std::thread or std::mutex.
# Programs built here run under Wine through scripts/wine-run, with a Wine prefix inside the
# build folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_qv_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_qv_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_qv_triplet}-g++-posix)

set(CMAKE_FIND_ROOT_PATH /usr/${_qv_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler names end in -posix, so CMake cannot derive the binutils prefix by itself; the
# export check needs the PE-aware objdump.
find_program(CMAKE_RC_COMPILER NAMES ${_qv_triplet}-windres REQUIRED)
# LLVM's archiver where it is installed (Debian's llvm-14): the cross binutils' ar and ranlib took
# 20 s each to index the one large object of a library compiled as one unit; llvm-ar writes the
# same archive, index included, at once.
find_program(CMAKE_AR NAMES llvm-ar-14 llvm-ar ${_qv_triplet}-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib-14 llvm-ranlib ${_qv_triplet}-ranlib REQUIRED)
find_program(CMAKE_NM NAMES ${_qv_triplet}-nm REQUIRED)
find_program(CMAKE_OBJDUMP NAMES ${_qv_triplet}-objdump REQUIRED)
find_program(CMAKE_STRIP NAMES ${_qv_triplet}-strip REQUIRED)

get_filename_component(_qv_wine_run "${CMAKE_CURRENT_LIST_DIR}/../../scripts/wine-run" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_qv_wine_run};${CMAKE_BINARY_DIR}/wine-prefix")

# Programs and DLLs link with LLVM's linker where it is installed (Debian's lld): GNU ld took
# most of this build's time on the large test programs. Without it, GNU ld links as before.
find_program(QV_LD_LLD NAMES ld.lld)
if(QV_LD_LLD)
  get_filename_component(_qv_link_with_lld "${CMAKE_CURRENT_LIST_DIR}/link-with-lld" ABSOLUTE)
  set(CMAKE_CXX_LINKER_LAUNCHER "${_qv_link_with_lld};${QV_LD_LLD}")
  set(CMAKE_C_LINKER_LAUNCHER "${_qv_link_with_lld};${QV_LD_LLD}")
endif()
