// The snapshots' faults, a row each: each plants one fault in a scratch
// cache or a scratch copy of a file, runs guest runs of the run
// B_RUN_OF_ROW through the runner, and holds them to their verdicts and
// their records' fields.  Each starts from a scratch cache that holds
// what the table's own cache, B_SEED_CACHE, knows of the row: its
// snapshot, the KVM verdicts, the sums; never the user's.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guest/protocol.h"
#include "lib/command.h"
#include "lib/launch.h"
#include "runner/cache.h"
#include "tap/ending.h"
#include "lib/settings.h"

namespace fs = std::filesystem;

namespace {

std::string ReadText(const std::string& path) {
	std::ifstream file(path);
	std::ostringstream text;
	text << file.rdbuf();
	return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
	std::vector<std::string> lines;
	std::istringstream split(text);
	for (std::string line; std::getline(split, line);)
		lines.push_back(line);
	return lines;
}

std::string Field(const Settings& record, const char* name) { return Value(record, name); }

// A row's own directory: its cache, its runs' streams and logs, its
// copies; the real cache's snapshot of the row and what it learned, and
// nothing else, to start from.
class Scratch {
public:
	explicit Scratch(const std::string& name)
	    : directory_(TheRun().scratch + "/" + name), run_(TheRun().run_of_row),
	      real_(Value(ReadRecord(TheRun().snapshot_record), protocol::kSnapshot)) {
		fs::remove_all(directory_);
		fs::create_directories(Cache() + "/snapshots/" + Row());
		std::string seed = TheRun().seed_cache;
		for (const char* learned : {"kvm", "sums", "qemu"})
			if (fs::exists(seed + "/" + learned))
				fs::copy(seed + "/" + learned, Cache() + "/" + learned, fs::copy_options::recursive);
		for (const char* file : {"", ".made-of"})
			if (!real_.empty())
				fs::copy_file(seed + "/snapshots/" + Row() + "/" + real_ + file, Snapshot() + file);
		env_ = {"PATH=" + Inherited("PATH"), "HOME=" + Inherited("HOME")};
	}

	std::string Row() const { return run_.substr(0, run_.find('/')); }
	std::string Path(const std::string& name) const { return directory_ + "/" + name; }
	// The runner's, --cache.
	std::string Cache() const { return Path("cache"); }
	// The real snapshot's key, and its copy here.
	const std::string& RealKey() const { return real_; }
	std::string Snapshot(const std::string& key = "") const {
		return Cache() + "/snapshots/" + Row() + "/" + (key.empty() ? real_ : key);
	}
	std::string Result() const { return Path("results/" + run_); }
	std::string Logs() const { return Path("logs"); }
	// NAME=VALUE in the runner's environment instead of NAME's own.
	void Environment(const std::string& setting) {
		std::string name = setting.substr(0, setting.find('=') + 1);
		for (std::string& given : env_)
			if (given.rfind(name, 0) == 0)
				given = setting;
	}

	// One guest run of the row, with these options instead of the
	// real ones; its record.
	Settings Run(std::map<std::string, std::string> instead = {}) {
		std::map<std::string, std::string> options = RunOptions(Result(), Logs());
		for (const auto& [name, value] : instead)
			options[name] = value;
		return Runner("run", options, Logs() + "/boot");
	}

