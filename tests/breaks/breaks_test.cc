// The snapshots' faults, a row each: each plants one fault in a scratch
// cache or a scratch copy of a file, runs one guest run of the row
// B_ROW through the runner, and holds it to its verdict and its
// record's fields.  Each starts from a scratch cache that holds what the
// real one knows of the row: its snapshot, the KVM verdicts, the sums.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guest/protocol.h"
#include "launch.h"
#include "runner/cache.h"
#include "settings.h"

namespace fs = std::filesystem;

namespace {

// The table's settings (tests/check.mk), which main makes the
// environment.
std::string Setting(const char* name) {
	const char* value = getenv(name);
	return value != nullptr ? value : "";
}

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

// The qemu that the runner finds, as it finds it.
std::string QemuOnPath() {
	std::string directory;
	for (std::istringstream path(Setting("PATH")); std::getline(path, directory, ':');)
		if (access((directory + "/qemu-system-i386").c_str(), X_OK) == 0)
			return directory + "/qemu-system-i386";
	return "";
}

// A row's own directory: its cache, its runs' streams and logs, its
// copies; the real cache's snapshot of the row and what it learned, and
// nothing else, to start from.
class Scratch {
public:
	explicit Scratch(const std::string& name)
	    : directory_(Setting("B_SCRATCH") + "/" + name), run_(Setting("B_RUN_OF_ROW")),
	      real_(Value(ReadRecord(Setting("B_SNAPSHOT_RECORD")), protocol::kSnapshot)) {
		fs::remove_all(directory_);
		fs::create_directories(Cache() + "/snapshots/" + Row());
		for (const char* learned : {"kvm", "sums", "qemu"})
			if (fs::exists(CacheRoot() + "/" + learned))
				fs::copy(CacheRoot() + "/" + learned, Cache() + "/" + learned, fs::copy_options::recursive);
		for (const char* file : {"", ".made-of"})
			if (!real_.empty())
				fs::copy_file(CacheRoot() + "/snapshots/" + Row() + "/" + real_ + file, Snapshot() + file);
		env_ = {"PATH=" + Setting("PATH"), "HOME=" + Setting("HOME"), "XDG_CACHE_HOME=" + Path("xdg")};
	}

	std::string Row() const { return run_.substr(0, run_.find('/')); }
	std::string Path(const std::string& name) const { return directory_ + "/" + name; }
	// As the runner finds it, in XDG_CACHE_HOME.
	std::string Cache() const { return Path("xdg/b"); }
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
		std::map<std::string, std::string> options = {
		    {"run", run_},
		    {"kernel", Setting("B_KERNEL")},
		    {"cpu", Setting("B_CPU")},
		    {"loader", Setting("B_LOADER")},
		    {"loader-id", Setting("B_LOADER_ID")},
		    {"files", Setting("B_FILES")},
		    {"run-limit", Setting("B_RUN_LIMIT")},
		    {"result", Result()},
		    {"logs", Logs()},
		};
		for (const auto& [name, value] : instead)
			options[name] = value;
		return Runner("run", options, Logs() + "/boot");
	}

	// The row's snapshot made by another loader, LOADER, in a cache of
	// its own: its path.
	std::string SnapshotOf(const std::string& loader) {
		Scratch other(fs::path(directory_).filename().string() + "-other-loader");
		fs::remove(other.Snapshot());
		Settings made = other.Runner("snapshot",
		                             {{"row", Row()},
		                              {"kernel", Setting("B_KERNEL")},
		                              {"cpu", Setting("B_CPU")},
		                              {"loader", Setting(("B_" + loader + "_LOADER").c_str())},
		                              {"loader-id", Setting(("B_" + loader + "_LOADER_ID").c_str())},
		                              {"run-limit", Setting("B_RUN_LIMIT")},
		                              {"logs", other.Logs()}},
		                             other.Logs() + "/boot");
		EXPECT_EQ(Field(made, "made"), "saved") << ReadText(other.Logs() + "/boot");
		return other.Snapshot(Field(made, protocol::kSnapshot));
	}

