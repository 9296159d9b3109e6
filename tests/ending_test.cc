// Every ending that protocol.h names, as tests/summarize reads it and
// as tests/tap.sh writes it: the summary knows each, and passes a run
// only when its harness finished.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ending.h"
#include "guest/protocol.h"
#include "launch.h"

namespace {

// B_SCRIPTS: the suite's scripts, tests/ of the tree.
std::string Script(const std::string& name) {
	const char* scripts = getenv("B_SCRIPTS");
	return std::string(scripts != nullptr ? scripts : "B_SCRIPTS is not set") + "/" + name;
}

// A directory of results that goes with the case.
class Results {
public:
	Results() {
		std::string name = ScratchTemplate("results");
		if (mkdtemp(name.data()) != nullptr)
			path_ = name;
	}
	~Results() {
		std::error_code ignored;
		std::filesystem::remove_all(path_, ignored);
	}
	const std::string& path() const { return path_; }

private:
	std::string path_;
};

Outcome Summarize(const std::string& results, const std::string& run) {
	Launch launch;
	launch.env = {"PATH=/usr/bin:/bin"};
	return RunCommand({Script("summarize"), results, run}, launch);
}

std::string LastLine(const std::string& text) {
	std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
	return trimmed.substr(trimmed.rfind('\n') + 1);
}

class SummarizeTest : public testing::TestWithParam<const char*> {};

TEST_P(SummarizeTest, SaysHowTheRunEndedAndPassesOnlyAFinishedOne) {
	Results results;
	ASSERT_NE(results.path(), "") << strerror(errno);
	std::string how = GetParam();
	std::ofstream(results.path() + "/run") << "TAP version 13\n1..1\nok 1 - Case\n"
	                                       << Ending("run", how, 1.5, false, "why it ended");
	Outcome summary = Summarize(results.path(), "run");
	if (how == protocol::kFinished) {
		EXPECT_EQ(summary.ending, "exit 0") << summary.out;
		EXPECT_EQ(LastLine(summary.out), "PASS: 1 passed, 0 failed, 0 skipped");
		return;
	}
	EXPECT_EQ(summary.ending, "exit 1") << summary.out;
	EXPECT_EQ(LastLine(summary.out), "FAIL: 1 passed, 0 failed, 0 skipped");
	EXPECT_NE(summary.out.find("FAILED run run: 1 of 1 cases ran; it "), std::string::npos) << summary.out;
	EXPECT_NE(summary.out.find(" after 1.50 s: why it ended\n"), std::string::npos) << summary.out;
	EXPECT_EQ(summary.out.find("unknown here"), std::string::npos) << summary.out;
}

INSTANTIATE_TEST_SUITE_P(Endings, SummarizeTest, testing::ValuesIn(protocol::kEveryHow),
    [](const testing::TestParamInfo<const char*>& info) {
	    std::string name;
	    for (const char* c = info.param; *c != '\0'; c++)
		    name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
	    return name;
    });

// tap.sh's two endings, a finished script's and a runner's, in the form
// that the harness and the runner write.
TEST(Endings, TapShWritesThemAsTheHarnessDoes) {
	Results results;
	ASSERT_NE(results.path(), "") << strerror(errno);
	std::string stream = results.path() + "/stream";
	std::ofstream(stream) << "cut short";
	Launch launch;
	launch.env = {"PATH=/usr/bin:/bin", "B_RUN=tree/check"};
	Outcome outcome = RunCommand(
	    {"/bin/sh", "-c",
	     ". \"$0\" && tap_append_ending \"$1\" tree/check signal=9 1.50 why && cat \"$1\" && tap_begin words 0 && "
	     "tap_end",
	     Script("tap.sh"), stream},
	    launch);
	EXPECT_EQ(outcome.ending, "exit 0") << outcome.err;
	std::string expected = "cut short\n" + Ending("tree/check", "signal=9", 1.5, true, "why") +
	                       "TAP version 13\n# words\n1..0\n";
	EXPECT_EQ(outcome.out.substr(0, expected.size()), expected);
	std::string finished = outcome.out.substr(std::min(expected.size(), outcome.out.size()));
	EXPECT_EQ(finished.substr(0, finished.find(" finished ") + 10),
	          std::string(protocol::kFinishedPrefix) + "tree/check finished ");
	EXPECT_TRUE(IsEnding(LastLine(finished))) << finished;
}

}  // namespace
