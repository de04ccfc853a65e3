# What both Windows toolchain files share: Debian's mingw-w64 compilers for
# KANDRELO_MINGW_TRIPLE (posix thread model, which std::thread and std::mutex need).
set(CMAKE_C_COMPILER ${KANDRELO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KANDRELO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KANDRELO_MINGW_TRIPLE}-windres)
# The cached third-party prefix comes in through CMAKE_PREFIX_PATH or CMAKE_INSTALL_PREFIX.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${KANDRELO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
