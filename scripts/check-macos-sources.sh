#!/usr/bin/env bash
# What of the macOS build can be checked on Linux: every source and test that a
# macOS build compiles, parsed by clang against libc++ (Apple's standard library)
# with -Wall -Wextra -Werror. Debian has no macOS SDK, so the C headers are
# glibc's, and the two macOS-only files are parsed against a few declarations
# written here from Apple's documentation, not against the SDK. libsodium is no
# part of macOS: the macOS build takes it from Homebrew (brew install libsodium),
# the same library as Debian's, whose headers the sources are parsed against
# here. A real check is the macOS workflow (.github/workflows/macos.yml).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
. scripts/apt.sh
apt_install clang-14 libc++-14-dev libc++abi-14-dev libcurl4-openssl-dev libgtest-dev zlib1g-dev \
  libsodium-dev
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/CommonCrypto"
# build_config.h as CMake would write it on macOS (placeholder values).
sed -e 's/@[A-Za-z_]*@/x/g' -e 's/^#cmakedefine01 \(.*\)/#define \1 0/' \
  cmake/build_config.h.in > "$tmp/build_config.h"
# CC_MD5 as documented: deprecated since macOS 10.15, a 32-bit length.
cat > "$tmp/CommonCrypto/CommonDigest.h" <<'H'
#pragma once
#include <stdint.h>
typedef uint32_t CC_LONG;
typedef struct CC_MD5state_st { uint32_t A, B, C, D, Nl, Nh, data[16]; int num; } CC_MD5_CTX;
__attribute__((deprecated)) int CC_MD5_Init(CC_MD5_CTX* c);
__attribute__((deprecated)) int CC_MD5_Update(CC_MD5_CTX* c, const void* data, CC_LONG len);
__attribute__((deprecated)) int CC_MD5_Final(unsigned char* md, CC_MD5_CTX* c);
H
# What macOS names differently from glibc: the read-ahead switch and advice, the
# flushes, the mtime member.
cat > "$tmp/macos_posix.h" <<'H'
#pragma once
#include <sys/types.h>
struct radvisory { off_t ra_offset; int ra_count; };
#define F_RDADVISE 44
#define F_RDAHEAD 45
#define F_FULLFSYNC 51
#define F_BARRIERFSYNC 85
#define st_mtimespec st_mtim
H
failed=0
check() {
  if clang++-14 -std=c++20 -stdlib=libc++ -Wall -Wextra -Werror -fsyntax-only \
       -Isrc -Itests -I"$tmp" "$@"; then echo "ok      ${*: -1}"; else echo "FAILED  ${*: -1}"; failed=1; fi
}
for f in src/*/*.cpp tests/*.cpp tests/*/*.cpp; do
  case "$f" in
    # not part of a macOS build
    *md5_openssl.cpp|*fs_posix_linux.cpp|*_win32.cpp|*_win32_test.cpp|*md5_cng.cpp) ;;
    *fs_posix_macos.cpp) check -include "$tmp/macos_posix.h" "$f" ;;
    *) check "$f" ;;
  esac
done
exit $failed
