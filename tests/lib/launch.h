// Starts the program under test with exact descriptors and records what
// comes out of it: the bytes, and how it ended.
#pragma once

#include <signal.h>
#include <unistd.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loop.h"
#include "trace.h"

// The one line every build must write.
inline const std::string kLine = "-727379968\n";

// What the suite is told, in the run's settings (settings.h), which the
// harness makes its environment.  Of the build under test:
//   B           the program
//   B_BUILD     its name, for the stream's description of the run
//   B_SHIPPED   yes for the binary that ships, no for the others
//   B_STRIPPED  yes when it was linked without a symbol table, no when not
//   B_MACHINE   i386 or x86_64: the ELF class and machine of the file
//   B_LIBC      musl or glibc
//   B_EMULATOR  put in front of the program (words split at spaces); it
//               runs with no environment and hands the program the
//               launch's with -E
//   B_GROUPING_LOCALE  the path of a compiled locale that groups digits
//   B_WITNESS   a program that reports the descriptors and environment
//               it was given, started as the program under test is: the
//               harness's own build on this machine's kernel, and the
//               shipped build's flags behind an emulator or in a guest
//   B_SCRATCH   a directory for the files that cases make, and may run
// of the run:
//   B_RUN       its name, ROW/BUILD, which its stream's ending gives
//   B_CASES     the cases that run, a GoogleTest filter
// and of the guest where it runs:
//   B_VIRTUAL_MACHINE  what boots the guest's kernel, for the description
//   B_KERNEL_RELEASE   the kernel release that a guest row must boot (a glob)
//   B_KNOWN_NX_FAULT   where its row declares that its kernel runs code
//                      from a user page not mapped executable: why, which
//                      the case reports as a TODO while it sees it so
//   B_TIME_LIMIT  the seconds that the guest's PID 1 gives the run
// BuildError() says what is missing or unknown; main refuses to run then.
std::string BuildError();
std::string ProgramPath();
std::string BuildName();
bool Shipped();
bool Stripped();
std::string Machine();
std::string Libc();
std::vector<std::string> Emulator();
// B_WITNESS, empty when unset.
std::string Witness();

// A template for mkstemp: NAME-XXXXXX in B_SCRATCH, where the suite may
// run what it makes, as it may not in a /tmp mounted noexec.
std::string ScratchTemplate(const std::string& name);

// What one of the child's descriptors 0, 1 and 2 is.
struct Channel {
	enum Kind { kCapture, kClosed, kDevNull, kFd };
	Kind kind;
	int fd = -1;  // kFd: handed to the child; RunCommand closes the parent's copy

	static Channel Capture() { return {kCapture}; }
	static Channel Closed() { return {kClosed}; }
	static Channel DevNull() { return {kDevNull}; }
	static Channel Fd(int fd) { return {kFd, fd}; }
};

// The signals that the harness ignores for itself; a child gets them at
// their default unless the launch lists them as ignored.
inline const std::vector<int> kHarnessIgnores = {SIGPIPE, SIGXFSZ};

// The environment of a child whose launch gives none: the harness's own
// settings must never reach it, so nothing.
inline const std::vector<std::string> kDefaultEnvironment = {};

// The child holds descriptors 0, 1 and 2 as the launch says, and no
// other, whatever the harness holds.
struct Launch {
	std::vector<std::string> args;  // after argv[0]
	std::vector<std::string> env = kDefaultEnvironment;
	Channel in = Channel::DevNull();
	Channel out = Channel::Capture();
	Channel err = Channel::Capture();
	int out_reader = -1;  // read as stdout when out is kFd (a pty master); closed by RunCommand
	// Given stdout's bytes as they come, which Outcome::out then lacks.
	std::function<void(std::string_view)> out_sink;
	std::vector<int> ignored_signals;  // of kHarnessIgnores
	rlim_t file_size_limit = RLIM_INFINITY;
	bool traced = false;  // record its system calls from its exec on
	// A program that blocks longer ends as "timed out".
	std::chrono::milliseconds time_limit = std::chrono::seconds(5);
};

struct Outcome {
	std::string out;
	std::string err;
	std::string ending;  // "exit N", "signal N" or "timed out"
	std::vector<SystemCall> calls;  // when traced
	std::optional<long> peak_kib;   // when traced: its memory's high-water mark at its exit
};

// Runs the program under test to its end: the emulator, $B, the
// arguments.  Throws std::system_error when it cannot start,
// TracingRefused when it was to be traced and ptrace is refused.
Outcome RunProgram(const Launch& launch);

// Runs PROGRAM as the program under test runs, behind the emulator.
Outcome RunEmulated(const std::string& program, const Launch& launch);

// Runs argv as it stands, with the launch's descriptors, environment,
// signals and limits.
Outcome RunCommand(const std::vector<std::string>& argv, const Launch& launch);

// The witness's report of DESCRIPTORS and ENV: "descriptor N" lines, then
// "environment NAME=VALUE" lines, each in order (qemu-i386 hands the
// program its environment in an order of its own).
std::string Report(std::vector<int> descriptors, std::vector<std::string> env);

// The report of what this process holds now: main records it first thing,
// and HarnessHoldingsAtStart() gives that record.
std::string Holdings();
void RecordHarnessHoldings();
const std::string& HarnessHoldingsAtStart();

// Ends and reaps every child of the harness still there: a case must
// leave none.  Says which it found, "PID (NAME)" each; empty when none.
std::string EndChildrenLeft();
