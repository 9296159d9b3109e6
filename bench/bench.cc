// Measures what one run of b costs, beside the floors (programs that only
// make the write and exit system calls, by int $0x80 and through the
// vDSO), the other builds of b and what a user would otherwise run.
//
// Exits with status 0 only when every verdict was measured and met.  Its
// figures also go to a record of NAME=VALUE lines, the table's values as
// printed, so that a program can read them.
//
// usage: bench --floor PATH --vdso-floor PATH --shipped PATH --glibc PATH
//              --native PATH --scratch DIRECTORY --figures FILE [--long]
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lib/budgets.h"
#include "lib/command.h"
#include "lib/launch.h"

namespace {

// What a candidate is to the goals: a floor, b as it ships, its glibc
// build, or one of the others, which b must all be faster than, its glibc
// build among them.
enum class Role { kFloor, kVdsoFloor, kShipped, kGlibc, kOther };

struct Candidate {
	std::string name;
	std::vector<std::string> argv;
	Role role;
};

struct Timings {
	std::vector<double> micros;  // the median run, one entry a round
};

[[noreturn]] void Die(const std::string& message) {
	fflush(stdout);
	fprintf(stderr, "bench: %s\n", message.c_str());
	exit(1);
}

double Now() {
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// Every candidate gets /dev/null on 0, 1 and 2 and an empty environment, so
// none pays for a terminal or for a large environment.
class Runner {
public:
	Runner() {
		null_ = open("/dev/null", O_RDWR | O_CLOEXEC);
		if (null_ < 0)
			Die("cannot open /dev/null");
		posix_spawn_file_actions_init(&actions_);
		for (int fd = 0; fd < 3; fd++)
			posix_spawn_file_actions_adddup2(&actions_, null_, fd);
	}

	void Once(const std::vector<std::string>& argv) {
		static char* no_environment[] = {nullptr};
		pid_t pid;
		int error = posix_spawnp(&pid, argv[0].c_str(), &actions_, nullptr,
		                         Pointers(argv).data(), no_environment);
		if (error != 0)
			Die(argv[0] + ": " + strerror(error));
		int status;
		if (waitpid(pid, &status, 0) != pid)
			Die("waitpid failed");
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
			Die(argv[0] + " did not exit with status 0");
	}

private:
	int null_;
	posix_spawn_file_actions_t actions_;
};

// What every run outside the timing loop is given: the same descriptors
// and environment as a timed run.
Launch Quiet() {
	Launch launch;
	launch.in = launch.out = launch.err = Channel::DevNull();
	launch.env = std::vector<std::string>{};
	return launch;
}

// A new file in SCRATCH: its path, and it open for reading and writing.
std::pair<std::string, int> NewScratchFile(const std::string& scratch) {
	std::string path = scratch + "/bench-tool-output-XXXXXX";
	int fd = mkstemp(path.data());
	if (fd < 0)
		Die("cannot make a file in " + scratch + ": " + strerror(errno));
	return {path, fd};
}

// Runs a tool on a candidate and returns what it wrote to the file it was
// given, in SCRATCH, or nothing when the tool is missing or failed.
std::optional<std::string> ToolReport(std::vector<std::string> tool,
                                      const std::vector<std::string>& argv,
                                      const std::string& scratch) {
	auto [path, output] = NewScratchFile(scratch);
	for (std::string& word : tool)
		if (size_t at = word.find("REPORT"); at != std::string::npos)
			word.replace(at, 6, path);
	tool.insert(tool.end(), argv.begin(), argv.end());
	Launch launch = Quiet();
	launch.time_limit = std::chrono::minutes(2);
	std::string ending;
	try {
		ending = RunCommand(tool, launch).ending;
	} catch (const std::system_error&) {
		ending = "not started";
	}
	std::string text;
	char buffer[4096];
	ssize_t n;
	while ((n = read(output, buffer, sizeof buffer)) > 0)
		text.append(buffer, n);
	close(output);
	unlink(path.c_str());
	if (ending != "exit 0")
		return std::nullopt;
	return text;
}

// User-space instructions, as callgrind counts them.
std::string Instructions(const std::vector<std::string>& argv, const std::string& scratch) {
	auto log = ToolReport({"valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
	                       "--log-file=REPORT"},
	                      argv, scratch);
	if (!log)
		return "no valgrind";
	size_t at = log->find("Collected : ");
	if (at == std::string::npos)
		return "unreadable";
	return std::to_string(strtoull(log->c_str() + at + 12, nullptr, 10));
}

// What the suite's tracer sees of a run: the system calls after execve,
// and the peak resident memory of the candidate's own image (VmHWM just
// before it exits).
struct Traced {
	std::string system_calls, peak_kib;
	std::vector<std::string> names;  // of the system calls, when traced
};

Traced Trace(const std::vector<std::string>& argv) {
	Launch launch = Quiet();
	launch.traced = true;
	try {
		Outcome outcome = RunCommand(argv, launch);
		if (outcome.ending != "exit 0")
			return {outcome.ending, outcome.ending, {}};
		return {std::to_string(outcome.calls.size()),
		        outcome.peak_kib ? std::to_string(*outcome.peak_kib) : "?", Names(outcome.calls)};
	} catch (const TracingRefused&) {
		return {"no ptrace", "no ptrace", {}};
	}
}

std::string FileSize(const std::string& path) {
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return "?";
	return std::to_string(st.st_size);
}

// The q-quantile, interpolated between the two nearest values.
double Quantile(std::vector<double> values, double q) {
	std::sort(values.begin(), values.end());
	double at = q * (values.size() - 1);
	size_t below = static_cast<size_t>(at);
	size_t above = std::min(below + 1, values.size() - 1);
	return values[below] + (at - below) * (values[above] - values[below]);
}

double Median(const std::vector<double>& values) { return Quantile(values, 0.5); }

struct Options {
	std::map<std::string, std::string> paths;  // the candidates', the scratch's and the figures'
	int rounds = 21;
	int runs = 100;
};

Options Parse(int argc, char** argv) {
	const char usage[] =
	    "usage: bench --floor PATH --vdso-floor PATH --shipped PATH --glibc PATH --native PATH "
	    "--scratch DIRECTORY --figures FILE [--long]";
	const std::vector<std::string> flags = {"--floor",  "--vdso-floor", "--shipped", "--glibc",
	                                        "--native", "--scratch",    "--figures"};
	Options options;
	for (int i = 1; i < argc; i++) {
		std::string flag = argv[i];
		if (flag == "--long") {
			options.rounds = 51;
			options.runs = 200;
		} else if (std::find(flags.begin(), flags.end(), flag) != flags.end() && i + 1 < argc) {
			options.paths[flag.substr(2)] = argv[++i];
		} else {
			Die(flag + ": not an option, or without its value; " + usage);
		}
	}
	for (const std::string& flag : flags)
		if (options.paths.count(flag.substr(2)) == 0)
			Die(flag + " is missing; " + usage);
	return options;
}

// The first candidate in that role.
size_t Find(const std::vector<Candidate>& candidates, Role role) {
	size_t i = 0;
	while (i < candidates.size() && candidates[i].role != role)
		i++;
	if (i == candidates.size())
		Die("no candidate for a role");
	return i;
}

bool IsRival(const Candidate& candidate) {
	return candidate.role == Role::kGlibc || candidate.role == Role::kOther;
}

std::vector<Candidate> Candidates(std::map<std::string, std::string> paths) {
	return {
	    {"floor: write + exit_group, int $0x80", {paths["floor"]}, Role::kFloor},
	    {"floor through the vDSO", {paths["vdso-floor"]}, Role::kVdsoFloor},
	    {paths["shipped"] + " (musl)", {paths["shipped"]}, Role::kShipped},
	    {paths["glibc"], {paths["glibc"]}, Role::kGlibc},
	    {paths["native"], {paths["native"]}, Role::kOther},
	    {"/usr/bin/printf '%s\\n' -727379968", {"/usr/bin/printf", "%s\\n", "-727379968"},
	     Role::kOther},
	    {"/bin/echo -727379968", {"/bin/echo", "-727379968"}, Role::kOther},
	    {"/bin/true", {"/bin/true"}, Role::kOther},
	};
}

std::vector<Timings> Measure(const std::vector<Candidate>& candidates, const Options& options) {
	std::vector<Timings> timings(candidates.size());
	Runner runner;
	for (const Candidate& c : candidates)  // warm the page cache
		runner.Once(c.argv);
	fprintf(stderr, "bench: %d rounds of %d runs of %zu candidates\n", options.rounds,
	        options.runs, candidates.size());
	std::vector<size_t> order(candidates.size());
	std::iota(order.begin(), order.end(), 0);
	std::mt19937 shuffler(1);  // the same orders every time
	bool progress = isatty(2);
	for (int round = 0; round < options.rounds; round++) {
		if (progress)
			fprintf(stderr, "\rbench: round %d/%d", round + 1, options.rounds);
		// Candidates take turns run by run, so that a drift of the machine
		// hits each of them alike, in a new order each turn, since a run
		// pays for what the one before it left behind (a dynamically
		// linked program costs the next one about a tenth).  The median
		// drops the runs that a scheduler hiccup stretched.
		std::vector<std::vector<double>> samples(candidates.size());
		for (int r = 0; r < options.runs; r++) {
			std::shuffle(order.begin(), order.end(), shuffler);
			for (size_t i : order) {
				double start = Now();
				runner.Once(candidates[i].argv);
				samples[i].push_back(Now() - start);
			}
		}
		for (size_t i = 0; i < candidates.size(); i++)
			timings[i].micros.push_back(Median(samples[i]));
	}
	if (progress)
		fprintf(stderr, "\rbench: counting instructions and system calls\n");
	return timings;
}

// Per round: the median run of one candidate over another's.
std::vector<double> Ratios(const Timings& over, const Timings& under) {
	std::vector<double> ratios;
	for (size_t r = 0; r < over.micros.size(); r++)
		ratios.push_back(over.micros[r] / under.micros[r]);
	return ratios;
}

// The shipped build's repeatable figures, for its budgets.
struct Counts {
	std::string instructions, bytes;
	std::vector<std::string> system_calls;  // empty when not traced
};

// The record of figures: NAME=VALUE lines, in the order they were given.
using Figures = std::vector<std::pair<std::string, std::string>>;

std::string Fixed(double value, int decimals) {
	char text[32];
	snprintf(text, sizeof text, "%.*f", decimals, value);
	return text;
}

// A median with, as its spread, its interquartile range: "1.11 (1.10-1.12)"
// to print, each of the three a figure of the record under NAME.
std::string WithSpread(const std::vector<double>& values, const std::string& name,
                       Figures& figures) {
	std::string median = Fixed(Median(values), 2), q1 = Fixed(Quantile(values, 0.25), 2),
	            q3 = Fixed(Quantile(values, 0.75), 2);
	figures.insert(figures.end(), {{name, median}, {name + "_q1", q1}, {name + "_q3", q3}});
	return median + " (" + q1 + "-" + q3 + ")";
}

Counts PrintTable(const std::vector<Candidate>& candidates, const std::vector<Timings>& timings,
                  const std::string& scratch, Figures& figures) {
	printf("| candidate | us/run | x floor (IQR) | bytes | peak KiB | instructions | syscalls |\n");
	printf("|---|---:|---:|---:|---:|---:|---:|\n");
	Counts shipped;
	for (size_t i = 0; i < candidates.size(); i++) {
		const Candidate& c = candidates[i];
		std::string key = "candidate." + std::to_string(i + 1) + ".";
		Traced traced = Trace(c.argv);
		Counts counts = {Instructions(c.argv, scratch), FileSize(c.argv[0]), traced.names};
		if (c.role == Role::kShipped)
			shipped = counts;
		std::string us = Fixed(Median(timings[i].micros), 1);
		figures.insert(figures.end(), {{key + "name", c.name}, {key + "us_per_run", us}});
		std::string ratio = WithSpread(Ratios(timings[i], timings[Find(candidates, Role::kFloor)]),
		                               key + "x_floor", figures);
		figures.insert(figures.end(), {{key + "bytes", counts.bytes},
		                               {key + "peak_kib", traced.peak_kib},
		                               {key + "instructions", counts.instructions},
		                               {key + "syscalls", traced.system_calls}});
		printf("| %s | %s | %s | %s | %s | %s | %s |\n", c.name.c_str(), us.c_str(),
		       ratio.c_str(), counts.bytes.c_str(), traced.peak_kib.c_str(),
		       counts.instructions.c_str(), traced.system_calls.c_str());
	}
	return shipped;
}

// "met", "MISSED" or "not measured", as printed and as the record has it.
struct Verdict {
	std::string word;
	bool met() const { return word == "met"; }
};

// "at most 2500 instructions: 2145  met": a count at most the budget;
// "not measured" when the tool that counts it is missing.
Verdict PrintBudget(const char* what, const std::string& count, unsigned long budget) {
	std::string label = "at most " + std::to_string(budget) + " " + what + ":";
	Verdict verdict = {"not measured"};
	if (!count.empty() && isdigit(static_cast<unsigned char>(count[0])))
		verdict.word = std::stoul(count) <= budget ? "met" : "MISSED";
	printf("  %-33s %s  %s\n", label.c_str(), count.c_str(), verdict.word.c_str());
	return verdict;
}

std::string Joined(const std::vector<std::string>& words) {
	std::string joined;
	for (const std::string& word : words)
		joined += (joined.empty() ? "" : " ") + word;
	return joined;
}

// "system calls set_thread_area ... exit_group:  met": the budget's calls,
// by name and in order; "MISSED" with what came instead.
Verdict PrintCallBudget(const std::vector<std::string>& calls) {
	Verdict verdict = {calls.empty()                 ? "not measured"
	                   : calls == kBudgetSystemCalls ? "met"
	                                                 : "MISSED"};
	printf("  %s:  %s%s\n", ("system calls " + Joined(kBudgetSystemCalls)).c_str(),
	       verdict.word.c_str(), verdict.word == "MISSED" ? (", came " + Joined(calls)).c_str() : "");
	return verdict;
}

// Only claims that hold on any machine get a verdict: the counts, and a
// lead over the other candidates that is twice over here.  What one
// machine decides, such as b's ratio to the floor, or its hypervisor's
// price for glibc's CPUID probes or for an int $0x80, is a figure.
// Returns whether every verdict was met.
bool PrintGoals(const std::vector<Candidate>& candidates, const std::vector<Timings>& timings,
                const Counts& shipped, const Options& options, Figures& figures) {
	const Timings& floor = timings[Find(candidates, Role::kFloor)];
	const Timings& b = timings[Find(candidates, Role::kShipped)];
	double ratio = Median(Ratios(b, floor));
	printf("\nGoals, each a verdict (wall time over %d rounds of %d runs):\n", options.rounds,
	       options.runs);
	std::string slower;
	for (size_t i = 0; i < candidates.size(); i++)
		if (IsRival(candidates[i]) && Median(Ratios(timings[i], floor)) <= ratio)
			slower += " " + candidates[i].name;
	Verdict fastest = {slower.empty() ? "met" : "MISSED"};
	printf("  %-33s %s\n", "faster than every other one:",
	       slower.empty() ? "met" : ("MISSED, not faster than" + slower).c_str());
	std::vector<std::pair<std::string, Verdict>> verdicts = {
	    {"faster", fastest},
	    {"instructions", PrintBudget("instructions", shipped.instructions, kBudgetInstructions)},
	    {"bytes", PrintBudget("bytes", shipped.bytes, kBudgetBytes)},
	    {"system_calls", PrintCallBudget(shipped.system_calls)},
	};

	printf("\nFigures, no verdict (the median of per-round ratios, IQR in parentheses):\n");
	printf("  b costs %s x the floor (int $0x80), the target being %.2f.\n",
	       WithSpread(Ratios(b, floor), "b_over_floor", figures).c_str(), kTargetFloorRatio);
	printf("  b costs %s x the floor through the vDSO.\n",
	       WithSpread(Ratios(b, timings[Find(candidates, Role::kVdsoFloor)]),
	                  "b_over_vdso_floor", figures)
	           .c_str());
	printf("  The static glibc build costs %s x b.\n",
	       WithSpread(Ratios(timings[Find(candidates, Role::kGlibc)], b), "glibc_over_b", figures)
	           .c_str());
	bool met = true;
	for (const auto& [name, verdict] : verdicts) {
		figures.push_back({"verdict." + name, verdict.word});
		met = met && verdict.met();
	}
	return met;
}

// The record, whole or not at all: written beside FILE, then moved there.
void WriteFigures(const Figures& figures, const std::string& path) {
	std::string partial = path + ".new";
	FILE* file = fopen(partial.c_str(), "w");
	if (file == nullptr)
		Die("cannot write " + partial + ": " + strerror(errno));
	for (const auto& [name, value] : figures)
		fprintf(file, "%s=%s\n", name.c_str(), value.c_str());
	if (fclose(file) != 0 || rename(partial.c_str(), path.c_str()) != 0)
		Die("cannot write " + path + ": " + strerror(errno));
}

int Bench(int argc, char** argv) {
	Options options = Parse(argc, argv);
	// A scratch that will not take the tools' reports is said before the
	// rounds, not after them.
	auto [probe, fd] = NewScratchFile(options.paths["scratch"]);
	close(fd);
	unlink(probe.c_str());
	std::vector<Candidate> candidates = Candidates(options.paths);
	std::vector<Timings> timings = Measure(candidates, options);
	Figures figures;
	Counts shipped = PrintTable(candidates, timings, options.paths["scratch"], figures);
	bool met = PrintGoals(candidates, timings, shipped, options, figures);
	fflush(stdout);
	WriteFigures(figures, options.paths["figures"]);
	if (!met)
		Die("a verdict was missed or could not be measured; the figures are in " +
		    options.paths["figures"]);
	return 0;
}

}  // namespace

int main(int argc, char** argv) {
	try {
		return Bench(argc, argv);
	} catch (const std::exception& error) {
		Die(error.what());
	}
}
