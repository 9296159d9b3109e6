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

// The build under test, as the run's settings (settings.h) describe it.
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
