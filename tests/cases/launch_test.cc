// What the suite starts holds what its case gives it and nothing else:
// the descriptors that its launch lists, and the launch's environment,
// whatever the harness holds.  The witness, run where the program under
// test runs, behind the emulator too, reports what it was given.
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "lib/launch.h"

namespace {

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

// A file that the kernel cannot run, closed before the exec, which a file
// still open for writing would make ETXTBSY instead: its exec fails, the
// launch names the file and the kernel's reason, and no child is left,
// traced or not.
class FailedExecTest : public testing::TestWithParam<bool> {};

TEST_P(FailedExecTest, IsReportedAndLeavesNoChild) {
	std::string path = ScratchTemplate("not-a-program");
	{
		int fd = mkostemp(path.data(), O_CLOEXEC);
		ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
		Descriptor file(fd);
		ASSERT_EQ(write(fd, "not a program\n", 14), 14);
		ASSERT_EQ(fchmod(fd, 0755), 0);
	}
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
	EXPECT_EQ(error, path + ": " + strerror(ENOEXEC));
	EXPECT_EQ(EndChildrenLeft(), "");
}

INSTANTIATE_TEST_SUITE_P(Launch, FailedExecTest, testing::Bool(),
    [](const testing::TestParamInfo<bool>& info) { return info.param ? "Traced" : "Untraced"; });

// A grandchild whose parent has gone comes back to the harness, which
// ends it, so that a case cannot leave one behind unseen.
TEST(Launch, EndsAGrandchildLeftBehind) {
	int ends[2];
	ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
	pid_t child = fork();
	if (child == 0) {
		pid_t grandchild = fork();
		if (grandchild == 0) {
			pause();
			_exit(0);
		}
		_exit(write(ends[1], &grandchild, sizeof grandchild) == sizeof grandchild ? 0 : 1);
	}
	close(ends[1]);
	ASSERT_GE(child, 0) << "fork: " << strerror(errno);
	pid_t grandchild = -1;
	Descriptor reader(ends[0]);
	ASSERT_EQ(read(reader.get(), &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
	int status;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	std::string left = EndChildrenLeft();
	EXPECT_EQ(left.substr(0, left.find(' ')), std::to_string(grandchild)) << left;
	EXPECT_EQ(kill(grandchild, 0), -1) << "the grandchild is still there";
}

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr unsigned kAuditArch = AUDIT_ARCH_I386;
#endif

// In a process that refuses close_range with ERROR from now on, as a
// kernel before 5.9 or a container's seccomp filter does: the witness's
// report, with the harness's strays held, or why there is none.
std::string WitnessWhereCloseRangeIsRefused(int error) {
	sock_filter refuse[] = {
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	sock_fprog program = {sizeof refuse / sizeof refuse[0], refuse};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
	    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
		return std::string("the filter could not be set: ") + strerror(errno);
	if (close_range(1000, 1000, 0) == 0 || errno != error)
		return "the filter did not refuse close_range";
	for (int fd : {3, 9, 63, 200})
		fcntl(0, F_DUPFD, fd);
	try {
		Outcome outcome = RunEmulated(Witness(), Launch{});
		return outcome.ending == "exit 0" ? outcome.out : "the witness: " + outcome.ending + ", " + outcome.err;
	} catch (const std::exception& failure) {
		return std::string("the launch: ") + failure.what();
	}
}

class CloseRangeRefusedTest : public testing::TestWithParam<int> {};

TEST_P(CloseRangeRefusedTest, StillKeepsTheHarnesssDescriptorsToItself) {
	ASSERT_NE(Witness(), "") << "B_WITNESS is not set";
	int ends[2];
	ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
	// A child of its own, since a filter stays for the life of a process.
	pid_t child = fork();
	if (child == 0) {
		std::string report = WitnessWhereCloseRangeIsRefused(GetParam());
		_exit(write(ends[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 1);
	}
	close(ends[1]);
	ASSERT_GE(child, 0) << "fork: " << strerror(errno);
	Descriptor reader(ends[0]);
	std::string report;
	char buffer[4096];
	for (ssize_t n; (n = read(reader.get(), buffer, sizeof buffer)) > 0;)
		report.append(buffer, n);
	int status;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	EXPECT_EQ(report, Report({0, 1, 2}, kDefaultEnvironment));
}

INSTANTIATE_TEST_SUITE_P(Launch, CloseRangeRefusedTest, testing::Values(ENOSYS, EPERM),
    [](const testing::TestParamInfo<int>& info) { return info.param == ENOSYS ? "Missing" : "Forbidden"; });

// In the guest the harness's runner is PID 1, which the suite is too.
TEST(Guest, HarnessHeldOnlyWhatPid1Gave) {
	EXPECT_EQ(HarnessHoldingsAtStart(), Report({0, 1, 2}, kDefaultEnvironment));
}

}  // namespace
