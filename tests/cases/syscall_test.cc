// What a run asks of the kernel, as the kernel tells a tracer: the line
// leaves in a single write, as b.1 promises, nothing goes to standard
// error, the process ends by exit_group(0), and the shipped build makes
// exactly the calls of its budget.
#include <string.h>

#include <gtest/gtest.h>

#include "behaviour.h"
#include "lib/budgets.h"
#include "lib/launch.h"

namespace {

class SystemCalls : public Behaviour {
protected:
	void SetUp() override {
		Behaviour::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		Launch launch;
		launch.traced = true;
		try {
			outcome_ = RunProgram(launch);
		} catch (const TracingRefused& refused) {
			GTEST_SKIP() << "ptrace is refused here: " << strerror(refused.code().value());
		}
		ASSERT_EQ(outcome_.ending, "exit 0") << outcome_.err;
	}

	std::vector<SystemCall> WritesTo(uint64_t fd) const {
		std::vector<SystemCall> writes;
		for (const SystemCall& call : outcome_.calls)
			if (IsWrite(call) && call.args[0] == fd)
				writes.push_back(call);
		return writes;
	}

	Outcome outcome_;
};

TEST_F(SystemCalls, WriteTheLineOnce) {
	std::vector<SystemCall> writes = WritesTo(1);
	ASSERT_EQ(writes.size(), 1u) << "the calls:\n" << Describe(outcome_.calls);
	EXPECT_EQ(writes[0].written.value_or("(unreadable)"), kLine) << Describe(writes[0]);
	EXPECT_EQ(writes[0].result, static_cast<int64_t>(kLine.size())) << Describe(writes[0]);
}

TEST_F(SystemCalls, WriteNothingToStandardError) {
	EXPECT_EQ(WritesTo(2).size(), 0u) << "the calls:\n" << Describe(outcome_.calls);
}

TEST_F(SystemCalls, EndByExitGroupZero) {
	ASSERT_FALSE(outcome_.calls.empty());
	const SystemCall& last = outcome_.calls.back();
	EXPECT_TRUE(IsExitGroup(last) && last.args[0] == 0) << "the calls:\n"
	                                                    << Describe(outcome_.calls);
}

// By name and in order: a call added, such as a sleep, fails here.
TEST_F(SystemCalls, MatchTheBudget) {
	if (!Shipped())
		GTEST_SKIP() << "the budgets hold for the shipped build";
	EXPECT_EQ(Names(outcome_.calls), kBudgetSystemCalls) << "the calls:\n" << Describe(outcome_.calls);
}

}  // namespace
