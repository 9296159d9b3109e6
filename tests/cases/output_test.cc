// The line arrives, exactly once, whatever the program is started with.
#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <gtest/gtest.h>

#include "behaviour.h"
#include "lib/launch.h"
#include "lib/settings.h"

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

// The environments that people's shells hand a program, and hostile
// ones: none changes the line.  The kernel hands on what the launch
// gives, and so does the emulator's -E for NAME=VALUE, as the witness's
// own cases show; an entry that -E cannot take as it stands, one without
// "=" or with a ",", is given to the witness first, which shows what the
// emulator makes of it.
struct Environment {
	const char* name;
	std::vector<std::string> (*settings)();
};

void PrintTo(const Environment& environment, std::ostream* os) { *os << environment.name; }

std::vector<std::string> Empty() { return {}; }

std::vector<std::string> Login() {
	return {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/games", "HOME=/home/user", "LANG=en_US.UTF-8",
	        "TERM=xterm-256color", "SHELL=/bin/bash", "USER=user", "LOGNAME=user"};
}

// The kernel takes a quarter of the stack's limit, at most 6 MiB, of
// arguments and environment together, each pointer counted as 8 bytes.
size_t KernelArgumentLimit() {
	constexpr size_t kMost = 6 << 20;
	rlimit stack;
	if (getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur == RLIM_INFINITY)
		return kMost;
	return std::min<size_t>(stack.rlim_cur / 4, kMost);
}

// Strings of up to 100,000 bytes, under the kernel's 128 KiB for one,
// until BYTES are taken.
std::vector<std::string> Filling(const std::string& prefix, size_t bytes) {
	std::vector<std::string> env;
	for (size_t taken = 0; taken + 64 < bytes;) {
		std::string name = prefix + std::to_string(env.size()) + "=";
		size_t value = std::min<size_t>(100000, bytes - taken - name.size() - 1 - 8);
		env.push_back(name + std::string(value, 'x'));
		taken += env.back().size() + 1 + 8;
	}
	return env;
}

// 64 KiB short of the limit, which leaves room for the emulator's words.
constexpr size_t kShortOfTheLimit = 64 << 10;

std::vector<std::string> NearTheLimit() {
	return Filling("B_FILL_", KernelArgumentLimit() - kShortOfTheLimit);
}

std::vector<std::string> Hostile() {
	return {"LD_PRELOAD=/nonexistent/libpreload.so", "LD_LIBRARY_PATH=/nonexistent",
	        "MALLOC_CHECK_=3", "MALLOC_PERTURB_=165",
	        "GLIBC_TUNABLES=glibc.malloc.check=3:glibc.malloc.tcache_count=0:glibc.malloc.perturb=165",
	        "POSIXLY_CORRECT=1"};
}

// A program that selected the locale and asked for grouping would print
// "-727.379.968" in a locale such as de_DE.  The build makes one, which the
// system may lack.
std::vector<std::string> GroupingLocale() {
	const std::string& path = TheRun().grouping_locale;
	size_t slash = path.rfind('/');
	std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
	return {"LOCPATH=" + path.substr(0, slash == std::string::npos ? 0 : slash), "LANG=" + name,
	        "LC_ALL=" + name};
}

std::vector<std::string> WithoutEquals() { return {"B_WITHOUT_EQUALS", "PATH=/usr/bin:/bin"}; }

class EnvironmentTest : public Behaviour, public testing::WithParamInterface<Environment> {};

TEST_P(EnvironmentTest, ChangesNothing) {
	Launch launch;
	launch.env = GetParam().settings();
	if (GetParam().settings == GroupingLocale) {
		// A locale that is not there is the C locale, which groups
		// nothing, and the case would pass without testing anything.
		const std::string& locale = TheRun().grouping_locale;
		ASSERT_EQ(locale.rfind('/', 0), 0u) << "B_GROUPING_LOCALE is no path";
		std::string numeric = locale + "/LC_NUMERIC";
		ASSERT_EQ(access(numeric.c_str(), R_OK), 0)
		    << "no compiled locale at " << numeric << ": " << strerror(errno);
	}
	bool unlike_e = std::any_of(launch.env.begin(), launch.env.end(), [](const std::string& entry) {
		return entry.find('=') == std::string::npos || entry.find(',') != std::string::npos;
	});
	if (!Emulator().empty() && unlike_e) {
		ASSERT_NE(Witness(), "") << "B_WITNESS is not set";
		Outcome given = RunEmulated(Witness(), launch);
		if (given.ending != "exit 0" || given.out != Report({0, 1, 2}, launch.env))
			GTEST_SKIP() << "behind " << TheRun().emulator
			             << " the program cannot be given this environment: the witness, given it, "
			             << given.ending << ", its first line "
			             << testing::PrintToString(given.out.substr(0, given.out.find('\n')));
	}
	EXPECT_TRUE(WroteTheLine(RunProgram(launch)));
}

INSTANTIATE_TEST_SUITE_P(
    Output, EnvironmentTest,
    testing::Values(Environment{"Empty", Empty}, Environment{"Login", Login},
                    Environment{"NearTheLimit", NearTheLimit}, Environment{"Hostile", Hostile},
                    Environment{"GroupingLocale", GroupingLocale},
                    Environment{"WithoutEquals", WithoutEquals}),
    [](const auto& info) { return std::string(info.param.name); });

// NearTheLimit is near it: a little more, and the kernel refuses the exec.
TEST(EnvironmentLimit, IsNearTheKernels) {
	ASSERT_NE(Witness(), "") << "B_WITNESS is not set";
	Launch launch;
	launch.env = NearTheLimit();
	std::vector<std::string> more = Filling("B_MORE_", 2 * kShortOfTheLimit);
	launch.env.insert(launch.env.end(), more.begin(), more.end());
	std::string refused;
	try {
		RunEmulated(Witness(), launch);
	} catch (const std::system_error& error) {
		refused = strerror(error.code().value());
	}
	EXPECT_EQ(refused, strerror(E2BIG)) << "the limit is not " << KernelArgumentLimit() << " bytes";
}

}  // namespace
