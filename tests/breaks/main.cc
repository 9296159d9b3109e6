// The table of the snapshots' faults: given its settings, writes its TAP
// stream on standard output, as the harness does, and the rest on
// standard error.
#include <stdio.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "settings.h"
#include "tap.h"

int main(int argc, char** argv) {
	testing::InitGoogleTest(&argc, argv);
	if (GTEST_FLAG_GET(list_tests))
		return RUN_ALL_TESTS();
	if (argc != 2) {
		fprintf(stderr, "usage: snapshot-breaks SETTINGS [gtest flags] >STREAM\n");
		return 2;
	}
	try {
		for (const auto& [name, value] : ReadSettings(argv[1]))
			setenv(name.c_str(), value.c_str(), 1);
	} catch (const std::runtime_error& error) {
		fprintf(stderr, "snapshot-breaks: %s\n", error.what());
		return 2;
	}
	const char* run = getenv("B_RUN");
	FILE* stream = fdopen(dup(1), "w");
	if (stream == nullptr || dup2(2, 1) != 1) {
		perror("snapshot-breaks: standard output");
		return 2;
	}
	testing::UnitTest::GetInstance()->listeners().Append(new TapStream(
	    stream, run != nullptr ? run : "unnamed",
	    "the snapshots' faults, each planted in a scratch cache for one guest run"));
	return RUN_ALL_TESTS();
}
