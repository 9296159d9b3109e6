// A table of cases of the suite's own, the snapshots' faults or the
// suite's machinery: given its settings, which say what it is in B_ABOUT,
// writes its TAP stream on standard output, as the harness does, and the
// rest on standard error.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "lib/settings.h"
#include "tap.h"

int main(int argc, char** argv) {
	// The settings before GoogleTest's start, which makes the tables'
	// rows, and a table may take its rows from them.
	if (argc < 2 || argv[1][0] == '-') {
		fprintf(stderr, "usage: %s SETTINGS [gtest flags] >STREAM\n", argv[0]);
		return 2;
	}
	try {
		TakeRunSettings(argv[1]);
	} catch (const std::runtime_error& error) {
		fprintf(stderr, "%s: %s\n", argv[0], error.what());
		return 2;
	}
	testing::InitGoogleTest(&argc, argv);
	if (GTEST_FLAG_GET(list_tests))
		return RUN_ALL_TESTS();
	if (argc != 2) {
		fprintf(stderr, "usage: %s SETTINGS [gtest flags] >STREAM\n", argv[0]);
		return 2;
	}
	const std::string& run = TheRun().run;
	const std::string& about = TheRun().about;
	FILE* stream = fdopen(dup(1), "w");
	if (stream == nullptr || dup2(2, 1) != 1) {
		perror("standard output");
		return 2;
	}
	testing::UnitTest::GetInstance()->listeners().Append(
	    new TapStream(stream, run.empty() ? "unnamed" : run, about.empty() ? "a table" : about));
	return RUN_ALL_TESTS();
}
