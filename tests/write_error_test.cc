// A line that cannot be delivered is reported on standard error and in
// the exit status; a reader that has gone ends the process by SIGPIPE.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "launch.h"

namespace {

enum class Sink { kClosed, kReadOnly, kFullDevice, kFullNonBlockingPipe, kPipeWithoutReader };

struct Failure {
	const char* name;
	Sink sink;
	const char* diagnostic;
};

void PrintTo(const Failure& failure, std::ostream* os) { *os << failure.name; }

// Sets up the standard output; returns what the parent must keep open
// until the child is done (the reader of a full pipe), or -1.
int Prepare(Sink sink, Launch& launch) {
	switch (sink) {
	case Sink::kClosed:
		launch.out = Stream::Closed();
		return -1;
	case Sink::kReadOnly:
		launch.out = Stream::Fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
		return -1;
	case Sink::kFullDevice:
		launch.out = Stream::Fd(open("/dev/full", O_WRONLY | O_CLOEXEC));
		return -1;
	case Sink::kFullNonBlockingPipe: {
		int ends[2];
		if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
			return -1;
		const char block[4096] = {};
		while (write(ends[1], block, sizeof block) > 0) {
		}
		while (write(ends[1], block, 1) > 0) {
		}
		launch.out = Stream::Fd(ends[1]);
		return ends[0];
	}
	case Sink::kPipeWithoutReader: {
		int ends[2];
		if (pipe2(ends, O_CLOEXEC) != 0)
			return -1;
		close(ends[0]);
		launch.out = Stream::Fd(ends[1]);
		return -1;
	}
	}
	return -1;
}

class WriteFailureTest : public testing::TestWithParam<Failure> {};

TEST_P(WriteFailureTest, IsReportedAndFails) {
	Launch launch;
	launch.sigpipe_ignored = true;
	int keep = Prepare(GetParam().sink, launch);
	Outcome outcome = Start(launch);
	EXPECT_EQ(outcome.err, std::string("b: write error: ") + GetParam().diagnostic + "\n");
	EXPECT_EQ(outcome.ending, "exit 1");
	if (keep >= 0)
		close(keep);
}

TEST_P(WriteFailureTest, FailsEvenWhenStandardErrorIsUnusable) {
	for (bool closed : {false, true}) {
		Launch launch;
		launch.sigpipe_ignored = true;
		int keep = Prepare(GetParam().sink, launch);
		launch.err = closed ? Stream::Closed()
		                    : Stream::Fd(open("/dev/full", O_WRONLY | O_CLOEXEC));
		EXPECT_EQ(Start(launch).ending, "exit 1") << (closed ? "stderr closed" : "stderr full");
		if (keep >= 0)
			close(keep);
	}
}

INSTANTIATE_TEST_SUITE_P(
    WriteError, WriteFailureTest,
    testing::Values(Failure{"Closed", Sink::kClosed, "Bad file descriptor"},
                    Failure{"ReadOnly", Sink::kReadOnly, "Bad file descriptor"},
                    Failure{"FullDevice", Sink::kFullDevice, "No space left on device"},
                    Failure{"FullNonBlockingPipe", Sink::kFullNonBlockingPipe,
                            "Resource temporarily unavailable"},
                    Failure{"PipeWithoutReaderSigpipeIgnored", Sink::kPipeWithoutReader,
                            "Broken pipe"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteErrorTest, GoneReaderEndsTheProcessBySigpipeSilently) {
	Launch launch;
	Prepare(Sink::kPipeWithoutReader, launch);
	Outcome outcome = Start(launch);
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(outcome.ending, "signal 13");
}

}  // namespace
