# Linux on 32-bit x86 from an x86-64 Debian host: gcc -m32 (gcc-multilib), the
# i386 multiarch libraries, everything linked statically.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# 64-bit off_t everywhere: a 32-bit one cannot stat, read or write past 2 GiB.
set(CMAKE_C_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -static -Wl,--gc-sections")
set(PKG_CONFIG_EXECUTABLE i686-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for i386")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)
# libcurl is the project's own static build, its dependencies named by libcurl.pc.
set(KANDRELO_STATIC_CURL ON CACHE BOOL "Link libcurl statically through its pkg-config file")
set(KANDRELO_STATIC_SODIUM ON CACHE BOOL "Link libsodium's static archive")
# The tests run the program on the kernel itself where it runs 32-bit x86 programs
# (KANDRELO_I386_NATIVE, which scripts/test-linux-i386.sh sets from its probe), and
# under qemu-user where it does not.
if(NOT KANDRELO_I386_NATIVE)
  find_program(KANDRELO_QEMU_I386 qemu-i386-static)
  if(KANDRELO_QEMU_I386)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KANDRELO_QEMU_I386})
  endif()
endif()