	// The summary's verdict line of the run's stream, and all it said.
	std::pair<std::string, std::string> Summary() const {
		Launch launch;
		launch.env = {"PATH=" + Setting("PATH")};
		Outcome summary = RunCommand({Setting("B_SCRIPTS") + "/summarize", Path("results"), run_}, launch);
		std::vector<std::string> lines = Lines(summary.out);
		return {lines.empty() ? "" : lines.back().substr(0, 5), summary.out};
	}

	const std::string& RunName() const { return run_; }

private:
	std::string directory_, run_, real_;
	std::vector<std::string> env_;

	Settings Runner(const std::string& verb, const std::map<std::string, std::string>& options,
	                const std::string& record) {
		std::vector<std::string> argv = {Setting("B_RUNNER"), verb};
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
	fs::copy_file(Setting("B_KERNEL"), kernel);
	std::ofstream(kernel, std::ios::app) << '\0';
	Settings record = scratch.Run({{"kernel", kernel}});
	ExpectBootedAndSavedAndPassed(scratch, record, protocol::kOtherSnapshotMade);
	EXPECT_EQ(Field(record, protocol::kOtherSnapshot), scratch.RealKey());
	EXPECT_EQ(Field(record, protocol::kOtherMadeOf), "kernel");
	// The save pruned the row's snapshot of the other kernel.
	EXPECT_FALSE(fs::exists(scratch.Snapshot()));
}

void QemuBehindAWrapper(Scratch& scratch) {
	std::string bin = scratch.Path("bin");
	fs::create_directories(bin);
	std::ofstream(bin + "/qemu-system-i386") << "#!/bin/sh\nexec " << QemuOnPath() << " \"$@\"\n";
	fs::permissions(bin + "/qemu-system-i386", fs::perms::owner_all);
	scratch.Environment("PATH=" + bin + ":" + Setting("PATH"));
	Settings record = scratch.Run();
	ExpectBootedAndSavedAndPassed(scratch, record, protocol::kOtherSnapshotMade);
	EXPECT_EQ(Field(record, protocol::kOtherMadeOf), "qemu");
}

void SnapshotTruncated(Scratch& scratch) {
	fs::resize_file(scratch.Snapshot(), fs::file_size(scratch.Snapshot()) / 2);
	Settings record = scratch.Run();
	ExpectBootedAndSavedAndPassed(scratch, record, protocol::kSnapshotFailed);
	EXPECT_EQ(Field(record, protocol::kRestoreEnded).rfind(protocol::kQemuFailed, 0), 0u)
	    << Field(record, protocol::kRestoreEnded);
	EXPECT_NE(Field(record, protocol::kRestoreFailed), "");
	EXPECT_TRUE(fs::exists(scratch.Logs() + "/console.failed-restore"));
}

void AnotherLoadersSnapshot(Scratch& scratch) {
	fs::rename(scratch.SnapshotOf("KEEPS_IOPL"), scratch.Snapshot());
	Settings record = scratch.Run();
	ExpectBootedAndSavedAndPassed(scratch, record, protocol::kSnapshotFailed);
	std::string ours = Lines(ReadText(Setting("B_LOADER_ID"))).at(0);
	std::string theirs = Lines(ReadText(Setting("B_KEEPS_IOPL_LOADER_ID"))).at(0);
	EXPECT_EQ(Field(record, protocol::kRestoreEnded), protocol::kNotStarted);
	// The words for people name both builds.
	EXPECT_EQ(Field(record, protocol::kRestoreFailed), "its loader is the build " + theirs + ", not " + ours);
}

void RestoreHangs(Scratch& scratch) {
	fs::rename(scratch.SnapshotOf("HANGING"), scratch.Snapshot());
	Settings record = scratch.Run();
	ExpectBootedAndSavedAndPassed(scratch, record, protocol::kSnapshotFailed);
	EXPECT_EQ(Field(record, protocol::kRestoreEnded), protocol::kTimeLimit) << Field(record, protocol::kRestoreFailed);
}

void CacheUnwritable(Scratch& scratch) {
	std::string file = scratch.Path("not-a-directory");
	std::ofstream(file) << "a file where the cache would be\n";
	scratch.Environment("XDG_CACHE_HOME=" + file);
	Settings record = scratch.Run();
	EXPECT_EQ(Field(record, protocol::kMachine), protocol::kBootedAnew);
	EXPECT_EQ(Field(record, protocol::kBootedBecause), protocol::kCacheUnwritable);
	EXPECT_EQ(Field(record, protocol::kCache), file + "/b/snapshots");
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
	std::string verdict = Restoring(QemuOnPath()).Path();
	verdict = scratch.Cache() + verdict.substr(CacheRoot().size());
	// Each run saves the row anew, under the same key.
	for (int save = 1; save <= 2; save++) {
		fs::resize_file(scratch.Snapshot(), fs::file_size(scratch.Snapshot()) / 2);
		Settings record = scratch.Run();
		EXPECT_EQ(Field(record, protocol::kBootedBecause), protocol::kSnapshotFailed) << "the save " << save;
		EXPECT_EQ(Value(ReadRecord(verdict), "restoring"), save == 1 ? "failing" : "off") << ReadText(verdict);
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

void LoaderKeepsIopl(Scratch& scratch) {
	Settings record = scratch.Run(
	    {{"loader", Setting("B_KEEPS_IOPL_LOADER")}, {"loader-id", Setting("B_KEEPS_IOPL_LOADER_ID")}});
	EXPECT_EQ(Field(record, protocol::kBootedBecause), protocol::kOtherSnapshotMade);
	EXPECT_EQ(Field(record, protocol::kOtherMadeOf), "loader");
	auto [verdict, said] = scratch.Summary();
	EXPECT_EQ(verdict, "FAIL:") << said;
	EXPECT_NE(said.find("FAILED Guest.Pid1LeftNoIoPrivilege ("), std::string::npos) << said;
	EXPECT_EQ(said.find("FAILED Guest.Pid1LeftNoIoPrivilege ("), said.find("FAILED ")) << said;
}

void GuestPanicsMidRun(Scratch& scratch) {
	Settings record = scratch.Run({{"files", Setting("B_PANICKING_FILES")}});
	EXPECT_EQ(Field(record, protocol::kMachine), protocol::kRestored);
	EXPECT_EQ(Field(record, "ended"), protocol::kPanicked);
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
	EXPECT_EQ(stream.back().rfind(std::string(protocol::kBailOutPrefix) + scratch.RunName() + " panicked ", 0), 0u)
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
	ASSERT_NE(scratch.RealKey(), "") << "the row has no snapshot: " << Setting("B_SNAPSHOT_RECORD") << ":\n"
	                                 << ReadText(Setting("B_SNAPSHOT_RECORD"));
	GetParam().plant_and_check(scratch);
}

INSTANTIATE_TEST_SUITE_P(Snapshots, SnapshotBreakTest,
    testing::Values(Break{"KernelChanged", KernelChanged}, Break{"QemuBehindAWrapper", QemuBehindAWrapper},
                    Break{"SnapshotTruncated", SnapshotTruncated},
                    Break{"AnotherLoadersSnapshot", AnotherLoadersSnapshot}, Break{"RestoreHangs", RestoreHangs},
                    Break{"CacheUnwritable", CacheUnwritable}, Break{"BootFresh", BootFresh},
                    Break{"TwoSavesFailToRestore", TwoSavesFailToRestore},
                    Break{"LoaderKeepsIopl", LoaderKeepsIopl}, Break{"GuestPanicsMidRun", GuestPanicsMidRun}),
    [](const testing::TestParamInfo<Break>& info) { return info.param.name; });

}  // namespace
