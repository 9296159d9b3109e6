// The suite's harness: writes its TAP stream on standard output and
// everything else, GoogleTest's own report among it, on standard error.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "launch.h"
#include "tap.h"

namespace {

// A harness started with a standard descriptor closed would hand that
// number to its first pipe and scramble the child's descriptors.
void OpenStandardDescriptors() {
	int fd;
	while ((fd = open("/dev/null", O_RDWR)) >= 0 && fd <= 2) {
	}
	if (fd > 2)
		close(fd);
}

// The stream keeps standard output to itself: whatever else writes there
// goes to standard error instead.
FILE* TakeStandardOutput() {
	FILE* stream = fdopen(fcntl(1, F_DUPFD_CLOEXEC, 3), "w");
	if (stream == nullptr || dup2(2, 1) != 1) {
		perror("b-tests: standard output");
		exit(2);
	}
	return stream;
}

std::string CpuModel() {
	std::ifstream cpuinfo("/proc/cpuinfo");
	for (std::string line; std::getline(cpuinfo, line);)
		if (line.rfind("model name", 0) == 0 && line.find(": ") != std::string::npos)
			return line.substr(line.find(": ") + 2);
	return "an unknown CPU";
}

// An environment variable, empty when unset.
std::string Setting(const char* name) {
	const char* value = getenv(name);
	return value != nullptr ? value : "";
}

// "i386: Linux 6.1.0-59-686 i686, Pentium II (Deschutes); booted by ...":
// the build, the kernel and CPU that run the harness, and what stands
// between them and the program.
std::string Description() {
	utsname system;
	uname(&system);
	std::string description = BuildName() + ": Linux " + system.release + " " + system.machine +
	                          ", " + CpuModel();
	if (std::string emulator = Setting("B_EMULATOR"); !emulator.empty())
		description += "; b under " + emulator;
	if (std::string machine = Setting("B_VIRTUAL_MACHINE"); !machine.empty())
		description += "; booted by " + machine;
	return description;
}

}  // namespace

int main(int argc, char** argv) {
	OpenStandardDescriptors();
	FILE* stream = TakeStandardOutput();
	// Broken pipes and file-size limits must show up in the child, never
	// end the harness.
	for (int signal : kHarnessIgnores)
		::signal(signal, SIG_IGN);
	testing::InitGoogleTest(&argc, argv);
	if (argc != 1) {
		fprintf(stderr, "usage: b-tests [gtest flags] >STREAM\n");
		return 2;
	}
	// A build that the suite knows nothing of must not pass its checks by.
	if (std::string error = BuildError(); !error.empty()) {
		fprintf(stderr, "b-tests: %s (the Makefile's table of builds sets it)\n", error.c_str());
		return 2;
	}
	testing::UnitTest::GetInstance()->listeners().Append(new TapStream(stream, Description()));
	return RUN_ALL_TESTS();
}
