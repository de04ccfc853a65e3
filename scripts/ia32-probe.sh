# shellcheck shell=bash
# Does this kernel run 32-bit x86 programs? Machines of the same kind differ (some
# kernels have IA32 emulation, some refuse the exec), so the test scripts ask.
#
# Sourced: ia32_probe asks the machine once, prints the answer and its reason, and
# exports KANDRELO_IA32 (yes or no) and KANDRELO_IA32_WHY; a script started later in
# the same run finds them set and takes the answer as it is. Run as a command, it
# prints the answer and exits 0 for yes, 1 for no.
#
# The question is put to a static i386 program (scripts/ia32_probe.c) run directly,
# with no launcher. It may not run at all ("Exec format error"); it may run under
# qemu-user, when a binfmt_misc handler takes i386 programs; only when the kernel
# itself runs it is it told that the machine is x86_64.

ia32_binfmt() {  # what binfmt_misc does with an i386 program, in words
  local dir=/proc/sys/fs/binfmt_misc f name magic taken=""
  if [ ! -e "$dir/status" ]; then
    echo "binfmt_misc is not mounted"
    return
  fi
  if [ "$(cat "$dir/status")" != enabled ]; then
    echo "binfmt_misc is switched off"
    return
  fi
  for f in "$dir"/*; do
    name="$(basename "$f")"
    [ "$name" = status ] || [ "$name" = register ] && continue
    magic="$(sed -n 's/^magic //p' "$f")"
    # The head of an ELF32 little-endian file whose e_machine is 3 (i386) or 6 (i486).
    if [ "$(sed -n 's/^offset //p' "$f")" = 0 ] && [[ "$magic" == 7f454c460101* ]] &&
       { [ "${magic:36:4}" = 0300 ] || [ "${magic:36:4}" = 0600 ]; }; then
      taken+="${taken:+, }$name ($(head -n1 "$f"), $(sed -n 's/^interpreter //p' "$f"))"
    fi
  done
  if [ -n "$taken" ]; then
    echo "binfmt_misc hands i386 programs to $taken"
  else
    echo "binfmt_misc has no handler for i386 programs"
  fi
}

ia32_ask() {  # sets KANDRELO_IA32 and KANDRELO_IA32_WHY
  local here machine work out status binfmt
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  # The kernel's own architecture: uname -m says i686 under linux32 too.
  machine="$(cat /proc/sys/kernel/arch 2>/dev/null || uname -m)"
  if [ "$machine" != x86_64 ]; then
    KANDRELO_IA32=no KANDRELO_IA32_WHY="the kernel is built for $machine, not x86-64"
    return
  fi
  . "$here/apt.sh"
  apt_install --no-recommends gcc-multilib
  work="$(mktemp -d)"
  if ! gcc -m32 -static -O2 -o "$work/ia32-probe" "$here/ia32_probe.c"; then
    rm -rf "$work"
    echo "ia32 probe: cannot build the static i386 probe (gcc -m32 -static)" >&2
    return 1
  fi
  binfmt="$(ia32_binfmt)"
  status=0
  out="$("$work/ia32-probe" 2>&1)" || status=$?
  rm -rf "$work"
  case "$status:$out" in
    "0:32-bit process on x86_64")
      KANDRELO_IA32=yes
      KANDRELO_IA32_WHY="a static i386 program ran on the kernel itself, which told it the machine is x86_64 (qemu-user says i686); $binfmt" ;;
    0:"32-bit process on i"[3-6]86)
      KANDRELO_IA32=no
      KANDRELO_IA32_WHY="a static i386 program ran, but under a launcher, not on the kernel: it was told the machine is ${out##* }, as qemu-user says; $binfmt" ;;
    *"Exec format error"*)
      KANDRELO_IA32=no
      KANDRELO_IA32_WHY="the kernel refuses a static i386 program (Exec format error): it has no IA32 emulation, or it is switched off; $binfmt" ;;
    *)
      KANDRELO_IA32=no
      KANDRELO_IA32_WHY="a static i386 program run directly gave status $status and printed: $out; $binfmt" ;;
  esac
}

ia32_probe() {
  if [ "${KANDRELO_IA32:-}" = yes ] || [ "${KANDRELO_IA32:-}" = no ]; then
    echo "32-bit x86 on this kernel: $KANDRELO_IA32 (asked once for this run): $KANDRELO_IA32_WHY"
    return 0
  fi
  ia32_ask || return 1
  export KANDRELO_IA32 KANDRELO_IA32_WHY
  echo "32-bit x86 on this kernel: $KANDRELO_IA32: $KANDRELO_IA32_WHY"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  ia32_probe
  [ "$KANDRELO_IA32" = yes ]
fi
