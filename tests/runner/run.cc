// run-guest run: a run in its row's machine, restored from the row's save
// or booted, as the row's lock decides.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tap/ending.h"
#include "guest/protocol.h"
#include "verbs.h"

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

namespace {

// The stream at RESULT, ended as END says, when the guest did not.
void EndStream(const std::string& result, const std::string& run, const MachineEnd& end, double took) {
	if (end.stream.Ended())
		return;
	bool cut = !end.stream.Held().empty();
	std::ofstream stream(result, std::ios::app);
	stream << end.stream.Held() << (cut ? "\n" : "") << Ending(run, end.how, took, cut, end.why);
}

// How a guest run's machine came out: its end, and how it came to be.
struct RunEnd {
	MachineEnd end;
	Settings account;
};

// What the failed restore showed, which the boot's logs replace.
void KeepFailedRestoresLogs(const std::string& logs) {
	std::error_code missing;
	for (const char* log : {"console", "qemu"})
		fs::copy_file(logs + "/" + log, logs + "/" + log + ".failed-restore", fs::copy_options::overwrite_existing,
		              missing);
}

// The run's machine under ACCEL, restored from the row's save or booted,
// as the row's lock decides (RowLock, in cache.h); nothing when KVM
// could not run it.
std::optional<RunEnd> RunUnder(const std::string& accel, const Guest& guest, const Options& options,
                               const std::string& row, Restoring& restoring, std::string fresh,
                               Settings fresh_detail, std::string& refused) {
	std::string logs = options["logs"];
	Snapshots snapshots(row, guest.MadeOf(accel));
	if (fresh.empty() && !snapshots.Open()) {
		fresh = protocol::kCacheUnwritable;
		fresh_detail = {{protocol::kCache, CacheRoot() + "/snapshots"}};
	}
	bool can_save = fresh.empty();
	MachinePlan plan = guest.Plan(accel, logs);
	plan.files = options["files"];
	plan.result = options["result"];
	std::optional<RowLock> lock;
	std::optional<Save> failed;
	std::optional<MachineEnd> failed_restore;
	while (can_save) {
		lock.emplace(snapshots);
		std::optional<Save> save = snapshots.Current();
		if (save && failed && *save == *failed) {
			snapshots.Delete();
			restoring.Failed(failed->id, failed_restore->why);
			save.reset();
		}
		if (!save)
			break;
		lock.reset();
		Settings account = {{protocol::kMachine, protocol::kRestored},
		                    {protocol::kSnapshot, snapshots.Key()},
		                    {protocol::kSavedAt, std::to_string(static_cast<long long>(save->saved_at))}};
		// Another run's save, made after this run's restore failed.
		if (failed_restore)
			account.insert(account.end(), {{protocol::kRestoreFailed, failed_restore->why},
			                               {protocol::kRestoreEnded, failed_restore->how}});
		plan.incoming = snapshots.Path();
		WriteRunFile(plan.run_file, account);
		MachineEnd end = RunMachine(plan, guest.Limits(accel));
		if (end.took && !end.internal_error) {
			restoring.Succeeded();
			return RunEnd{end, account};
		}
		if (accel == "kvm" && end.internal_error && !JudgeKvm(guest, end, refused))
			return std::nullopt;
		KeepFailedRestoresLogs(logs);
		failed = save;
		failed_restore = end;
		plan.incoming.clear();
	}
	Settings account =
	    BootedAccount(fresh, fresh_detail, failed_restore ? &*failed_restore : nullptr, snapshots, can_save);
	WriteRunFile(plan.run_file, account);
	std::string saved, failure;
	if (can_save)
		SaveInto(plan, snapshots, lock, true, saved, failure);
	MachineEnd end = RunMachine(plan, guest.Limits(accel));
	lock.reset();
	if (accel == "kvm" && !JudgeKvm(guest, end, refused))
		return std::nullopt;
	Add(account, protocol::kSaved, saved);
	if (can_save && saved.empty())
		Add(account, protocol::kSaveFailed, end.save_failure ? failure : "the machine ended before its loader waited");
	return RunEnd{end, account};
}

int RunOne(const Options& options, Clock::time_point started) {
	std::string run = options["run"], logs = options["logs"], result = options["result"];
	std::string row = options.Or("row", run.substr(0, run.find('/')));
	fs::create_directories(logs);
	fs::create_directories(fs::path(result).parent_path());
	unlink(result.c_str());
	Settings record = {{"run", run}};
	auto took = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
	std::string kernel = options["kernel"];
	if (!fs::exists(kernel)) {
		std::string why = "no kernel at " + kernel;
		// What the fetch that should have left it there said last.
		std::ifstream fetched(kernel + ".log");
		for (std::string line; std::getline(fetched, line);)
			if (!line.empty())
				why = "no kernel at " + kernel + ": " + line;
		why += "; give it one: make check " + row + ".KERNEL=/path/to/kernel";
		std::ofstream(result) << Ending(run, ending::kNoKernel, 0, false, why);
		record.insert(record.end(), {{protocol::kMachine, "none"}, {"ended", ending::kNoKernel}, {"why", why}});
		WriteRecord(logs + "/boot", record);
		return 0;
	}
	Guest guest(options);
	Restoring restoring(guest.QemuId(), row);
	Settings fresh_detail;
	std::string fresh = NoSnapshots(options, restoring, fresh_detail);
	std::string accel = guest.KvmUsable() ? "kvm" : "tcg", refused;
	std::optional<RunEnd> ran = RunUnder(accel, guest, options, row, restoring, fresh, fresh_detail, refused);
	if (!ran) {
		accel = "tcg";
		ran = RunUnder(accel, guest, options, row, restoring, fresh, fresh_detail, refused);
	}
	EndStream(result, run, ran->end, took());
	record.insert(record.end(), ran->account.begin(), ran->account.end());
	Add(record, "accel", accel);
	Add(record, "kvm_refused", refused);
	Add(record, "kvm_verdict", guest.KvmKeptOffBy());
	Add(record, "restoring", restoring.State());
	Add(record, "restoring_verdict", restoring.Path());
	Add(record, "qemu", guest.Program());
	Add(record, "qemu_facts", guest.FactsWere());
	Add(record, "sums_remembered", std::to_string(Sums().remembered));
	Add(record, "sums_hashed", std::to_string(Sums().hashed));
	AddCost(record, ran->end);
	Add(record, "run_seconds", Fixed(took()));
	Add(record, "ended", ran->end.how);
	Add(record, "why", ran->end.why);
	Add(record, "stream", ran->end.stream.Ended() ? "its own ending" : "the runner's ending");
	WriteRecord(logs + "/boot", record);
	return 0;
}


}  // namespace

// A run that the runner itself could not make ends with why.
int Run(const Options& options) {
	auto started = Clock::now();
	try {
		return RunOne(options, started);
	} catch (const std::invalid_argument&) {
		throw;
	} catch (const std::exception& error) {
		std::string result = options["result"];
		std::ifstream stream(result);
		std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
		StreamTail tail;
		tail.Take(bytes);
		if (!tail.Ended()) {
			bool cut = !tail.Held().empty();
			std::ofstream(result, std::ios::app)
			    << (cut ? "\n" : "")
			    << Ending(options["run"], ending::kNotStarted,
			              std::chrono::duration<double>(Clock::now() - started).count(), cut,
			              std::string("run-guest: ") + error.what());
		}
		throw;
	}
}

