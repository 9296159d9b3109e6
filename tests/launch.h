// Starts the program under test with exact descriptors and records what
// comes out of it: the bytes, and how it ended.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The one line every build must write.
inline const std::string kLine = "-727379968\n";

// The program under test ($B), the build it comes from ($B_VARIANT:
// i386, i386-glibc or x86_64), and the emulator that runs it
// ($B_EMULATOR, words split at spaces; empty when it runs natively).
std::string ProgramPath();
std::string Variant();
std::vector<std::string> Emulator();

// A template for mkstemp: NAME-XXXXXX in $TMPDIR, or in /tmp.
std::string ScratchTemplate(const std::string& name);

// What one of the child's descriptors 0, 1 and 2 is.
struct Stream {
	enum Kind { kCapture, kClosed, kDevNull, kFd };
	Kind kind;
	int fd = -1;  // kFd: handed to the child; Start closes the parent's copy

	static Stream Capture() { return {kCapture}; }
	static Stream Closed() { return {kClosed}; }
	static Stream DevNull() { return {kDevNull}; }
	static Stream Fd(int fd) { return {kFd, fd}; }
};

struct Launch {
	std::vector<std::string> wrapper;           // runs the program (and its emulator) under this
	std::vector<std::string> args;              // after argv[0]
	std::optional<std::vector<std::string>> env;  // unset: the harness's own
	Stream in = Stream::DevNull();
	Stream out = Stream::Capture();
	Stream err = Stream::Capture();
	int out_reader = -1;  // read as stdout when out is kFd (a pty master); closed by Start
	bool sigpipe_ignored = false;
};

struct Outcome {
	std::string out;
	std::string err;
	std::string ending;  // "exit N", "signal N" or "timed out"
};

// Starts the program under test: the wrapper, the emulator, $B, the
// arguments.  Waits at most a few seconds: a program that blocks ends as
// "timed out".
Outcome Start(const Launch& launch);

// Starts argv as it stands, with the launch's descriptors, environment and
// signals, and the same time limit.
Outcome RunCommand(const std::vector<std::string>& argv, const Launch& launch);
