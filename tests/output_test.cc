// The line arrives, exactly once, whatever the program is started with.
#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "behaviour.h"
#include "launch.h"

namespace {

// The line on standard output, nothing on standard error, status 0; on
// failure, what came instead, at the case's own line.
testing::AssertionResult WroteTheLine(const Outcome& outcome) {
	if (outcome.out == kLine && outcome.err.empty() && outcome.ending == "exit 0")
		return testing::AssertionSuccess();
	return testing::AssertionFailure()
	       << "expected " << testing::PrintToString(kLine) << " on standard output, "
	       << "nothing on standard error and exit 0; came "
	       << testing::PrintToString(outcome.out) << ", "
	       << testing::PrintToString(outcome.err) << " and " << outcome.ending;
}

struct Arguments {
	const char* name;
	std::vector<std::string> args;
};

void PrintTo(const Arguments& arguments, std::ostream* os) { *os << arguments.name; }

class ArgumentsTest : public Behaviour, public testing::WithParamInterface<Arguments> {};

TEST_P(ArgumentsTest, AreIgnored) {
	Launch launch;
	launch.args = GetParam().args;
	EXPECT_TRUE(WroteTheLine(RunProgram(launch)));
}

std::vector<std::string> Thousands() {
	std::vector<std::string> args;
	for (int i = 0; i < 5000; i++)
		args.push_back("argument-" + std::to_string(i));
	return args;
}

INSTANTIATE_TEST_SUITE_P(
    Output, ArgumentsTest,
    testing::Values(Arguments{"Thousands", Thousands()}, Arguments{"Help", {"--help"}},
                    Arguments{"Version", {"--version"}}, Arguments{"NoNewline", {"-n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Standard input is never read, so no state of it can matter or block.
enum class Stdin { kClosed, kSilentPipe, kTerminal };

struct Input {
	const char* name;
	Stdin kind;
};

void PrintTo(const Input& input, std::ostream* os) { *os << input.name; }

class InputTest : public Behaviour, public testing::WithParamInterface<Input> {};

TEST_P(InputTest, IsNeverRead) {
	Launch launch;
	int writer = -1, master = -1;
	switch (GetParam().kind) {
	case Stdin::kClosed:
		launch.in = Channel::Closed();
		break;
	case Stdin::kSilentPipe: {
		int ends[2];
		ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
		launch.in = Channel::Fd(ends[0]);
		writer = ends[1];
		break;
	}
	case Stdin::kTerminal: {
		int slave;
		ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
		ASSERT_EQ(fcntl(master, F_SETFD, FD_CLOEXEC), 0);
		ASSERT_EQ(fcntl(slave, F_SETFD, FD_CLOEXEC), 0);
		launch.in = Channel::Fd(slave);
		break;
	}
	}
	EXPECT_TRUE(WroteTheLine(RunProgram(launch)));
	if (writer >= 0)
		close(writer);
	if (master >= 0)
		close(master);
}

INSTANTIATE_TEST_SUITE_P(Output, InputTest,
                         testing::Values(Input{"Closed", Stdin::kClosed},
                                         Input{"SilentPipe", Stdin::kSilentPipe},
                                         Input{"Terminal", Stdin::kTerminal}),
                         [](const auto& info) { return std::string(info.param.name); });

class OutputTest : public Behaviour {};

TEST_F(OutputTest, PipeGetsTheLineOnceThenEndOfFile) {
	// Capture reads to end of file, so a second copy or a stray byte shows.
	EXPECT_TRUE(WroteTheLine(RunProgram(Launch{})));
}

TEST_F(OutputTest, RegularFileHoldsExactlyTheLine) {
	std::string path = ScratchTemplate("b-output");
	int file = mkostemp(path.data(), O_CLOEXEC);
	ASSERT_GE(file, 0);
	unlink(path.c_str());
	Launch launch;
	int out = fcntl(file, F_DUPFD_CLOEXEC, 3);
	ASSERT_GE(out, 0);
	launch.out = Channel::Fd(out);
	Outcome outcome = RunProgram(launch);
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(outcome.ending, "exit 0");
	char contents[64];
	ssize_t n = pread(file, contents, sizeof contents, 0);
	close(file);
	EXPECT_EQ(std::string(contents, n > 0 ? n : 0), kLine);
}

TEST_F(OutputTest, TerminalGetsTheLineOnce) {
	int master, slave;
	ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
	ASSERT_EQ(fcntl(master, F_SETFD, FD_CLOEXEC), 0);
	ASSERT_EQ(fcntl(slave, F_SETFD, FD_CLOEXEC), 0);
	// Raw mode: a cooked terminal would turn the line feed into CR LF.
	termios mode;
	ASSERT_EQ(tcgetattr(slave, &mode), 0);
	cfmakeraw(&mode);
	ASSERT_EQ(tcsetattr(slave, TCSANOW, &mode), 0);
	Launch launch;
	launch.out = Channel::Fd(slave);
	launch.out_reader = master;
	EXPECT_TRUE(WroteTheLine(RunProgram(launch)));
}

// A program that looked up a variable without checking for it would
// crash here.
class EnvironmentTest : public Behaviour {};

TEST_F(EnvironmentTest, EmptyChangesNothing) {
	Launch launch;
	launch.env = std::vector<std::string>{};
	EXPECT_TRUE(WroteTheLine(RunProgram(launch)));
}

// A program that selected the locale and asked for grouping would print
// "-727.379.968" in a locale such as de_DE.  The build makes one, which the
// system may lack.
class LocaleTest : public Behaviour {};

TEST_F(LocaleTest, DoesNotGroupDigits) {
	const char* locale = std::getenv("B_GROUPING_LOCALE");
	ASSERT_TRUE(locale != nullptr && *locale == '/') << "B_GROUPING_LOCALE is no path";
	std::string path = locale;
	// A locale that is not there is the C locale, which groups nothing,
	// and the case would pass without testing anything.
	ASSERT_EQ(access((path + "/LC_NUMERIC").c_str(), R_OK), 0)
	    << "no compiled locale at " << path << ": " << strerror(errno);
	if (Libc() == "musl")
		GTEST_SKIP() << "musl never groups digits";
	size_t slash = path.rfind('/');
	Launch launch;
	launch.env = {"LOCPATH=" + path.substr(0, slash), "LC_ALL=" + path.substr(slash + 1)};
	EXPECT_TRUE(WroteTheLine(RunProgram(launch)));
}

}  // namespace
