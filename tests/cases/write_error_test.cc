// A line that cannot be delivered is reported on standard error and in
// the exit status, and a reader finds no more of it than the kernel took.
// A reader that has gone, or a file-size limit, ends the process by its
// signal unless that signal is ignored.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "behaviour.h"
#include "lib/launch.h"

namespace {

enum class Sink {
	kClosed,
	kReadOnlyFile,
	kFullDevice,
	kFullNonBlockingPipe,
	kPipeWithoutReader,
	kHungUpTerminal,
	kFileAtItsSizeLimit,
};

// The limit that the file-size row sets: the kernel takes that much of the
// line and refuses the rest.
constexpr rlim_t kFileSizeLimit = 5;

// A standard output that refuses the line, and what a reader can find of
// it there afterwards.
class RefusingOutput {
public:
	~RefusingOutput() {
		if (inspect_ >= 0)
			close(inspect_);
	}

	void Prepare(Sink sink, Launch& launch) {
		switch (sink) {
		case Sink::kClosed:
			launch.out = Channel::Closed();
			break;
		case Sink::kReadOnlyFile:
			ASSERT_NO_FATAL_FAILURE(OpenScratchFile(O_RDONLY, launch));
			break;
		case Sink::kFullDevice: {
			int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
			ASSERT_GE(full, 0) << "/dev/full";
			launch.out = Channel::Fd(full);
			break;
		}
		case Sink::kFullNonBlockingPipe: {
			int ends[2];
			ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
			const char block[4096] = {};
			ssize_t n;
			while ((n = write(ends[1], block, sizeof block)) > 0)
				prefilled_ += n;
			while ((n = write(ends[1], block, 1)) > 0)
				prefilled_ += n;
			inspect_ = ends[0];
			launch.out = Channel::Fd(ends[1]);
			break;
		}
		case Sink::kPipeWithoutReader: {
			int ends[2];
			ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
			close(ends[0]);
			launch.out = Channel::Fd(ends[1]);
			break;
		}
		case Sink::kHungUpTerminal: {
			int master, slave;
			ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
			ASSERT_EQ(fcntl(slave, F_SETFD, FD_CLOEXEC), 0);
			close(master);
			launch.out = Channel::Fd(slave);
			break;
		}
		case Sink::kFileAtItsSizeLimit:
			ASSERT_NO_FATAL_FAILURE(OpenScratchFile(O_WRONLY, launch));
			launch.file_size_limit = kFileSizeLimit;
			break;
		}
	}

	// The bytes of the line that a reader finds: none where no reader can
	// look (a closed descriptor, a device, a pipe without reader, a
	// terminal without master).
	std::string Seen() const {
		std::string seen;
		if (inspect_ < 0)
			return seen;
		char buffer[4096];
		ssize_t n;
		off_t offset = 0;
		while ((n = is_file_ ? pread(inspect_, buffer, sizeof buffer, offset)
		                     : read(inspect_, buffer, sizeof buffer)) > 0) {
			seen.append(buffer, n);
			offset += n;
		}
		return seen.substr(std::min(seen.size(), prefilled_));
	}

private:
	// An empty file, kept open here to be read, and opened again in MODE
	// as the child's standard output.
	void OpenScratchFile(int mode, Launch& launch) {
		std::string path = ScratchTemplate("b-refused");
		inspect_ = mkostemp(path.data(), O_CLOEXEC);
		ASSERT_GE(inspect_, 0) << path;
		is_file_ = true;
		int out = open(path.c_str(), mode | O_CLOEXEC);
		unlink(path.c_str());
		ASSERT_GE(out, 0) << path;
		launch.out = Channel::Fd(out);
	}

