// The suite's harness: given a run's settings, writes the run's TAP
// stream on standard output and everything else, GoogleTest's own report
// among it, on standard error.  Started as PID 1, it is the guest's init
// instead, and runs itself once for each run of the guest.
#include <cpuid.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "guest/guest.h"
#include "guest/protocol.h"
#include "lib/launch.h"
#include "lib/settings.h"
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

// Whether qemu runs the guest under KVM or emulates it: each names itself
// in CPUID's hypervisor leaf.
std::string Accelerator() {
	unsigned leaf, signature[3];
	__cpuid(0x40000000, leaf, signature[0], signature[1], signature[2]);
	std::string name(reinterpret_cast<const char*>(signature), sizeof signature);
	if (name == "TCGTCGTCGTCG")
		return "TCG";
	if (name.rfind("KVMKVMKVM", 0) == 0)
		return "KVM";
	return "a hypervisor that does not name itself";
}

double Uptime() {
	timespec now;
	clock_gettime(CLOCK_BOOTTIME, &now);
	return now.tv_sec + now.tv_nsec / 1e9;
}

std::string Seconds(double seconds) {
	char text[32];
	snprintf(text, sizeof text, "%.2f", seconds);
	return text;
}

// A time in seconds since 1970, as a date in UTC.
std::string Date(const std::string& seconds) {
	time_t at = std::strtoll(seconds.c_str(), nullptr, 10);
	char text[64];
	tm parts;
	if (seconds.empty() || gmtime_r(&at, &parts) == nullptr ||
	    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
		return "at a time unknown here";
	return text;
}

// Why the runner booted the machine for this run, in words.
std::string BootedBecause(const Settings& booted) {
	std::string why = Value(booted, protocol::kBootedBecause);
	std::string snapshot = Value(booted, protocol::kSnapshot).substr(0, 16);
	if (why == protocol::kNoSnapshot)
		return "as the row had no snapshot";
	if (why == protocol::kOtherSnapshotMade) {
		std::string made_of = Value(booted, protocol::kOtherMadeOf);
		for (size_t at; (at = made_of.find(' ')) != std::string::npos;)
			made_of.replace(at, 1, ", ");
		return "as the row's snapshot " + Value(booted, protocol::kOtherSnapshot).substr(0, 16) +
		       " was made of another " + made_of;
	}
	if (why == protocol::kSnapshotFailed)
		return "as the snapshot " + snapshot + " failed: " + Value(booted, protocol::kRestoreFailed);
	if (why == protocol::kBootFresh)
		return "as BOOT_FRESH=yes says";
	if (why == protocol::kRestoringOff)
		return "as restoring does not work here (" + Value(booted, protocol::kVerdict) + ")";
	if (why == protocol::kCacheUnwritable)
		return "as no snapshot can be kept in " + Value(booted, protocol::kCache);
	return "for a reason unknown here, \"" + why + "\"";
}

// How the guest came to be, from the runner's account that the loader
// left in /booted, with the loader's clock when it began to wait and when
// it took the run.  A restored machine's clock goes on from its save, so
// its own uptime says when its boot was, not how long this run has been.
std::string Boot() {
	Settings booted;
	try {
		booted = ReadSettings(protocol::kBooted);
	} catch (const std::runtime_error&) {
		return "up " + Seconds(Uptime()) + " s";
	}
	if (Value(booted, protocol::kMachine) == protocol::kRestored)
		return "restored from the snapshot " + Value(booted, protocol::kSnapshot).substr(0, 16) + ", saved " +
		       Date(Value(booted, protocol::kSavedAt)) + ", of a boot up " +
		       Value(booted, protocol::kWaitedAt) + " s when its loader waited, " +
		       Seconds(Uptime() - std::strtod(Value(booted, protocol::kTakenAt).c_str(), nullptr)) +
		       " s since the restore";
	std::string words = "booted for this run, " + BootedBecause(booted);
	if (std::string saved = Value(booted, protocol::kSaved); !saved.empty())
		words += ", and saved as the snapshot " + saved.substr(0, 16);
	else if (std::string failed = Value(booted, protocol::kSaveFailed); !failed.empty())
		words += ", and not saved: " + failed;
	return words + ", up " + Seconds(Uptime()) + " s";
}

// "i386: Linux 6.1.0-59-686 i686, Pentium II (Deschutes); booted by ...":
// the build, the kernel and CPU that run the harness, and what stands
// between them and the program.
std::string Description() {
	utsname system;
	uname(&system);
	std::string description = BuildName() + ": Linux " + system.release + " " + system.machine +
	                          ", " + CpuModel();
	if (const std::string& emulator = TheRun().emulator; !emulator.empty())
		description += "; b under " + emulator;
	if (const std::string& machine = TheRun().virtual_machine; !machine.empty())
		description += "; booted by " + machine + ", " + Accelerator() + ", " + Boot();
	return description;
}

int Usage() {
	fprintf(stderr, "usage: b-tests SETTINGS [gtest flags] >STREAM\n");
	return 2;
}

}  // namespace

int main(int argc, char** argv) {
	if (getpid() == 1)
		RunTheGuest(argv[0]);
	RecordHarnessHoldings();
	// So that whatever a case starts and leaves, grandchildren too, comes
	// back to the harness, which ends it after the case.
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
		perror("b-tests: PR_SET_CHILD_SUBREAPER");
		return 2;
	}
	OpenStandardDescriptors();
	FILE* stream = TakeStandardOutput();
	// Broken pipes and file-size limits must show up in the child, never
	// end the harness.
	for (int signal : kHarnessIgnores)
		::signal(signal, SIG_IGN);
	if (argc < 2 || argv[1][0] == '-')
		return Usage();
	try {
		TakeRunSettings(argv[1]);
	} catch (const std::runtime_error& error) {
		fprintf(stderr, "b-tests: %s\n", error.what());
		return 2;
	}
	// The run's cases, unless a --gtest_filter says otherwise.
	if (const std::string& cases = TheRun().cases; !cases.empty())
		GTEST_FLAG_SET(filter, cases);
	testing::InitGoogleTest(&argc, argv);
	if (argc != 2)
		return Usage();
	// A build that the suite knows nothing of must not pass its checks by.
	if (std::string error = BuildError(); !error.empty()) {
		fprintf(stderr, "b-tests: %s (the Makefile's table of builds sets it)\n", error.c_str());
		return 2;
	}
	// A harness started by hand, not by a runner, belongs to no run.
	const std::string& run = TheRun().run;
	testing::UnitTest::GetInstance()->listeners().Append(
	    new TapStream(stream, run.empty() ? "unnamed" : run, Description()));
	return RUN_ALL_TESTS();
}
