// run-guest snapshot: a row's snapshot, its kernel booted to its loader's
// wait and saved, unless the row has one already.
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

namespace {

// A machine that may make the row's snapshot under one accelerator.
struct Attempt {
	std::string accel;
	std::unique_ptr<Snapshots> snapshots;
	std::optional<RowLock> lock;
	MachinePlan plan;
	Deadlines limits;
	std::string saved, failure;
	std::unique_ptr<Machine> machine;
	MachineEnd end;
};

// The attempts at a row's snapshot, each ended; none when the cache
// cannot be written.
struct Booted {
	bool cache_unwritable = false;
	std::vector<std::unique_ptr<Attempt>> attempts;
};

// Boots the row's kernel under each accelerator of ACCELS, side by side,
// saving it as its loader waits unless the row has that snapshot; where
// KVM and TCG are both tried, the TCG machine saves only once KVM has
// failed, and stops once KVM's loader waits, so that trying KVM costs no
// time where it fails.
Booted Boot(const Guest& guest, const std::string& row, const std::string& logs,
            const std::vector<std::string>& accels) {
	Booted booted;
	std::vector<std::unique_ptr<Attempt>>& attempts = booted.attempts;
	Loop loop;
	for (const std::string& accel : accels) {
		auto attempt = std::make_unique<Attempt>();
		attempt->accel = accel;
		attempt->snapshots = std::make_unique<Snapshots>(row, guest.MadeOf(accel));
		if (!attempt->snapshots->Open())
			return {true, {}};
		attempt->lock.emplace(*attempt->snapshots);
		attempts.push_back(std::move(attempt));
	}
	// The first accelerator's snapshot, there already, is the row's; a
	// later one's stays, in case the first fails.
	for (const auto& attempt : attempts) {
		if (attempts.front()->snapshots->Current())
			break;
		if (attempt->snapshots->Current())
			continue;
		std::string own = accels.size() > 1 && attempt->accel == "kvm" ? logs + "/kvm" : logs;
		fs::create_directories(own);
		attempt->plan = guest.Plan(attempt->accel, own);
		attempt->limits = guest.Limits(attempt->accel);
		WriteRunFile(attempt->plan.run_file, {});
		SaveInto(attempt->plan, *attempt->snapshots, attempt->lock, false, attempt->saved, attempt->failure);
		attempt->machine = std::make_unique<Machine>(attempt->plan, attempt->limits, loop);
	}
	Machine* kvm = attempts.front()->accel == "kvm" ? attempts.front()->machine.get() : nullptr;
	Machine* tcg = attempts.back()->accel == "tcg" ? attempts.back()->machine.get() : nullptr;
	bool kvm_waited = false;
	if (kvm != nullptr && tcg != nullptr) {
		tcg->HoldTheSave();
		kvm->waited = [&] {
			kvm_waited = true;
			tcg->Stop(ending::kNotStarted, "KVM boots the kernel");
		};
		kvm->ended = [&] {
			if (!kvm_waited)
				tcg->ReleaseTheSave();
		};
	}
	for (const auto& attempt : attempts)
		if (attempt->machine)
			attempt->machine->Start();
	loop.Run();
	for (const auto& attempt : attempts) {
		if (attempt->machine)
			attempt->end = attempt->machine->End();
		attempt->lock.reset();
	}
	return booted;
}

}  // namespace

int Snapshot(const Options& options) {
	std::string row = options["row"], logs = options["logs"];
	fs::create_directories(logs);
	Settings record = {{"row", row}};
	auto made = [&](const std::string& how, const std::string& why) {
		Add(record, "made", how);
		Add(record, "why", why);
		WriteRecord(logs + "/boot", record);
		return 0;
	};
	if (options.Or("boot-fresh", "") == "yes")
		return made("none", protocol::kBootFresh);
	if (!fs::exists(options["kernel"]))
		return made("none", ending::kNoKernel);
	Guest guest(options);
	Restoring restoring(guest.QemuId(), row);
	Settings detail;
	if (std::string fresh = NoSnapshots(options, restoring, detail); !fresh.empty())
		return made("none", fresh);
	// KVM where it may run, and TCG too unless KVM is known to boot it.
	std::vector<std::string> accels;
	if (guest.KvmUsable())
		accels.push_back("kvm");
	if (accels.empty() || !guest.KvmKnown())
		accels.push_back("tcg");
	std::string refused;
	Booted booted = Boot(guest, row, logs, accels);
	if (booted.cache_unwritable)
		return made("none", protocol::kCacheUnwritable);
	const Attempt* chosen = booted.attempts.front().get();
	if (chosen->accel == "kvm" && chosen->machine && !JudgeKvm(guest, chosen->end, refused)) {
		// A remembered yes that proved false: TCG, anew.
		if (booted.attempts.size() == 1)
			booted = Boot(guest, row, logs, {"tcg"});
		if (booted.cache_unwritable)
			return made("none", protocol::kCacheUnwritable);
		chosen = booted.attempts.back().get();
	}
	record.insert(record.end(), {{protocol::kSnapshot, chosen->snapshots->Key()}, {"accel", chosen->accel}});
	Add(record, "kvm_refused", refused);
	if (!chosen->machine)
		return made("found", "");
	AddCost(record, chosen->end);
	if (!chosen->saved.empty())
		return made("saved", "");
	return made("none", chosen->end.save_failure ? chosen->failure : chosen->end.how + ": " + chosen->end.why);
}

