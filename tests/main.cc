#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "launch.h"

int main(int argc, char** argv) {
	// A harness started with a standard descriptor closed would hand that
	// number to its first pipe and scramble the child's descriptors.
	int fd;
	while ((fd = open("/dev/null", O_RDWR)) >= 0 && fd <= 2) {
	}
	if (fd > 2)
		close(fd);
	// Broken pipes and file-size limits must show up in the child, never
	// end the harness.
	for (int signal : kHarnessIgnores)
		::signal(signal, SIG_IGN);
	testing::InitGoogleTest(&argc, argv);
	// A build that the suite knows nothing of must not pass its checks by.
	if (std::string error = BuildError(); !error.empty()) {
		fprintf(stderr, "b-tests: %s (the Makefile's table of builds sets it)\n", error.c_str());
		return 2;
	}
	// Attributes of the report, which the summary reads.
	testing::Test::RecordProperty("build", BuildName());
	testing::Test::RecordProperty("place", Place());
	return RUN_ALL_TESTS();
}
