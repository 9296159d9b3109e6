// The line arrives, exactly once, whatever the program is started with.
#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "launch.h"

namespace {

void ExpectTheLine(const Outcome& outcome) {
	EXPECT_EQ(outcome.out, kLine);
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(outcome.ending, "exit 0");
}

struct Arguments {
	const char* name;
	std::vector<std::string> args;
};

void PrintTo(const Arguments& arguments, std::ostream* os) { *os << arguments.name; }

class ArgumentsTest : public testing::TestWithParam<Arguments> {};

TEST_P(ArgumentsTest, AreIgnored) {
	Launch launch;
	launch.args = GetParam().args;
	ExpectTheLine(Start(launch));
}

std::vector<std::string> Thousands() {
	std::vector<std::string> args;
	for (int i = 0; i < 5000; i++)
		args.push_back("argument-" + std::to_string(i));
	return args;
}

INSTANTIATE_TEST_SUITE_P(
    Output, ArgumentsTest,
    testing::Values(Arguments{"None", {}}, Arguments{"Thousands", Thousands()},
                    Arguments{"Help", {"--help"}}, Arguments{"Version", {"--version"}},
                    Arguments{"NoNewline", {"-n"}}, Arguments{"Dash", {"-"}},
                    Arguments{"EndOfOptions", {"--", "-n"}},
                    Arguments{"NotUtf8", {"\xff\xfe", "\xc3\x28", "\x80"}},
                    Arguments{"Empty", {""}}),
    [](const auto& info) { return std::string(info.param.name); });

// Standard input is never read, so no state of it can matter or block.
enum class Input { kClosed, kDevNull, kSilentPipe, kTerminal };

const char* Name(Input input) {
	const char* names[] = {"Closed", "DevNull", "SilentPipe", "Terminal"};
	return names[static_cast<int>(input)];
}

void PrintTo(Input input, std::ostream* os) { *os << Name(input); }

class InputTest : public testing::TestWithParam<Input> {};

TEST_P(InputTest, IsNeverRead) {
	Launch launch;
	int writer = -1, master = -1;
	switch (GetParam()) {
	case Input::kClosed:
		launch.in = Stream::Closed();
		break;
	case Input::kDevNull:
		launch.in = Stream::DevNull();
		break;
	case Input::kSilentPipe: {
		int ends[2];
		ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
		launch.in = Stream::Fd(ends[0]);
		writer = ends[1];
		break;
	}
	case Input::kTerminal: {
		int slave;
		ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
		fcntl(master, F_SETFD, FD_CLOEXEC);
		fcntl(slave, F_SETFD, FD_CLOEXEC);
		launch.in = Stream::Fd(slave);
		break;
	}
	}
	ExpectTheLine(Start(launch));
	if (writer >= 0)
		close(writer);
	if (master >= 0)
		close(master);
}

INSTANTIATE_TEST_SUITE_P(Output, InputTest,
                         testing::Values(Input::kClosed, Input::kDevNull, Input::kSilentPipe,
                                         Input::kTerminal),
                         [](const auto& info) { return std::string(Name(info.param)); });

TEST(OutputTest, PipeGetsTheLineOnceThenEndOfFile) {
	// Capture reads to end of file, so a second copy or a stray byte shows.
	ExpectTheLine(Start(Launch{}));
}

TEST(OutputTest, RegularFileHoldsExactlyTheLine) {
	std::string path = ScratchTemplate("b-output");
	int file = mkostemp(path.data(), O_CLOEXEC);
	ASSERT_GE(file, 0);
	unlink(path.c_str());
	Launch launch;
	launch.out = Stream::Fd(fcntl(file, F_DUPFD_CLOEXEC, 3));
	Outcome outcome = Start(launch);
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(outcome.ending, "exit 0");
	char contents[64];
	ssize_t n = pread(file, contents, sizeof contents, 0);
	close(file);
	EXPECT_EQ(std::string(contents, n > 0 ? n : 0), kLine);
}

TEST(OutputTest, TerminalGetsTheLineOnce) {
	int master, slave;
	ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
	fcntl(master, F_SETFD, FD_CLOEXEC);
	fcntl(slave, F_SETFD, FD_CLOEXEC);
	// Raw mode: a cooked terminal would turn the line feed into CR LF.
	termios mode;
	ASSERT_EQ(tcgetattr(slave, &mode), 0);
	cfmakeraw(&mode);
	ASSERT_EQ(tcsetattr(slave, TCSANOW, &mode), 0);
	Launch launch;
	launch.out = Stream::Fd(slave);
	launch.out_reader = master;
	ExpectTheLine(Start(launch));
}

struct Environment {
	const char* name;
	std::vector<std::string> env;
};

void PrintTo(const Environment& environment, std::ostream* os) { *os << environment.name; }

class EnvironmentTest : public testing::TestWithParam<Environment> {};

TEST_P(EnvironmentTest, ChangesNothing) {
	Launch launch;
	launch.env = GetParam().env;
	// The build makes the grouping locales that the system may lack; the
	// empty environment stays empty.
	const char* locales = std::getenv("B_LOCALES");
	if (locales != nullptr && !launch.env->empty())
		launch.env->push_back(std::string("LOCPATH=") + locales);
	ExpectTheLine(Start(launch));
}

// Locales that group digits: a program that selected one would print
// "-727.379.968", "-72,73,79,968" or "-727,379,968".
INSTANTIATE_TEST_SUITE_P(
    Output, EnvironmentTest,
    testing::Values(Environment{"Empty", {}},
                    Environment{"LcAll", {"LC_ALL=en_US.UTF-8"}},
                    Environment{"Lang", {"LANG=de_DE.UTF-8"}},
                    Environment{"LcNumeric", {"LC_NUMERIC=en_IN.UTF-8", "LANG=C"}},
                    Environment{"Posixly", {"POSIXLY_CORRECT=1", "TERM=dumb", "COLUMNS=3"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