	int inspect_ = -1;  // the file, or the reader of the pipe
	bool is_file_ = false;
	size_t prefilled_ = 0;
};

struct Failure {
	const char* name;
	Sink sink;
	const char* diagnostic;  // the system's description of the error
	std::string seen;
	const char* musl_diagnostic = nullptr;  // where musl words it otherwise
};

void PrintTo(const Failure& failure, std::ostream* os) { *os << failure.name; }

class WriteFailureTest : public Behaviour, public testing::WithParamInterface<Failure> {};

TEST_P(WriteFailureTest, IsReportedAndFails) {
	Launch launch;
	launch.ignored_signals = kHarnessIgnores;
	RefusingOutput output;
	ASSERT_NO_FATAL_FAILURE(output.Prepare(GetParam().sink, launch));
	Outcome outcome = RunProgram(launch);
	const Failure& failure = GetParam();
	const char* diagnostic = Libc() == "musl" && failure.musl_diagnostic != nullptr
	                             ? failure.musl_diagnostic
	                             : failure.diagnostic;
	EXPECT_EQ(outcome.err, std::string("b: write error: ") + diagnostic + "\n");
	EXPECT_EQ(outcome.ending, "exit 1");
	EXPECT_EQ(output.Seen(), failure.seen);
}

INSTANTIATE_TEST_SUITE_P(
    WriteError, WriteFailureTest,
    testing::Values(
        Failure{"Closed", Sink::kClosed, "Bad file descriptor", ""},
        Failure{"ReadOnlyFile", Sink::kReadOnlyFile, "Bad file descriptor", ""},
        Failure{"FullDevice", Sink::kFullDevice, "No space left on device", ""},
        Failure{"FullNonBlockingPipe", Sink::kFullNonBlockingPipe,
                "Resource temporarily unavailable", ""},
        Failure{"PipeWithoutReaderSigpipeIgnored", Sink::kPipeWithoutReader, "Broken pipe", ""},
        Failure{"HungUpTerminal", Sink::kHungUpTerminal, "Input/output error", "", "I/O error"},
        Failure{"FileAtItsSizeLimitSigxfszIgnored", Sink::kFileAtItsSizeLimit, "File too large",
                kLine.substr(0, kFileSizeLimit)}),
    [](const auto& info) { return std::string(info.param.name); });

struct SignalCase {
	const char* name;
	Sink sink;
	int signal;
	std::string seen;
};

void PrintTo(const SignalCase& signal_case, std::ostream* os) { *os << signal_case.name; }

class SignalTest : public Behaviour, public testing::WithParamInterface<SignalCase> {};

TEST_P(SignalTest, EndsTheProcessSilently) {
	Launch launch;
	RefusingOutput output;
	ASSERT_NO_FATAL_FAILURE(output.Prepare(GetParam().sink, launch));
	Outcome outcome = RunProgram(launch);
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(outcome.ending, "signal " + std::to_string(GetParam().signal));
	EXPECT_EQ(output.Seen(), GetParam().seen);
}

INSTANTIATE_TEST_SUITE_P(
    WriteError, SignalTest,
    testing::Values(SignalCase{"GoneReader", Sink::kPipeWithoutReader, SIGPIPE, ""},
                    SignalCase{"FileSizeLimit", Sink::kFileAtItsSizeLimit, SIGXFSZ,
                           kLine.substr(0, kFileSizeLimit)}),
    [](const auto& info) { return std::string(info.param.name); });

// The failure still shows in the exit status when the diagnostic cannot
// be written either.
struct UnusableStandardError {
	const char* name;
	const char* device;  // opened as standard error; none: it is closed
};

void PrintTo(const UnusableStandardError& error, std::ostream* os) { *os << error.name; }

class UnusableStandardErrorTest : public Behaviour,
                                  public testing::WithParamInterface<UnusableStandardError> {};

TEST_P(UnusableStandardErrorTest, StillFails) {
	Launch launch;
	RefusingOutput output;
	ASSERT_NO_FATAL_FAILURE(output.Prepare(Sink::kFullDevice, launch));
	if (const char* device = GetParam().device) {
		int err = open(device, O_WRONLY | O_CLOEXEC);
		ASSERT_GE(err, 0) << device;
		launch.err = Channel::Fd(err);
	} else {
		launch.err = Channel::Closed();
	}
	EXPECT_EQ(RunProgram(launch).ending, "exit 1");
}

INSTANTIATE_TEST_SUITE_P(WriteError, UnusableStandardErrorTest,
                         testing::Values(UnusableStandardError{"Closed", nullptr},
                                         UnusableStandardError{"Full", "/dev/full"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
