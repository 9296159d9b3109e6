// Repeatable budgets of the shipped build: its size and the system calls
// of a run.  The other builds only stand beside it, so they have none.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "launch.h"

namespace {

// Skips each case unless the variant is i386; a skip in SetUp keeps the test body from running.
// One case takes the size from the file's metadata, the other runs the program under strace,
// filters the trace through SystemCalls and judges the calls that remain.
class BudgetTest : public testing::Test {
protected:
	void SetUp() override {
		if (Variant() != "i386")
			GTEST_SKIP() << "budgets hold for the shipped build only";
	}
};

TEST_F(BudgetTest, FileIsAtMost32KiB) {
	struct stat st;
	ASSERT_EQ(stat(ProgramPath().c_str(), &st), 0);
	EXPECT_LE(st.st_size, 32 * 1024);
}

// Everything after execve, as strace prints it, one call a line.
std::vector<std::string> SystemCalls(const std::string& trace) {
	std::vector<std::string> calls;
	std::istringstream lines(trace);
	bool after_execve = false;
	for (std::string line; std::getline(lines, line);) {
		// The execve line only opens the count and is not counted itself.
		if (line.rfind("execve(", 0) == 0) {
			after_execve = true;
			continue;
		}
		// Lines about exits (+++) and signals (---) are no calls and must not use up the limit.
		if (after_execve && !line.empty() && line.rfind("+++", 0) != 0 &&
		    line.rfind("---", 0) != 0 && line.rfind("[ ", 0) != 0)
			calls.push_back(line);
	}
	return calls;
}

TEST_F(BudgetTest, RunMakesAtMostFiveSystemCallsAndOneWrite) {
	if (const char* reason = std::getenv("B_NO_STRACE"))
		GTEST_SKIP() << reason;
	if (!Emulator().empty())
		GTEST_SKIP() << "under an emulator strace would count the emulator's calls";
	std::string path = ScratchTemplate("b-trace");
	int trace_file = mkstemp(path.data());
	ASSERT_GE(trace_file, 0);
	close(trace_file);
	Launch launch;
	launch.wrapper = {"strace", "-qq", "-o", path};
	Outcome outcome = Start(launch);
	std::ifstream trace_stream(path);
	std::string trace((std::istreambuf_iterator<char>(trace_stream)), {});
	// Removed before the assertions, since a failing ASSERT returns at once and would leave the
	// file behind.
	unlink(path.c_str());
	ASSERT_EQ(outcome.ending, "exit 0") << "is strace installed? " << outcome.err;
	EXPECT_EQ(outcome.out, kLine);

	std::vector<std::string> calls = SystemCalls(trace);
	EXPECT_LE(calls.size(), 5u) << trace;
	// The groups are name, descriptor and result: "writev(1, [...], 2) = 11" gives 1 and 11. A
	// result of -1 matches too, so a failed write is counted and then fails the comparison with
	// 11.
	const std::regex write_call(R"(^(write|writev)\((\d+),.*\)\s+=\s+(-?\d+))");
	int writes_to_stdout = 0;
	for (const std::string& call : calls) {
		std::smatch match;
		if (!std::regex_search(call, match, write_call) || match[2] != "1")
			continue;
		writes_to_stdout++;
		EXPECT_EQ(match[3], "11") << call;
	}
	EXPECT_EQ(writes_to_stdout, 1) << trace;
}

}  // namespace
