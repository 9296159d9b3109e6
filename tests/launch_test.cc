// What the suite starts holds what its case gives it and nothing else:
// the descriptors that its launch lists, and the launch's environment,
// whatever the harness holds.  The witness, run where the program under
// test runs, behind the emulator too, reports what it was given.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "launch.h"

namespace {

std::string Witness() {
	const char* witness = getenv("B_WITNESS");
	return witness != nullptr ? witness : "";
}

struct Given {
	const char* name;
	Launch launch;
	std::vector<int> descriptors;  // what the witness must hold
};

Launch WithInput(Channel in) {
	Launch launch;
	launch.in = in;
	return launch;
}

Launch WithEnvironment(std::vector<std::string> env) {
	Launch launch;
	launch.env = std::move(env);
	return launch;
}

class GivenTest : public testing::TestWithParam<Given> {};

TEST_P(GivenTest, IsAllTheWitnessHolds) {
	ASSERT_NE(Witness(), "") << "B_WITNESS is not set";
	Outcome outcome = RunEmulated(Witness(), GetParam().launch);
	ASSERT_EQ(outcome.ending, "exit 0") << outcome.err;
	EXPECT_EQ(outcome.out, Report(GetParam().descriptors, GetParam().launch.env));
}

INSTANTIATE_TEST_SUITE_P(Launch, GivenTest, testing::Values(
    Given{"Defaults", Launch{}, {0, 1, 2}},
    Given{"ClosedInput", WithInput(Channel::Closed()), {1, 2}},
    Given{"AnEnvironment", WithEnvironment({"LC_ALL=C", "B=not the harness's"}), {0, 1, 2}}),
    [](const testing::TestParamInfo<Given>& info) { return info.param.name; });

// Descriptors that the harness holds open across exec, as make or a
// shell may hand them down, high and low.
TEST(Launch, KeepsTheHarnesssDescriptorsToItself) {
	ASSERT_NE(Witness(), "") << "B_WITNESS is not set";
	std::vector<Descriptor> strays;
	for (int fd : {3, 9, 63, 200})
		strays.emplace_back(fcntl(0, F_DUPFD, fd));
	Outcome outcome = RunEmulated(Witness(), Launch{});
	ASSERT_EQ(outcome.ending, "exit 0") << outcome.err;
	EXPECT_EQ(outcome.out, Report({0, 1, 2}, kDefaultEnvironment));
}

// A file that the kernel cannot run: its exec fails, which the launch
// reports, and no child is left, traced or not.
class FailedExecTest : public testing::TestWithParam<bool> {};

TEST_P(FailedExecTest, IsReportedAndLeavesNoChild) {
	std::string path = ScratchTemplate("not-a-program");
	int fd = mkostemp(path.data(), O_CLOEXEC);
	ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
	Descriptor file(fd);
	ASSERT_EQ(write(fd, "not a program\n", 14), 14);
	ASSERT_EQ(fchmod(fd, 0755), 0);
	Launch launch;
	launch.traced = GetParam();
	std::string error;
	try {
		RunCommand({path}, launch);
	} catch (const TracingRefused& refused) {
		unlink(path.c_str());
		GTEST_SKIP() << "ptrace is refused here: " << strerror(refused.code().value());
	} catch (const std::system_error& failure) {
		error = failure.what();
	}
	unlink(path.c_str());
	EXPECT_NE(error, "") << "the exec of a file that is no program seemed to succeed";
	EXPECT_EQ(EndChildrenLeft(), "");
}

INSTANTIATE_TEST_SUITE_P(Launch, FailedExecTest, testing::Bool(),
    [](const testing::TestParamInfo<bool>& info) { return info.param ? "Traced" : "Untraced"; });

// In the guest the harness's runner is PID 1, which the suite is too.
TEST(Guest, HarnessHeldOnlyWhatPid1Gave) {
	EXPECT_EQ(HarnessHoldingsAtStart(), Report({0, 1, 2}, kDefaultEnvironment));
}

}  // namespace
