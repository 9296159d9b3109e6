#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "launch.h"
#include "results.h"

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
	if (argc != 3 || std::string(argv[1]) != "--results") {
		fprintf(stderr, "usage: b-tests [gtest flags] --results FILE\n");
		return 2;
	}
	// A build that the suite knows nothing of must not pass its checks by.
	if (std::string error = BuildError(); !error.empty()) {
		fprintf(stderr, "b-tests: %s (the Makefile's table of builds sets it)\n", error.c_str());
		return 2;
	}
	FILE* results = fopen(argv[2], "w");
	if (results == nullptr) {
		perror(argv[2]);
		return 2;
	}
	testing::UnitTest::GetInstance()->listeners().Append(new ResultLines(results));
	return RUN_ALL_TESTS();
}
