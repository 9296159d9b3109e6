#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
	// A harness started with a standard descriptor closed would hand that
	// number to its first pipe and scramble the child's descriptors.
	int fd;
	while ((fd = open("/dev/null", O_RDWR)) >= 0 && fd <= 2) {
	}
	if (fd > 2)
		close(fd);
	// Broken pipes must show up in the child, never kill the harness.
	signal(SIGPIPE, SIG_IGN);
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
