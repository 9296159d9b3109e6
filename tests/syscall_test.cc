// What a run asks of the kernel, as strace sees it: the line leaves in a
// single write, as b.1 promises, and the shipped build keeps its budget.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <system_error>

#include <gtest/gtest.h>

#include "budgets.h"
#include "launch.h"
#include "strace.h"

namespace {

class SystemCalls : public testing::Test {
protected:
	// Runs the program under strace; skips where strace is missing or may
	// not trace.
	void SetUp() override {
		ASSERT_EQ(access(ProgramPath().c_str(), X_OK), 0) << ProgramPath();
		std::string path = ScratchTemplate("b-trace");
		int file = mkstemp(path.data());
		ASSERT_GE(file, 0) << path;
		close(file);
		Launch launch;
		launch.wrapper = {"strace", "-qq", "-o", path};
		Outcome outcome;
		try {
			outcome = Start(launch);
		} catch (const std::system_error& error) {
			unlink(path.c_str());
			if (error.code().value() == ENOENT)
				GTEST_SKIP() << "strace is not installed";
			throw;
		}
		std::ifstream stream(path);
		trace_.assign(std::istreambuf_iterator<char>(stream), {});
		unlink(path.c_str());
		if (outcome.err.rfind("strace: ", 0) == 0)
			GTEST_SKIP() << "strace cannot trace here: "
			             << outcome.err.substr(0, outcome.err.find('\n'));
		ASSERT_EQ(outcome.ending, "exit 0") << outcome.err;
		ASSERT_EQ(outcome.out, kLine);
		calls_ = SystemCallsAfterExecve(trace_);
	}

	std::string trace_;
	std::vector<std::string> calls_;
};

TEST_F(SystemCalls, WriteTheLineOnce) {
	const std::regex write_call(R"(^(write|writev)\((\d+),.*\)\s+=\s+(-?\d+))");
	int writes_to_stdout = 0;
	for (const std::string& call : calls_) {
		std::smatch match;
		if (!std::regex_search(call, match, write_call) || match[2] != "1")
			continue;
		writes_to_stdout++;
		EXPECT_EQ(match[3], "11") << call;
	}
	EXPECT_EQ(writes_to_stdout, 1) << trace_;
}

TEST_F(SystemCalls, AreWithinTheBudget) {
	if (!Shipped())
		GTEST_SKIP() << "the budgets hold for the shipped build";
	EXPECT_LE(calls_.size(), kBudgetSystemCalls) << trace_;
}

}  // namespace
