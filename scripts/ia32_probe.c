/* Built as a static i386 program and run directly by scripts/ia32-probe.sh.
 *
 * Running at all is not enough to say that the kernel runs 32-bit x86 programs: a
 * binfmt_misc handler may hand the exec to qemu-user, which runs it just as well.
 * What the program is told the machine is tells the two apart: an x86-64 kernel
 * says "x86_64" to a 32-bit process, qemu-i386 always says "i686".
 */
#include <stdio.h>
#include <sys/personality.h>
#include <sys/utsname.h>

int main(void) {
  /* Under linux32 (PER_LINUX32, inherited from a parent) the kernel says "i686"
   * too; the question is asked as a plain Linux process. */
  int persona = personality(0xffffffff);
  if (persona != -1 && (persona & PER_MASK) == PER_LINUX32) {
    personality((unsigned long)((persona & ~PER_MASK) | PER_LINUX));
  }
  struct utsname name;
  if (uname(&name) != 0) {
    perror("uname");
    return 1;
  }
  printf("%u-bit process on %s\n", (unsigned)(sizeof(void *) * 8), name.machine);
  return 0;
}