	// A guest run of the row started beside others, with a result and
	// logs of its own, NAME's; Finish waits for it and gives its record.
	pid_t Start(const std::string& name) {
		std::vector<std::string> argv = {TheRun().runner, "run"};
		for (const auto& [option, value] : RunOptions(Path("results-" + name + "/" + run_), Path("logs-" + name)))
			argv.push_back("--" + option + "=" + value);
		std::vector<char*> pointers = Pointers(argv), environment = Pointers(env_);
		posix_spawn_file_actions_t output;
		posix_spawn_file_actions_init(&output);
		posix_spawn_file_actions_addopen(&output, 0, "/dev/null", O_RDONLY, 0);
		posix_spawn_file_actions_addopen(&output, 1, Path(name + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		posix_spawn_file_actions_adddup2(&output, 1, 2);
		pid_t pid = -1;
		EXPECT_EQ(posix_spawn(&pid, pointers[0], &output, nullptr, pointers.data(), environment.data()), 0);
		posix_spawn_file_actions_destroy(&output);
		return pid;
	}
	Settings Finish(pid_t pid, const std::string& name) {
		int status = -1;
		while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
		}
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText(Path(name + ".out"));
		return ReadRecord(Path("logs-" + name) + "/boot");
	}

	// A loader other than the row's: its archive, and its build ID's file.
	struct Loader {
		std::string archive, id;
	};
	// The row's snapshot made by another loader, LOADER, in a cache of
	// its own: its path.
	std::string SnapshotOf(const Loader& loader) {
		Scratch other(fs::path(directory_).filename().string() + "-other-loader");
		fs::remove(other.Snapshot());
		Settings made = other.Runner("snapshot",
		                             {{"row", Row()},
		                              {"kernel", TheRun().kernel},
		                              {"cpu", TheRun().cpu},
		                              {"loader", loader.archive},
		                              {"loader-id", loader.id},
		                              {"run-limit", TheRun().run_limit},
		                              {"cache", other.Cache()},
		                              {"logs", other.Logs()}},
		                             other.Logs() + "/boot");
		EXPECT_EQ(Field(made, "made"), "saved") << ReadText(other.Logs() + "/boot");
		return other.Snapshot(Field(made, protocol::kSnapshot));
	}

	// The summary's verdict line of the run's stream, NAME's when it was
	// started beside others, and all it said.
	std::pair<std::string, std::string> Summary(const std::string& name = "") const {
		Launch launch;
		launch.env = {"PATH=" + Inherited("PATH")};
		Outcome summary = RunCommand(
		    {TheRun().scripts + "/tap/summarize", Path(name.empty() ? "results" : "results-" + name), run_}, launch);
		std::vector<std::string> lines = Lines(summary.out);
		return {lines.empty() ? "" : lines.back().substr(0, 5), summary.out};
	}

	const std::string& RunName() const { return run_; }

private:
	std::string directory_, run_, real_;
	std::vector<std::string> env_;

	std::map<std::string, std::string> RunOptions(const std::string& result, const std::string& logs) const {
		return {
		    {"run", run_},
		    {"kernel", TheRun().kernel},
		    {"cpu", TheRun().cpu},
		    {"loader", TheRun().loader},
		    {"loader-id", TheRun().loader_id},
		    {"files", TheRun().files},
		    {"run-limit", TheRun().run_limit},
		    {"cache", Cache()},
		    {"result", result},
		    {"logs", logs},
		};
	}

	Settings Runner(const std::string& verb, const std::map<std::string, std::string>& options,
	                const std::string& record) {
		std::vector<std::string> argv = {TheRun().runner, verb};
		for (const auto& [name, value] : options)
			argv.push_back("--" + name + "=" + value);
		Launch launch;
		launch.env = env_;
		// A restore that hangs has its deadline, then a boot: well within.
		launch.time_limit = std::chrono::minutes(5);
		Outcome outcome = RunCommand(argv, launch);
		EXPECT_EQ(outcome.ending, "exit 0") << outcome.err;
		return ReadRecord(record);
	}
};

// A run that booted for REASON and saved itself, whose stream passes.
void ExpectBootedAndSavedAndPassed(Scratch& scratch, const Settings& record, const std::string& reason) {
	EXPECT_EQ(Field(record, protocol::kMachine), protocol::kBootedAnew) << ReadText(scratch.Logs() + "/boot");
	EXPECT_EQ(Field(record, protocol::kBootedBecause), reason);
	EXPECT_EQ(Field(record, protocol::kSaved), Field(record, protocol::kSnapshot));
	EXPECT_TRUE(fs::exists(scratch.Snapshot(Field(record, protocol::kSaved))));
	auto [verdict, said] = scratch.Summary();
	EXPECT_EQ(verdict, "PASS:") << said;
}

void KernelChanged(Scratch& scratch) {
	std::string kernel = scratch.Path("kernel");
	fs::copy_file(TheRun().kernel, kernel);
	std::ofstream(kernel, std::ios::app) << '\0';
	Settings record = scratch.Run({{"kernel", kernel}});
	ExpectBootedAndSavedAndPassed(scratch, record, protocol::kOtherSnapshotMade);
	EXPECT_EQ(Field(record, protocol::kOtherSnapshot), scratch.RealKey());
	EXPECT_EQ(Field(record, protocol::kOtherMadeOf), "kernel");
	// The save pruned the row's snapshot of the other kernel.
	EXPECT_FALSE(fs::exists(scratch.Snapshot()));
}

// A wrapper script on PATH, named as qemu is, that execs PROGRAM.
void WrapQemu(Scratch& scratch, const std::string& program) {
	std::string bin = scratch.Path("bin");
	fs::create_directories(bin);
	std::ofstream(bin + "/qemu-system-i386") << "#!/bin/sh\nexec " << program << " \"$@\"\n";
	fs::permissions(bin + "/qemu-system-i386", fs::perms::owner_all);
	scratch.Environment("PATH=" + bin + ":" + Inherited("PATH"));
}

// A wrapper in front of the same qemu is the same qemu: the program that
// runs is what the runner knows.
void QemuBehindAWrapper(Scratch& scratch) {
	std::string program = Field(scratch.Run(), "qemu");
	ASSERT_NE(program, "");
	WrapQemu(scratch, OnPath("qemu-system-i386"));
	Settings record = scratch.Run();
	EXPECT_EQ(Field(record, protocol::kMachine), protocol::kRestored) << ReadText(scratch.Logs() + "/boot");
	EXPECT_EQ(Field(record, "qemu"), program);
	EXPECT_EQ(scratch.Summary().first, "PASS:") << scratch.Summary().second;
}

// The program changes behind a wrapper that does not: no memo of what
// qemu is, no verdict and no snapshot of the old program is used.
void RealQemuChangesBehindAWrapper(Scratch& scratch) {
	// A copy of the program beside what it finds relative to itself, its
	// modules and firmware.
	fs::path real = Field(scratch.Run(), "qemu"), prefix = real.parent_path().parent_path();
	std::string program = scratch.Path("qemu/" + real.parent_path().filename().string() + "/" + real.filename().string());
	fs::create_directories(fs::path(program).parent_path());
	for (const char* beside : {"lib", "share"})
		fs::create_directory_symlink(prefix / beside, scratch.Path("qemu/") + beside);
	fs::copy_file(real, program);
	WrapQemu(scratch, program);
	Settings same = scratch.Run();
	EXPECT_EQ(Field(same, protocol::kMachine), protocol::kRestored) << ReadText(scratch.Logs() + "/boot");
	EXPECT_EQ(Field(same, "qemu"), program);
	std::string restoring = Field(same, "restoring_verdict");
	std::ofstream(program, std::ios::app) << '\0';
	Settings changed = scratch.Run();
	EXPECT_EQ(Field(changed, "qemu_facts"), "learned") << ReadText(scratch.Logs() + "/boot");
	ExpectBootedAndSavedAndPassed(scratch, changed, protocol::kOtherSnapshotMade);
	EXPECT_EQ(Field(changed, protocol::kOtherMadeOf), "qemu");
	EXPECT_NE(Field(changed, "restoring_verdict"), restoring);
}

void SnapshotTruncated(Scratch& scratch) {
	fs::resize_file(scratch.Snapshot(), fs::file_size(scratch.Snapshot()) / 2);
	Settings record = scratch.Run();
	ExpectBootedAndSavedAndPassed(scratch, record, protocol::kSnapshotFailed);
	EXPECT_EQ(Field(record, protocol::kRestoreEnded).rfind(ending::kQemuFailed, 0), 0u)
	    << Field(record, protocol::kRestoreEnded);
	EXPECT_NE(Field(record, protocol::kRestoreFailed), "");
	EXPECT_TRUE(fs::exists(scratch.Logs() + "/console.failed-restore"));
}

void AnotherLoadersSnapshot(Scratch& scratch) {
	fs::rename(scratch.SnapshotOf({TheRun().keeps_iopl_loader, TheRun().keeps_iopl_loader_id}), scratch.Snapshot());
	Settings record = scratch.Run();
	ExpectBootedAndSavedAndPassed(scratch, record, protocol::kSnapshotFailed);
	std::string ours = Lines(ReadText(TheRun().loader_id)).at(0);
	std::string theirs = Lines(ReadText(TheRun().keeps_iopl_loader_id)).at(0);
	EXPECT_EQ(Field(record, protocol::kRestoreEnded), ending::kNotStarted);
	// The words for people name both builds.
	EXPECT_EQ(Field(record, protocol::kRestoreFailed), "its loader is the build " + theirs + ", not " + ours);
}

void RestoreHangs(Scratch& scratch) {
	fs::rename(scratch.SnapshotOf({TheRun().hanging_loader, TheRun().hanging_loader_id}), scratch.Snapshot());
	Settings record = scratch.Run();
	ExpectBootedAndSavedAndPassed(scratch, record, protocol::kSnapshotFailed);
	EXPECT_EQ(Field(record, protocol::kRestoreEnded), ending::kTimeLimit) << Field(record, protocol::kRestoreFailed);
}

void CacheUnwritable(Scratch& scratch) {
	std::string file = scratch.Path("not-a-directory");
	std::ofstream(file) << "a file where the cache would be\n";
	Settings record = scratch.Run({{"cache", file}});
	EXPECT_EQ(Field(record, protocol::kMachine), protocol::kBootedAnew);
	EXPECT_EQ(Field(record, protocol::kBootedBecause), protocol::kCacheUnwritable);
	EXPECT_EQ(Field(record, protocol::kCache), file + "/snapshots");
	EXPECT_EQ(Field(record, protocol::kSaved), "");
	EXPECT_EQ(scratch.Summary().first, "PASS:") << scratch.Summary().second;
}

void BootFresh(Scratch& scratch) {
	auto saved = fs::last_write_time(scratch.Snapshot());
	Settings record = scratch.Run({{"boot-fresh", "yes"}});
	EXPECT_EQ(Field(record, protocol::kMachine), protocol::kBootedAnew);
	EXPECT_EQ(Field(record, protocol::kBootedBecause), protocol::kBootFresh);
	EXPECT_EQ(Field(record, protocol::kSaved), "");
	EXPECT_EQ(fs::last_write_time(scratch.Snapshot()), saved);
	EXPECT_EQ(scratch.Summary().first, "PASS:") << scratch.Summary().second;
}

// Restoring is off once two saves failed to restore, one after the
// other, and back a day later.
void TwoSavesFailToRestore(Scratch& scratch) {
	std::string verdict;
	// Each run saves the row anew, under the same key.
	for (int save = 1; save <= 2; save++) {
		fs::resize_file(scratch.Snapshot(), fs::file_size(scratch.Snapshot()) / 2);
		Settings record = scratch.Run();
		EXPECT_EQ(Field(record, protocol::kBootedBecause), protocol::kSnapshotFailed) << "the save " << save;
		verdict = Field(record, "restoring_verdict");
		EXPECT_EQ(Field(record, "restoring"), save == 1 ? "failing" : "off") << ReadText(verdict);
		EXPECT_EQ(verdict.rfind(scratch.Cache() + "/restoring/", 0), 0u) << verdict;
	}
	Settings off = scratch.Run();
	EXPECT_EQ(Field(off, protocol::kBootedBecause), protocol::kRestoringOff);
	EXPECT_EQ(Field(off, protocol::kVerdict), verdict);
	EXPECT_NE(Value(ReadRecord(verdict), "why"), "");
	// The clock moved a day on, as the verdict sees it.
	Settings moved = ReadRecord(verdict);
	for (auto& [name, value] : moved)
		if (name == "written")
			value = std::to_string(std::strtod(value.c_str(), nullptr) - 24 * 60 * 60 - 1);
	ASSERT_TRUE(WriteRecord(verdict, moved));
	Settings back = scratch.Run();
	EXPECT_EQ(Field(back, protocol::kMachine), protocol::kRestored) << ReadText(scratch.Logs() + "/boot");
	EXPECT_FALSE(fs::exists(verdict));
	EXPECT_EQ(scratch.Summary().first, "PASS:") << scratch.Summary().second;
}

// The processes that hold the flock on PATH, and those that wait on it,
// as the kernel lists them in /proc/locks.
struct LockState {
	int holders = 0, waiters = 0;
};

LockState LocksOn(const std::string& path) {
	LockState state;
	struct stat file;
	if (stat(path.c_str(), &file) != 0)
		return state;
	std::ifstream locks("/proc/locks");
	for (std::string line; std::getline(locks, line);) {
		std::istringstream fields(line);
		bool waiting = false, ours = false;
		for (std::string field; fields >> field;) {
			waiting = waiting || field == "->";
			size_t colon = field.rfind(':');
			if (std::count(field.begin(), field.end(), ':') == 2 && field.substr(colon + 1) == std::to_string(file.st_ino))
				ours = true;
		}
		if (ours)
			(waiting ? state.waiters : state.holders)++;
	}
	return state;
}

// Whether DONE came true within a minute.
bool WaitUntil(const std::function<bool()>& done) {
	for (auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
	     std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(5)))
		if (done())
			return true;
	return false;
}

// The row's lock, held by the test, as a run holds it.
class HeldLock {
public:
	explicit HeldLock(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
		EXPECT_EQ(flock(fd_, LOCK_EX), 0) << strerror(errno);
	}
	~HeldLock() { close(fd_); }
	void Release() { flock(fd_, LOCK_UN); }

private:
	int fd_;
};

// Two runs restore one bad save side by side, both let go at once by
// the lock that the test held: one takes the save away and boots and
// saves anew; the other, which saw it fail too, restores that save.  One
// bad save, however many runs see it fail, leaves restoring on.
void TwoRunsRestoreOneBadSave(Scratch& scratch) {
	fs::resize_file(scratch.Snapshot(), fs::file_size(scratch.Snapshot()) / 2);
	std::string lock = scratch.Snapshot() + ".lock";
	HeldLock held(lock);
	pid_t first = scratch.Start("a"), second = scratch.Start("b");
	ASSERT_TRUE(WaitUntil([&] { return LocksOn(lock).waiters == 2; })) << "the two runs never waited on the lock";
	held.Release();
	std::map<std::string, Settings> records = {{"a", scratch.Finish(first, "a")}, {"b", scratch.Finish(second, "b")}};
	int booted = 0;
	for (const auto& [name, record] : records) {
		std::string said = ReadText(scratch.Path("logs-" + name + "/boot"));
		EXPECT_NE(Field(record, protocol::kRestoreFailed), "") << "run " << name << " never saw the bad save fail:\n"
		                                                       << said;
		EXPECT_NE(Field(record, "restoring"), "off") << said;
		if (Field(record, protocol::kMachine) == protocol::kBootedAnew) {
			booted++;
			EXPECT_EQ(Field(record, protocol::kBootedBecause), protocol::kSnapshotFailed) << said;
			EXPECT_EQ(Field(record, protocol::kSaved), Field(record, protocol::kSnapshot)) << said;
		} else {
			EXPECT_EQ(Field(record, protocol::kMachine), protocol::kRestored) << said;
		}
		EXPECT_EQ(scratch.Summary(name).first, "PASS:") << scratch.Summary(name).second;
	}
	EXPECT_EQ(booted, 1) << "of the two runs that saw one save fail, not exactly one booted";
	Settings after = scratch.Run();
	EXPECT_EQ(Field(after, protocol::kMachine), protocol::kRestored) << ReadText(scratch.Logs() + "/boot");
	EXPECT_EQ(Field(after, "restoring"), "on");
}

// A run that finds the row's lock held by a run that boots and saves
// waits, then restores that save, and boots nothing.
void ARunWaitsWhileAnotherSaves(Scratch& scratch) {
	fs::remove(scratch.Snapshot());
	fs::remove(scratch.Snapshot() + ".made-of");
	std::string lock = scratch.Snapshot() + ".lock";
	pid_t first = scratch.Start("a");
	ASSERT_TRUE(WaitUntil([&] { return LocksOn(lock).holders == 1; })) << "the first run never took the lock";
	pid_t second = scratch.Start("b");
	bool waited = WaitUntil([&] { return LocksOn(lock).waiters == 1 || LocksOn(lock).holders == 0; }) &&
	              LocksOn(lock).holders == 1;
	Settings saver = scratch.Finish(first, "a"), waiter = scratch.Finish(second, "b");
	EXPECT_TRUE(waited) << "the second run did not wait on the lock while the first saved";
	EXPECT_EQ(Field(saver, protocol::kBootedBecause), protocol::kNoSnapshot) << ReadText(scratch.Path("logs-a/boot"));
	EXPECT_EQ(Field(saver, protocol::kSaved), Field(saver, protocol::kSnapshot));
	EXPECT_EQ(Field(waiter, protocol::kMachine), protocol::kRestored) << ReadText(scratch.Path("logs-b/boot"));
	EXPECT_EQ(Field(waiter, protocol::kSnapshot), Field(saver, protocol::kSaved));
	EXPECT_EQ(Field(waiter, protocol::kRestoreFailed), "");
	EXPECT_EQ(scratch.Summary("a").first, "PASS:") << scratch.Summary("a").second;
	EXPECT_EQ(scratch.Summary("b").first, "PASS:") << scratch.Summary("b").second;
}

// A verdict on restoring written more than a day ago is not used: an
// off one no longer stops a restore, and a failing one no longer makes
// the next failure turn restoring off.
void RememberedVerdictADayOld(Scratch& scratch) {
	std::string verdict = Field(scratch.Run(), "restoring_verdict");
	ASSERT_NE(verdict, "");
	std::string day_ago = std::to_string(Now() - 24 * 60 * 60 - 1);
	ASSERT_TRUE(WriteRecord(verdict, {{"restoring", "off"}, {"written", day_ago}, {"why", "planted"}}));
	Settings off_then = scratch.Run();
	EXPECT_EQ(Field(off_then, protocol::kMachine), protocol::kRestored) << ReadText(scratch.Logs() + "/boot");
	ASSERT_TRUE(WriteRecord(verdict, {{"restoring", "failing"}, {"written", day_ago}, {"failed", "another save"},
	                                  {"why", "planted"}}));
	fs::resize_file(scratch.Snapshot(), fs::file_size(scratch.Snapshot()) / 2);
	Settings failed = scratch.Run();
	EXPECT_EQ(Field(failed, protocol::kBootedBecause), protocol::kSnapshotFailed);
	EXPECT_EQ(Field(failed, "restoring"), "failing") << ReadText(verdict);
	EXPECT_EQ(scratch.Summary().first, "PASS:") << scratch.Summary().second;
}

// Every memo and verdict cut in its middle, as by a full disk: the run
// learns anew what it needs, and passes.
void RecordsCutShort(Scratch& scratch) {
	for (const char* memory : {"qemu", "sums", "kvm"}) {
		std::error_code none;
		for (const auto& entry : fs::directory_iterator(scratch.Cache() + "/" + memory, none))
			fs::resize_file(entry.path(), fs::file_size(entry.path()) / 2);
	}
	Settings record = scratch.Run();
	EXPECT_EQ(Field(record, "qemu_facts"), "learned") << ReadText(scratch.Logs() + "/boot");
	EXPECT_NE(Field(record, "sums_hashed"), "0");
	EXPECT_EQ(Field(record, protocol::kMachine), protocol::kRestored);
	EXPECT_EQ(scratch.Summary().first, "PASS:") << scratch.Summary().second;
}

// A run killed as it boots and saves leaves its lock file and, planted
// here, a save not whole: the next run takes the lock, boots and saves,
// passes, and leaves no save that is not whole.
void LockLeftByAKilledRun(Scratch& scratch) {
	fs::remove(scratch.Snapshot());
	std::string lock = scratch.Snapshot() + ".lock";
	pid_t killed = scratch.Start("killed");
	ASSERT_TRUE(WaitUntil([&] { return LocksOn(lock).holders == 1; })) << "the run never took the lock";
	kill(killed, SIGKILL);
	waitpid(killed, nullptr, 0);
	std::ofstream(scratch.Snapshot() + ".999999.partial") << "a save that a killed run began";
	Settings record = scratch.Run();
	ExpectBootedAndSavedAndPassed(scratch, record, protocol::kNoSnapshot);
	std::error_code none;
	for (const auto& entry : fs::directory_iterator(fs::path(scratch.Snapshot()).parent_path(), none))
		EXPECT_NE(entry.path().extension(), ".partial") << entry.path();
}

void LoaderKeepsIopl(Scratch& scratch) {
	Settings record = scratch.Run(
	    {{"loader", TheRun().keeps_iopl_loader}, {"loader-id", TheRun().keeps_iopl_loader_id}});
	EXPECT_EQ(Field(record, protocol::kBootedBecause), protocol::kOtherSnapshotMade);
	EXPECT_EQ(Field(record, protocol::kOtherMadeOf), "loader");
	auto [verdict, said] = scratch.Summary();
	EXPECT_EQ(verdict, "FAIL:") << said;
	EXPECT_NE(said.find("FAILED Guest.Pid1LeftNoIoPrivilege ("), std::string::npos) << said;
	EXPECT_EQ(said.find("FAILED Guest.Pid1LeftNoIoPrivilege ("), said.find("FAILED ")) << said;
}

void GuestPanicsMidRun(Scratch& scratch) {
	Settings record = scratch.Run({{"files", TheRun().panicking_files}});
	EXPECT_EQ(Field(record, protocol::kMachine), protocol::kRestored);
	EXPECT_EQ(Field(record, "ended"), ending::kPanicked);
	EXPECT_NE(Field(record, "why").find("Kernel panic - not syncing: "), std::string::npos) << Field(record, "why");
	// Every case that ended before the panic is in the stream, in order.
	std::vector<std::string> stream = Lines(ReadText(scratch.Result()));
	int results = 0;
	for (const std::string& line : stream) {
		if (line.rfind("ok ", 0) == 0) {
			EXPECT_EQ(line.rfind("ok " + std::to_string(++results) + " - ", 0), 0u) << line;
		}
	}
	EXPECT_GT(results, 0);
	ASSERT_FALSE(stream.empty());
	EXPECT_EQ(stream.back().rfind(std::string(ending::kBailOutPrefix) + scratch.RunName() + " panicked ", 0), 0u)
	    << stream.back();
	EXPECT_EQ(scratch.Summary().first, "FAIL:");
}

struct Break {
	const char* name;
	void (*plant_and_check)(Scratch&);
};

class SnapshotBreakTest : public testing::TestWithParam<Break> {};

TEST_P(SnapshotBreakTest, GivesItsVerdict) {
	Scratch scratch(GetParam().name);
	ASSERT_NE(scratch.RealKey(), "") << "the row has no snapshot: " << TheRun().snapshot_record << ":\n"
	                                 << ReadText(TheRun().snapshot_record);
	GetParam().plant_and_check(scratch);
}

INSTANTIATE_TEST_SUITE_P(Snapshots, SnapshotBreakTest,
    testing::Values(Break{"KernelChanged", KernelChanged}, Break{"QemuBehindAWrapper", QemuBehindAWrapper},
                    Break{"SnapshotTruncated", SnapshotTruncated},
                    Break{"AnotherLoadersSnapshot", AnotherLoadersSnapshot}, Break{"RestoreHangs", RestoreHangs},
                    Break{"CacheUnwritable", CacheUnwritable}, Break{"BootFresh", BootFresh},
                    Break{"TwoSavesFailToRestore", TwoSavesFailToRestore},
                    Break{"TwoRunsRestoreOneBadSave", TwoRunsRestoreOneBadSave},
                    Break{"ARunWaitsWhileAnotherSaves", ARunWaitsWhileAnotherSaves},
                    Break{"RememberedVerdictADayOld", RememberedVerdictADayOld},
                    Break{"RealQemuChangesBehindAWrapper", RealQemuChangesBehindAWrapper},
                    Break{"RecordsCutShort", RecordsCutShort}, Break{"LockLeftByAKilledRun", LockLeftByAKilledRun},
                    Break{"LoaderKeepsIopl", LoaderKeepsIopl}, Break{"GuestPanicsMidRun", GuestPanicsMidRun}),
    [](const testing::TestParamInfo<Break>& info) { return info.param.name; });

}  // namespace
