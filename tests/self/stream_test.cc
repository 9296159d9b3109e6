// Streams of every shape, each with the verdict that tests/summarize must
// give it and the reason it must say; prove (TAP::Harness) reads each
// too, and whatever it fails, the summary fails.  And tests/tap.sh's
// endings, as the harness writes them.  B_SCRIPTS is the tree's tests/.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

// A directory that goes with its owner.
class Scratch {
public:
	Scratch() {
		std::string name = ScratchTemplate("streams");
		if (mkdtemp(name.data()) != nullptr)
			path_ = name;
	}
	~Scratch() {
		std::error_code ignored;
		if (!path_.empty())
			std::filesystem::remove_all(path_, ignored);
	}
	Scratch(const Scratch&) = delete;
	Scratch& operator=(const Scratch&) = delete;
	const std::string& path() const { return path_; }

private:
	std::string path_;
};

struct Stream {
	std::string name;
	// The run's stream, its run named "run"; a summary of no runs has none.
	std::optional<std::string> tap;
	std::string verdict;  // the summary's last line begins with it
	std::string reason;   // and it says this
};

void PrintTo(const Stream& stream, std::ostream* os) { *os << stream.name; }

const char kHead[] = "TAP version 13\n# a run\n";

std::string Finished(const std::string& run = "run") { return Ending(run, protocol::kFinished, 0.5, false, ""); }

std::vector<Stream> Streams() {
	std::vector<Stream> streams = {
	    {"PlanMet", std::string(kHead) + "1..2\nok 1 - A\nok 2 - B\n" + Finished(), "PASS:",
	     "run: 2 passed, 0 failed, 0 skipped in 0.50 s (a run)\n"},
	    {"PlanShort", std::string(kHead) + "1..3\nok 1 - A\nok 2 - B\n" + Finished(), "FAIL:",
	     "FAILED run run: 2 of 3 cases ran\n"},
	    {"NoCase", std::string(kHead) + "1..0\n" + Finished(), "FAIL:", "FAILED run run: 0 of 0 cases ran; it ran no case\n"},
	    {"NoEnding", std::string(kHead) + "1..1\nok 1 - A\n", "FAIL:",
	     "FAILED run run: 1 of 1 cases ran; the stream has no ending: its last line is not one\n"},
	    {"AnotherRunsEnding", std::string(kHead) + "1..1\nok 1 - A\n" + Finished("host/i386"), "FAIL:",
	     "its ending says it is the stream of host/i386\n"},
	    {"MalformedEnding", std::string(kHead) + "1..1\nok 1 - A\n# ended: run finished\n", "FAIL:",
	     "its ending is not of the form this reads: run finished\n"},
	    {"CutLastLine",
	     std::string(kHead) + "1..2\nok 1 - A\nok 2 - B\n" + "ok 3 - C is half writ\n" +
	         Ending("run", "signal=9", 0.5, true, "killed"),
	     "FAIL:", "it was ended by signal 9 after 0.50 s, its last line cut short: killed\n"},
	    {"OutOfOrder", std::string(kHead) + "1..2\nok 2 - B\nok 1 - A\n" + Finished(), "FAIL:",
	     "2 of 2 cases ran, out of order\n"},
	    {"BareBailOut", std::string(kHead) + "1..1\nok 1 - A\nBail out!\n" + Finished(), "FAIL:",
	     "it bailed out before its end\n"},
	    {"BailOutAmidTheCases", std::string(kHead) + "1..2\nok 1 - A\nBail out! the disk is full\nok 2 - B\n" + Finished(),
	     "FAIL:", "it bailed out before its end: the disk is full\n"},
	    {"KnownFaultSeen", std::string(kHead) + "1..2\nok 1 - A\nnot ok 2 - B # TODO its kernel runs it\n" + Finished(),
	     "PASS:", "todo, a known fault seen again: its kernel runs it, in run\n"},
	    {"KnownFaultGone", std::string(kHead) + "1..2\nok 1 - A\nok 2 - B # TODO its kernel runs it\n" + Finished(),
	     "FAIL:", "FAILED B, in run\n  its known fault no longer shows, so the declaration of it is stale: its kernel runs it\n"},
	    {"Skip", std::string(kHead) + "1..2\nok 1 - A\nok 2 - B # SKIP not on this kernel\n" + Finished(), "PASS:",
	     "skipped 1: not on this kernel\n"},
	    {"NoRuns", std::nullopt, "FAIL:", "0 runs: 0 complete, 0 incomplete; 0 todo\n"},
	};
	// Every ending a runner writes, as protocol.h names them: the summary
	// says how the run ended, and knows each.
	for (const char* how : protocol::kEveryHow) {
		if (std::string(how) == protocol::kFinished)
			continue;
		std::string name = "Ended_";
		for (const char* c = how; *c != '\0'; c++)
			name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
		streams.push_back({name, std::string(kHead) + "1..1\nok 1 - A\n" + Ending("run", how, 1.5, false, "why it ended"),
		                   "FAIL:", " after 1.50 s: why it ended\n"});
	}
	return streams;
}

