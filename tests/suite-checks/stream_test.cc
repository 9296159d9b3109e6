// The summary's verdicts, beside prove's, whatever prove fails the summary
// fails too: the streams of tests/suite-checks/streams/, each holding the verdict and
// the words that it must get; streams broken the ways that streams break,
// each labelled as it is made with the rule that its break breaks; and
// what is no stream at all.  And tests/tap/tap.sh's endings, as the harness
// writes them.  B_SCRIPTS is the tree's tests/; B_BROKEN_STREAMS is how
// many broken streams, B_BROKEN_STREAMS_SEED the seed that makes them.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tap/ending.h"
#include "lib/command.h"
#include "lib/launch.h"
#include "lib/settings.h"

namespace {

// The suite's scripts, tests/ of the tree.
std::string Script(const std::string& name) { return TheRun().scripts + "/" + name; }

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

std::string Read(const std::string& path) {
	std::ifstream file(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string Write(const std::string& path, const std::string& bytes) {
	std::ofstream(path, std::ios::binary) << bytes;
	return path;
}

// "NAME pass" or "NAME fail" a line, as the summary and prove-verdicts
// write them, by NAME.
std::map<std::string, std::string> Verdicts(const std::string& text) {
	std::map<std::string, std::string> verdicts;
	std::istringstream lines(text);
	for (std::string line; std::getline(lines, line);)
		if (size_t blank = line.rfind(' '); blank != std::string::npos)
			verdicts[line.substr(0, blank)] = line.substr(blank + 1);
	return verdicts;
}

// What the summary said of the runs NAMES in DIRECTORY, all at once, and
// each run's verdict by the summary and by prove.
struct Judged {
	Outcome summary;
	std::map<std::string, std::string> verdict, prove;
};

Judged Judge(const std::string& directory, const std::vector<std::string>& names) {
	Judged judged;
	Scratch scratch;
	std::string verdicts = scratch.path() + "/verdicts";
	std::vector<std::string> summarize = {Script("tap/summarize"), "--verdicts", verdicts, directory};
	std::vector<std::string> prove = {Script("suite-checks/prove-verdicts")};
	for (const std::string& name : names) {
		summarize.push_back(name);
		prove.push_back(directory + "/" + name);
	}
	// prove beside the summary, its verdicts into a file.
	std::string proved = scratch.path() + "/prove";
	std::vector<char*> argv = Pointers(prove);
	char path_setting[] = "PATH=/usr/bin:/bin";
	char* environment[] = {path_setting, nullptr};
	posix_spawn_file_actions_t output;
	posix_spawn_file_actions_init(&output);
	posix_spawn_file_actions_addopen(&output, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&output, 1, proved.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	pid_t proving = -1;
	int spawned = posix_spawn(&proving, argv[0], &output, nullptr, argv.data(), environment);
	posix_spawn_file_actions_destroy(&output);
	Launch launch;
	launch.env = {"PATH=/usr/bin:/bin"};
	launch.time_limit = std::chrono::minutes(5);
	judged.summary = RunCommand(summarize, launch);
	judged.verdict = Verdicts(Read(verdicts));
	while (spawned == 0 && waitpid(proving, nullptr, 0) < 0 && errno == EINTR) {
	}
	for (const auto& [path, verdict] : Verdicts(Read(proved)))
		judged.prove[path.substr(directory.size() + 1)] = verdict;
	return judged;
}

// The LINES that TEXT does not hold, each a whole line of it.
std::string Unsaid(const std::string& text, const std::vector<std::string>& lines) {
	std::string unsaid;
	for (const std::string& line : lines)
		if (("\n" + text).find("\n" + line + "\n") == std::string::npos)
			unsaid += line + "\n";
	return unsaid;
}

// A stream of tests/suite-checks/streams/: its name, which is its run's, and what it
// holds of its own verdict: "# expects: PASS" or "FAIL", and each line
// that the summary must say of it, "# says: LINE".
struct Stream {
	std::string name;
	std::string expects;
	std::vector<std::string> says;
};

std::string StreamsFolder() { return Script("suite-checks/streams"); }

Stream Expected(const std::string& name) {
	Stream stream = {name, "", {}};
	std::istringstream lines(Read(StreamsFolder() + "/" + name));
	for (std::string line; std::getline(lines, line);) {
		if (line.rfind("# expects: ", 0) == 0)
			stream.expects = line.substr(11);
		else if (line.rfind("# says: ", 0) == 0)
			stream.says.push_back(line.substr(8));
	}
	return stream;
}

// A valid stream, line by line, each line of a kind, from which the
// breaks make broken ones.
enum class Kind { kVersion, kComment, kPlan, kTest, kEnding };

struct Line {
	Kind kind;
	std::string text;
	bool known_fault = false;  // a case that fails as a TODO
};

struct Broken {
	std::string bytes;
	std::string breaks;  // how it was broken
	std::string rule;    // the rule that its break breaks, or "none"
};

class StreamBreaker {
public:
	explicit StreamBreaker(unsigned long seed) : random_(seed) {}

	Broken Make(const std::string& run) {
		std::vector<Line> lines = Valid(run);
		switch (Pick(11)) {
		case 0: return DropLine(lines);
		case 1: return DoubleLine(lines);
		case 2: return SwapLines(lines);
		case 3: return CutLine(lines, run);
		case 4: return MovePlan(lines);
		case 5: return WrongPlan(lines);
		case 6: return Directive(lines);
		case 7: return Renumber(lines);
		case 8: return BailOut(lines);
		case 9: return Version(lines);
		default: return BreakEnding(lines, run);
		}
	}

private:
	size_t Pick(size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random_); }

	// TAP version 13, a description, a plan, one to six cases that pass,
	// skip or fail as known faults, comments among them, and the ending.
	std::vector<Line> Valid(const std::string& run) {
		std::vector<Line> lines = {{Kind::kVersion, "TAP version 13"}, {Kind::kComment, "# a valid stream"}};
		size_t cases = 1 + Pick(6);
		lines.push_back({Kind::kPlan, "1.." + std::to_string(cases)});
		for (size_t i = 1; i <= cases; i++) {
			std::string number = std::to_string(i), name = " - Case" + number;
			switch (Pick(4)) {
			case 0: lines.push_back({Kind::kTest, "ok " + number + name + " # SKIP generated"}); break;
			case 1: lines.push_back({Kind::kTest, "not ok " + number + name + " # TODO generated", true}); break;
			default: lines.push_back({Kind::kTest, "ok " + number + name}); break;
			}
			if (Pick(3) == 0)
				lines.push_back({Kind::kComment, "# between the cases"});
		}
		std::string ending = Ending(run, ending::kFinished, 0.1, false, "");
		ending.pop_back();
		lines.push_back({Kind::kEnding, ending});
		return lines;
	}

	static std::string Text(const std::vector<Line>& lines) {
		std::string text;
		for (const Line& line : lines)
			text += line.text + "\n";
		return text;
	}

	static size_t Count(const std::vector<Line>& lines, Kind kind) {
		return std::count_if(lines.begin(), lines.end(), [kind](const Line& line) { return line.kind == kind; });
	}

	size_t AnyOf(const std::vector<Line>& lines, Kind kind) {
		std::vector<size_t> found;
		for (size_t i = 0; i < lines.size(); i++)
			if (lines[i].kind == kind)
				found.push_back(i);
		return found[Pick(found.size())];
	}

	// The rule that a line of KIND breaks by being gone or being twice.
	static std::string RuleOf(Kind kind, bool doubled) {
		switch (kind) {
		case Kind::kVersion: return "version";
		case Kind::kComment: return "none";
		case Kind::kPlan: return "plan";
		case Kind::kTest: return doubled ? "numbering" : "plan";
		case Kind::kEnding: return "ending";
		}
		return "none";
	}

	Broken DropLine(std::vector<Line> lines) {
		size_t at = Pick(lines.size());
		Kind kind = lines[at].kind;
		lines.erase(lines.begin() + at);
		return {Text(lines), "line " + std::to_string(at + 1) + " dropped", RuleOf(kind, false)};
	}

	Broken DoubleLine(std::vector<Line> lines) {
		size_t at = Pick(lines.size());
		Kind kind = lines[at].kind;
		lines.insert(lines.begin() + at, lines[at]);
		return {Text(lines), "line " + std::to_string(at + 1) + " doubled", RuleOf(kind, true)};
	}

	// Two lines side by side swapped: cases out of order, the ending not
	// last, the plan amid the cases, or, for comments, nothing.
	Broken SwapLines(std::vector<Line> lines) {
		size_t at = Pick(lines.size() - 1);
		Kind first = lines[at].kind, second = lines[at + 1].kind;
		std::swap(lines[at], lines[at + 1]);
		std::string rule = "none";
		if (first == Kind::kEnding || second == Kind::kEnding)
			rule = "ending";
		else if (first == Kind::kTest && second == Kind::kTest)
			rule = "numbering";
		else if (first == Kind::kPlan && second == Kind::kTest) {
			// The plan after a case: after the last, TAP's other place for it.
			bool cases_after = false;
			for (size_t i = at + 2; i < lines.size(); i++)
				cases_after = cases_after || lines[i].kind == Kind::kTest;
			rule = cases_after ? "plan" : "none";
		}
		return {Text(lines), "lines " + std::to_string(at + 1) + " and " + std::to_string(at + 2) + " swapped",
		        rule};
	}

	// The stream stops within a line, as when its writer is killed, with
	// or without the ending that a runner then appends.
	Broken CutLine(std::vector<Line> lines, const std::string& run) {
		size_t at = Pick(lines.size());
		std::string text = Text(std::vector<Line>(lines.begin(), lines.begin() + at));
		text += lines[at].text.substr(0, Pick(lines[at].text.size()));
		if (Pick(2) == 0)
			return {text, "cut within line " + std::to_string(at + 1), "ending"};
		return {text + "\n" + Ending(run, "signal=9", 0.1, true, "killed"),
		        "cut within line " + std::to_string(at + 1) + ", the runner's ending after it", "ending"};
	}

	// The plan after the last case, where TAP takes it too, or amid them.
	Broken MovePlan(std::vector<Line> lines) {
		size_t plan = AnyOf(lines, Kind::kPlan);
		Line moved = lines[plan];
		lines.erase(lines.begin() + plan);
		std::vector<size_t> cases;
		for (size_t i = 0; i < lines.size(); i++)
			if (lines[i].kind == Kind::kTest)
				cases.push_back(i);
		size_t after = cases[Pick(cases.size())];
		lines.insert(lines.begin() + after + 1, moved);
		bool last = after == cases.back();
		return {Text(lines), last ? "the plan after the last case" : "the plan amid the cases", last ? "none" : "plan"};
	}

	Broken WrongPlan(std::vector<Line> lines) {
		size_t plan = AnyOf(lines, Kind::kPlan);
		size_t cases = Count(lines, Kind::kTest);
		size_t wrong = std::vector<size_t>{0, cases - 1, cases + 1, cases * 10}[Pick(4)];
		lines[plan].text = "1.." + std::to_string(wrong);
		return {Text(lines), "the plan says " + std::to_string(wrong) + " of " + std::to_string(cases), "plan"};
	}

	// A directive in another case or spelling, which TAP reads alike; a
	// passing case given a TODO; a known fault whose TODO is misspelt.
	Broken Directive(std::vector<Line> lines) {
		size_t at = AnyOf(lines, Kind::kTest);
		std::string& text = lines[at].text;
		size_t hash = text.find(" # ");
		bool known = lines[at].known_fault;
		const std::vector<std::string> skips = {" # skip", " #SKIP", " # Skip", " #\tSKIP"},
		                               todos = {" # todo", " #TODO", " # Todo", " #\tTODO"};
		switch (Pick(3)) {
		case 0:
			if (hash == std::string::npos)
				break;
			// " # SKIP" or " # TODO", seven bytes, respelt.
			text = text.substr(0, hash) + (known ? todos : skips)[Pick(4)] + text.substr(hash + 7);
			return {Text(lines), "a directive respelt in line " + std::to_string(at + 1), "none"};
		case 1:
			if (known)
				break;
			text = text.substr(0, hash == std::string::npos ? text.size() : hash) + " # TODO generated, passing";
			return {Text(lines), "a passing case in line " + std::to_string(at + 1) + " given a TODO", "todo"};
		default:
			if (!known)
				break;
			text = text.substr(0, hash) + " # TOD0 generated";
			return {Text(lines), "a TODO misspelt in line " + std::to_string(at + 1), "case"};
		}
		return {Text(lines), "line " + std::to_string(at + 1) + " as it was", "none"};
	}

	// A case's number skipped or repeated, and those after it with it.
	Broken Renumber(std::vector<Line> lines) {
		size_t at = AnyOf(lines, Kind::kTest);
		bool skipped = Pick(2) == 0;
		size_t number = 0;
		for (size_t i = 0; i < lines.size(); i++) {
			if (lines[i].kind != Kind::kTest)
				continue;
			number++;
			if (i < at)
				continue;
			std::string& text = lines[i].text;
			size_t start = text.find("ok ") + 3, end = text.find(' ', start);
			text = text.substr(0, start) + std::to_string(skipped ? number + 1 : number - 1) + text.substr(end);
		}
		return {Text(lines),
		        std::string(skipped ? "a number skipped" : "a number repeated") + " from line " + std::to_string(at + 1),
		        "numbering"};
	}

	Broken BailOut(std::vector<Line> lines) {
		size_t at = Pick(lines.size() + 1);
		lines.insert(lines.begin() + at, {Kind::kComment, Pick(2) == 0 ? "Bail out!" : "Bail out! the disk is full"});
		return {Text(lines), "a bail-out as line " + std::to_string(at + 1),
		        at == lines.size() - 1 ? "ending" : "bail-out"};
	}

	Broken Version(std::vector<Line> lines) {
		std::string version = std::vector<std::string>{"12", "14", "1", "13.1", "130", ""}[Pick(6)];
		if (version.empty())
			lines.erase(lines.begin());
		else
			lines[0].text = "TAP version " + version;
		return {Text(lines), version.empty() ? "no version" : "version " + version, "version"};
	}

	// The ending gone, twice, not last, another run's, a bail-out that
	// says it finished, or a runner's for a run that did not finish.
	Broken BreakEnding(std::vector<Line> lines, const std::string& run) {
		Line ending = lines.back();
		switch (Pick(6)) {
		case 0: lines.pop_back(); return {Text(lines), "no ending", "ending"};
		case 1: lines.push_back(ending); return {Text(lines), "the ending twice", "ending"};
		case 2:
			lines.insert(lines.begin() + 1 + Pick(lines.size() - 2), ending);
			lines.pop_back();
			return {Text(lines), "the ending not last", "ending"};
		case 3:
			lines.back().text = Ending("another/run", ending::kFinished, 0.1, false, "");
			lines.back().text.pop_back();
			return {Text(lines), "another run's ending", "ending"};
		case 4:
			lines.back().text = ending::kBailOutPrefix + ending.text.substr(strlen(ending::kFinishedPrefix));
			return {Text(lines), "a finished ending as a bail-out", "ending"};
		default:
			lines.back().text = Ending(run, ending::kTimeLimit, 0.1, false, "stopped");
			lines.back().text.pop_back();
			return {Text(lines), "a runner's ending", "ending"};
		}
	}

	std::mt19937_64 random_;
};

// The streams' names, and NoRuns, a summary of none, which has no file.
std::vector<std::string> StreamNames() {
	std::vector<std::string> names;
	std::error_code error;
	for (const auto& entry : std::filesystem::directory_iterator(StreamsFolder(), error))
		names.push_back(entry.path().filename());
	std::sort(names.begin(), names.end());
	return names;
}

std::vector<std::string> StreamCases() {
	std::vector<std::string> names = StreamNames();
	names.push_back("NoRuns");
	return names;
}

// Everything that the summary judges at once, as make check sums up its
// runs, with prove's verdicts beside it: the streams of tests/suite-checks/streams/,
// and as many broken ones as B_BROKEN_STREAMS from B_BROKEN_STREAMS_SEED,
// each labelled with the rule that its break breaks.
class Everything {
public:
	Everything()
	    : count_(std::stoul(TheRun().broken_streams)), seed_(std::stoul(TheRun().broken_streams_seed)) {
		std::vector<std::string> names = StreamNames();
		for (const std::string& name : names)
			Write(results_.path() + "/" + name, Read(StreamsFolder() + "/" + name));
		StreamBreaker breaker(seed_);
		for (unsigned long i = 0; i < count_; i++) {
			std::string name = "broken-" + std::to_string(i);
			broken_[name] = breaker.Make(name);
			Write(results_.path() + "/" + name, broken_[name].bytes);
			names.push_back(name);
		}
		judged_ = Judge(results_.path(), names);
	}
	const Judged& judged() const { return judged_; }
	const std::map<std::string, Broken>& broken() const { return broken_; }
	unsigned long count() const { return count_; }
	unsigned long seed() const { return seed_; }

private:
	Scratch results_;
	unsigned long count_, seed_;
	std::map<std::string, Broken> broken_;
	Judged judged_;
};

const Everything& All() {
	static const Everything all;
	return all;
}

class StreamTest : public testing::TestWithParam<std::string> {};

TEST_P(StreamTest, GivesItsVerdict) {
	if (GetParam() == "NoRuns") {
		Scratch results;
		ASSERT_NE(results.path(), "") << strerror(errno);
		Launch launch;
		launch.env = {"PATH=/usr/bin:/bin"};
		Outcome summary = RunCommand({Script("tap/summarize"), results.path()}, launch);
		EXPECT_EQ(summary.ending, "exit 1");
		EXPECT_EQ(Unsaid(summary.out, {"0 runs: 0 complete, 0 incomplete; 0 todo",
		                               "FAIL: 0 passed, 0 failed, 0 skipped"}),
		          "")
		    << summary.out;
		return;
	}
	Stream stream = Expected(GetParam());
	ASSERT_TRUE(stream.expects == "PASS" || stream.expects == "FAIL")
	    << StreamsFolder() << "/" << stream.name << " holds no \"# expects: PASS\" or \"FAIL\"";
	const Judged& judged = All().judged();
	EXPECT_EQ(judged.verdict.count(stream.name) ? judged.verdict.at(stream.name) : "none",
	          stream.expects == "PASS" ? "pass" : "fail")
	    << judged.summary.out;
	EXPECT_EQ(Unsaid(judged.summary.out, stream.says), "") << "it says:\n" << judged.summary.out;
	EXPECT_EQ(judged.summary.out.find("unknown here"), std::string::npos) << judged.summary.out;
	auto prove = judged.prove.find(stream.name);
	ASSERT_NE(prove, judged.prove.end()) << "prove gave no verdict of it: is perl installed?";
	if (prove->second == "fail") {
		EXPECT_EQ(stream.expects, "FAIL") << "prove fails it";
	}
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamTest, testing::ValuesIn(StreamCases()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// Every ending that a runner writes, as protocol.h names them, has its
// stream, which the summary must put in words.
TEST(Streams, HoldEveryEndingThatARunnerWrites) {
	for (const char* how : ending::kEveryHow) {
		if (std::string(how) == ending::kFinished)
			continue;
		std::string name = "Ended_";
		for (const char* c = how; *c != '\0'; c++)
			name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
		std::string stream = Read(StreamsFolder() + "/" + name);
		EXPECT_NE(stream.find(Ending(name, how, 1.5, false, "why it ended")), std::string::npos)
		    << StreamsFolder() << "/" << name << " does not end as a runner ends a run " << how;
	}
}

// What is no stream, or no list of runs: each fails, alone, in a line of
// its own, and none hangs.
struct BadInput {
	std::string name;
	std::string make;  // in RESULTS, a shell command: what is there
	std::vector<std::string> runs;
	std::string says;  // the line that begins so
};

void PrintTo(const BadInput& input, std::ostream* os) { *os << input.name; }

class BadInputTest : public testing::TestWithParam<BadInput> {};

TEST_P(BadInputTest, FailsInALineOfItsOwn) {
	const BadInput& input = GetParam();
	Scratch scratch;
	ASSERT_NE(scratch.path(), "") << strerror(errno);
	std::string results = scratch.path() + "/results";
	Launch launch;
	launch.env = {"PATH=/usr/bin:/bin", "RESULTS=" + results};
	ASSERT_EQ(RunCommand({"/bin/sh", "-c", input.make}, launch).ending, "exit 0");
	std::vector<std::string> argv = {Script("tap/summarize"), results};
	argv.insert(argv.end(), input.runs.begin(), input.runs.end());
	Outcome summary = RunCommand(argv, launch);
	EXPECT_EQ(summary.ending, "exit 1") << summary.out;
	EXPECT_NE(("\n" + summary.out).find("\n" + input.says), std::string::npos) << summary.out;
	EXPECT_EQ(summary.out.substr(summary.out.rfind('\n', summary.out.size() - 2) + 1, 5), "FAIL:")
	    << summary.out;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, BadInputTest,
    testing::Values(BadInput{"Unreadable", "mkdir -p \"$RESULTS/run\"", {"run"},
                             "FAILED run run: its stream cannot be read: it is a directory\n"},
                    BadInput{"NamedTwice", "mkdir -p \"$RESULTS/run\"", {"run", "run"},
                             "FAILED run run: it is named twice\n"},
                    BadInput{"NoResultsFolder", ":", {"run"}, "FAILED: there is no results folder at "}),
    [](const testing::TestParamInfo<BadInput>& info) { return info.param.name; });

// Each broken stream gets the verdict of its label's rule, and none that
// prove fails passes.
TEST(BrokenStreams, EachGetsTheVerdictOfTheRuleItBreaks) {
	const Everything& all = All();
	std::map<std::string, std::string> verdict = all.judged().verdict, prove = all.judged().prove;
	std::string wrong;
	size_t wrong_count = 0;
	for (const auto& [name, stream] : all.broken()) {
		std::string expected = stream.rule == "none" ? "pass" : "fail";
		if (verdict[name] == expected && !(prove[name] == "fail" && verdict[name] == "pass"))
			continue;
		if (wrong_count++ < 3)
			wrong += name + " of seed " + std::to_string(all.seed()) + ", " + stream.breaks + ", breaking " +
			         stream.rule + ": the summary gave " + verdict[name] + ", prove " + prove[name] + ", its rule " +
			         expected + "; the stream:\n" + stream.bytes + "\n";
	}
	EXPECT_EQ(verdict.size(), StreamNames().size() + all.count()) << all.judged().summary.out;
	EXPECT_EQ(wrong_count, 0u) << "of " << all.count() << " broken streams from seed " << all.seed() << ":\n"
	                           << wrong;
}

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
	     Script("tap/tap.sh"), stream},
	    launch);
	EXPECT_EQ(outcome.ending, "exit 0") << outcome.err;
	std::string expected = "cut short\n" + Ending("tree/check", "signal=9", 1.5, true, "why") +
	                       "TAP version 13\n# words\n1..0\n";
	EXPECT_EQ(outcome.out.substr(0, expected.size()), expected);
	std::string finished = outcome.out.substr(std::min(expected.size(), outcome.out.size()));
	EXPECT_EQ(finished.substr(0, finished.find(" finished ") + 10),
	          std::string(ending::kFinishedPrefix) + "tree/check finished ");
	finished.pop_back();
	EXPECT_TRUE(IsEnding(finished)) << finished;
}

}  // namespace
