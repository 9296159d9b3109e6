/*
 * b: write one fixed number and a line feed to standard output.
 *
 * Only C headers: the shipped build links musl, and libstdc++'s headers
 * are configured for glibc.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

int
main()
{
	const int32_t number = static_cast<int32_t>(0xD4A51000);

	/*
	 * Line buffering, whatever standard output is: the line leaves in one
	 * write either way, and the C library need not spend a system call
	 * asking whether it is a terminal.
	 */
	setvbuf(stdout, nullptr, _IOLBF, 0);

	/*
	 * The cast to long sign-extends where long is wider than 32 bits.
	 * Either call may be the one that writes, so both are checked: a
	 * line that never left must not end in success.
	 */
	if (printf("%ld\n", static_cast<long>(number)) < 0 ||
	    fflush(stdout) == EOF) {
		fprintf(stderr, "b: write error: %s\n", strerror(errno));
		return 1;
	}
	return 0;
}