std::string Write(const std::string& path, const std::string& bytes) {
	std::ofstream(path, std::ios::binary) << bytes;
	return path;
}

// Whether each command failed, all started side by side, with ENV and
// their output thrown away.
std::vector<bool> FailedSideBySide(const std::vector<std::vector<std::string>>& commands,
                                   const std::vector<std::string>& env) {
	posix_spawn_file_actions_t quiet;
	posix_spawn_file_actions_init(&quiet);
	for (int fd : {0, 1, 2})
		posix_spawn_file_actions_addopen(&quiet, fd, "/dev/null", O_RDWR, 0);
	std::vector<char*> environment;
	for (const std::string& setting : env)
		environment.push_back(const_cast<char*>(setting.c_str()));
	environment.push_back(nullptr);
	std::vector<pid_t> started;
	for (const std::vector<std::string>& command : commands) {
		std::vector<char*> argv;
		for (const std::string& word : command)
			argv.push_back(const_cast<char*>(word.c_str()));
		argv.push_back(nullptr);
		pid_t pid = -1;
		started.push_back(posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environment.data()) == 0 ? pid : -1);
	}
	posix_spawn_file_actions_destroy(&quiet);
	std::vector<bool> failed;
	for (pid_t pid : started) {
		int status = 1;
		while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
		}
		failed.push_back(pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0);
	}
	return failed;
}

// prove's verdict of each stream, failed or not, by its name: one prove
// for the streams that do not bail out, its own record of each as data,
// and one for each that does, as a bail-out stops prove; side by side.
const std::map<std::string, bool>& ProveFailed() {
	static const std::map<std::string, bool> failed = [] {
		std::map<std::string, bool> verdicts;
		Scratch scratch;
		std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + scratch.path()};
		std::vector<std::vector<std::string>> proves = {
		    {"prove", "-e", "cat", "--state=save", "--statefile=" + scratch.path() + "/state"}};
		std::vector<std::string> bailing;
		for (const Stream& stream : Streams()) {
			if (!stream.tap)
				continue;
			std::string path = Write(scratch.path() + "/" + stream.name, *stream.tap);
			if (stream.tap->find("\nBail out!") == std::string::npos) {
				proves[0].push_back(path);
				continue;
			}
			proves.push_back({"prove", "-e", "cat", path});
			bailing.push_back(stream.name);
		}
		std::vector<bool> ended = FailedSideBySide(proves, env);
		for (size_t i = 0; i < bailing.size(); i++)
			verdicts[bailing[i]] = ended[i + 1];
		// prove's state, YAML: '  "PATH":' a test, its path quoted, then
		// "    last_result: N", N its failures.
		std::ifstream state(scratch.path() + "/state");
		std::string test;
		for (std::string line; std::getline(state, line);) {
			if (line.rfind("  \"", 0) == 0 && line.size() > 5 && line.substr(line.size() - 2) == "\":")
				test = std::filesystem::path(line.substr(3, line.size() - 5)).filename();
			else if (line.rfind("    last_result: ", 0) == 0)
				verdicts[test] = line.substr(17) != "0";
		}
		return verdicts;
	}();
	return failed;
}

class StreamTest : public testing::TestWithParam<Stream> {};

TEST_P(StreamTest, GivesItsVerdict) {
	const Stream& stream = GetParam();
	Scratch results;
	ASSERT_NE(results.path(), "") << strerror(errno);
	std::vector<std::string> argv = {Script("summarize"), results.path()};
	if (stream.tap) {
		Write(results.path() + "/run", *stream.tap);
		argv.push_back("run");
	}
	Launch launch;
	launch.env = {"PATH=/usr/bin:/bin"};
	Outcome summary = RunCommand(argv, launch);
	std::string last = summary.out.substr(summary.out.rfind('\n', summary.out.size() - 2) + 1);
	EXPECT_EQ(last.substr(0, 5), stream.verdict) << summary.out;
	EXPECT_EQ(summary.ending, stream.verdict == "PASS:" ? "exit 0" : "exit 1");
	EXPECT_NE(summary.out.find(stream.reason), std::string::npos) << "it says:\n" << summary.out;
	EXPECT_EQ(summary.out.find("unknown here"), std::string::npos) << summary.out;
	if (!stream.tap)
		return;
	auto prove = ProveFailed().find(stream.name);
	ASSERT_NE(prove, ProveFailed().end()) << "prove gave no verdict of it: is perl's prove installed?";
	if (prove->second) {
		EXPECT_EQ(stream.verdict, "FAIL:") << "prove fails it";
	}
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamTest, testing::ValuesIn(Streams()),
                         [](const testing::TestParamInfo<Stream>& info) { return info.param.name; });

// tap.sh's two endings, a finished script's and a runner's, in the form
// that the harness and the runner write.
TEST(Endings, TapShWritesThemAsTheHarnessDoes) {
	Scratch scratch;
	ASSERT_NE(scratch.path(), "") << strerror(errno);
	std::string stream = Write(scratch.path() + "/stream", "cut short");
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
	finished.pop_back();
	EXPECT_TRUE(IsEnding(finished)) << finished;
}

}  // namespace
