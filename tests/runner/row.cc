#include "row.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "lib/command.h"
#include "tap/ending.h"
#include "guest/protocol.h"
#include "sha256.h"

namespace fs = std::filesystem;

namespace {

// What would change what a restored machine runs, but for the run's own
// files, is in the snapshot's key.
constexpr unsigned kMemoryMib = 256;
// The kernel's crypto self-tests and its ISA PnP probe take seconds under
// emulation and tell nothing of b; its check of the IO-APIC's timer
// panics it on a host loaded enough to starve the emulated CPU.
const char kAppend[] = "console=ttyS0 quiet panic=-1 cryptomgr.notests=1 noisapnp no_timer_check";
const char* const kFirmware[] = {"bios-256k.bin", "linuxboot_dma.bin", "kvmvapic.bin"};
// Under KVM a boot takes a second or two.
constexpr std::chrono::seconds kKvmBootLimit{30};
// A restore takes well under a second, a boot seconds, and a save a
// fraction of one: a machine that has not spoken by these never will.
constexpr std::chrono::seconds kRestoreLimit{15};
constexpr std::chrono::seconds kSaveLimit{30};

// The guest's seed, from this machine's generator, and the time.
std::string SeedLine() {
	unsigned char seed[32];
	if (getrandom(seed, sizeof seed, 0) != sizeof seed)
		throw std::system_error(errno, std::generic_category(), "getrandom");
	std::string line;
	for (unsigned char byte : seed) {
		char hex[3];
		snprintf(hex, sizeof hex, "%02x", byte);
		line += hex;
	}
	return line + " " + std::to_string(static_cast<long long>(Now())) + "\n";
}

}  // namespace

std::string Fixed(double value) {
	char text[32];
	snprintf(text, sizeof text, "%.2f", value);
	return text;
}

std::string Seconds(Moment from, Moment to) {
	return from && to ? Fixed(std::chrono::duration<double>(*to - *from).count()) : "";
}

// NAME=VALUE, unless VALUE is empty.
void Add(Settings& record, const std::string& name, const std::string& value) {
	if (!value.empty())
		record.emplace_back(name, value);
}


void WriteRunFile(const std::string& path, const Settings& account) {
	std::ofstream file(path, std::ios::trunc);
	file << SeedLine();
	for (const auto& [name, value] : account)
		file << name << "=" << OneLine(value) << "\n";
	if (!file.flush())
		throw std::runtime_error(path + ": cannot be written");
}


Guest::Guest(const Options& options)
    : kernel_(options["kernel"]), cpu_(options["cpu"]), loader_(options["loader"]),
      run_limit_(std::stoi(options["run-limit"])), qemu_(OnPath("qemu-system-i386")) {
	std::ifstream id(options["loader-id"]);
	std::getline(id, loader_id_);
	if (qemu_.empty())
		throw std::runtime_error("there is no qemu-system-i386 on PATH");
	QemuFacts facts = Facts();
	program_ = facts.program;
	// The program that runs, by its bytes, wherever it is and whatever
	// is in front of it.
	qemu_id_ = "qemu " + FileSum(program_);
	machine_type_ = facts.machine;
	made_of_ = "kernel " + FileSum(kernel_) + "\nloader " + FileSum(loader_) + "\n" + qemu_id_ + "\n";
	for (const char* firmware : kFirmware)
		for (const std::string& directory : facts.firmware_directories)
			if (std::error_code missing; fs::is_regular_file(directory + "/" + firmware, missing)) {
				std::string file = fs::canonical(directory + "/" + firmware).string();
				made_of_ += "firmware " + file + " " + FileSum(file) + "\n";
				break;
			}
	made_of_ += "version " + facts.version + "\nmachine " + facts.machine + "\n";
}

std::string Guest::MadeOf(const std::string& accel) const {
	return made_of_ + "settings -accel " + accel + " -cpu " + cpu_ + " -m " + std::to_string(kMemoryMib) +
	       " -append " + kAppend + "\n";
}

MachinePlan Guest::Plan(const std::string& accel, const std::string& logs) const {
	MachinePlan plan;
	plan.qemu = qemu_;
	plan.machine_type = machine_type_;
	plan.accel = accel;
	plan.cpu = cpu_;
	plan.kernel = kernel_;
	plan.loader = loader_;
	plan.append = kAppend;
	plan.memory_mib = kMemoryMib;
	plan.logs = logs;
	plan.run_file = logs + "/run";
	plan.loader_id = loader_id_;
	return plan;
}

// A guest that hangs must not hang make check: the run has its limit
// in the guest, and one such share more here.
Deadlines Guest::Limits(const std::string& accel) const {
	std::chrono::seconds run(run_limit_);
	return {accel == "kvm" ? kKvmBootLimit : run, kRestoreLimit, kSaveLimit, 2 * run};
}

bool Guest::KvmUsable() const { return access("/dev/kvm", R_OK | W_OK) == 0 && KvmKeptOffBy().empty(); }

std::string Guest::KvmKeptOffBy() const {
	KvmVerdict verdict(qemu_id_, cpu_, KernelSum());
	return access("/dev/kvm", R_OK | W_OK) == 0 && verdict.Refused() ? verdict.Path() : "";
}

// What the qemu on PATH is, remembered by what stat says of that file,
// a wrapper or the program itself, so that a warm run starts no qemu
// to learn what it knew; used only while the program that it runs has
// the bytes it had, so that a program changed behind an unchanged
// wrapper is learned anew.
QemuFacts Guest::Facts() {
	std::string memo = CacheRoot() + "/qemu/" + Sha256Of(OnDisk(qemu_));
	Settings record = ReadRecord(memo);
	QemuFacts facts = {Value(record, "program"), Value(record, "version"), Value(record, "machine"), {}};
	for (const auto& [name, value] : record)
		if (name == "firmware")
			facts.firmware_directories.push_back(value);
	std::error_code gone;
	if (!facts.program.empty() && !facts.version.empty() && !facts.machine.empty() &&
	    fs::is_regular_file(facts.program, gone) && FileSum(facts.program) == Value(record, "program_sum")) {
		facts_were_ = "remembered";
		return facts;
	}
	facts = DescribeQemu(qemu_);
	facts_were_ = "learned";
	record = {{"program", facts.program},
	          {"program_sum", FileSum(facts.program)},
	          {"version", facts.version},
	          {"machine", facts.machine}};
	for (const std::string& directory : facts.firmware_directories)
		record.emplace_back("firmware", directory);
	WriteRecord(memo, record);
	return facts;
}

// What KVM did with a boot: whether it boots this kernel, said once a
// boot has shown it either way; a remembered yes that proves false is
// learned anew.  False when it failed.
bool JudgeKvm(const Guest& guest, const MachineEnd& end, std::string& refused) {
	KvmVerdict verdict(guest.QemuId(), guest.Cpu(), guest.KernelSum());
	if (end.waited && !end.internal_error) {
		if (Value(ReadRecord(verdict.Path()), "kvm") != "yes")
			verdict.Write(true, "its loader waited " + Seconds(end.started, end.waited_at) +
			                        " s after qemu-system-i386 started");
		return true;
	}
	refused = end.how + ": " + end.why;
	verdict.Write(false, refused);
	fprintf(stderr, "run-guest: KVM did not run the guest (%s); emulating instead, as from now on on this host (%s)\n",
	        refused.c_str(), verdict.Path().c_str());
	return false;
}

// What the machine's time went on, into RECORD.
void AddCost(Settings& record, const MachineEnd& end) {
	Add(record, "boot_uptime", end.boot_uptime);
	if (end.waited_at) {
		Add(record, "boot_seconds", Seconds(end.started, end.waited_at));
		Add(record, "save_seconds", Seconds(end.save_began_at, end.saved_at));
	} else {
		Add(record, "restore_seconds", Seconds(end.started, end.taken_at));
	}
	Add(record, "hand_in_seconds", Seconds(end.taken_at, end.harness_at));
	Add(record, "suite_seconds", Seconds(end.harness_at, end.ended_at));
}

// Why the machine was booted, and what goes with the reason.
Settings BootedAccount(const std::string& fresh, const Settings& fresh_detail, const MachineEnd* failed_restore,
                       const Snapshots& snapshots, bool can_save) {
	Settings account = {{protocol::kMachine, protocol::kBootedAnew}};
	if (can_save)
		Add(account, protocol::kSnapshot, snapshots.Key());
	if (!fresh.empty()) {
		Add(account, protocol::kBootedBecause, fresh);
		account.insert(account.end(), fresh_detail.begin(), fresh_detail.end());
	} else if (failed_restore != nullptr) {
		Add(account, protocol::kBootedBecause, protocol::kSnapshotFailed);
		Add(account, protocol::kRestoreFailed, failed_restore->why);
		Add(account, protocol::kRestoreEnded, failed_restore->how);
	} else if (auto other = snapshots.Other()) {
		Add(account, protocol::kBootedBecause, protocol::kOtherSnapshotMade);
		Add(account, protocol::kOtherSnapshot, other->first);
		Add(account, protocol::kOtherMadeOf, other->second);
	} else {
		Add(account, protocol::kBootedBecause, protocol::kNoSnapshot);
	}
	return account;
}

// A machine that saves itself into the row's snapshot as its loader
// waits: the word for the loader is whether it was saved, and GO_ON says
// whether the machine then takes the run.  The row's LOCK goes once the
// save has ended.
void SaveInto(MachinePlan& plan, Snapshots& snapshots, std::optional<RowLock>& lock, bool go_on, std::string& saved,
              std::string& failure) {
	plan.save_as = snapshots.Path() + "." + std::to_string(getpid()) + ".partial";
	plan.saved = [&snapshots, &lock, go_on, &saved, &failure, partial = plan.save_as](
	                 const std::string& failed) -> std::optional<std::string> {
		failure = failed;
		if (failure.empty() && !snapshots.Commit(partial))
			failure = "the snapshot could not be put in place: " + std::string(strerror(errno));
		unlink(partial.c_str());
		lock.reset();
		if (failure.empty())
			saved = snapshots.Key();
		if (!go_on)
			return std::nullopt;
		return failure.empty() ? std::string(protocol::kSaved) + "=" + saved
		                       : std::string(protocol::kSaveFailed) + "=" + OneLine(failure);
	};
}

// The reason a run cannot keep a snapshot, with what goes with it, or
// nothing.
std::string NoSnapshots(const Options& options, Restoring& restoring, Settings& detail) {
	if (options.Or("boot-fresh", "") == "yes")
		return protocol::kBootFresh;
	if (restoring.Off()) {
		detail = {{protocol::kVerdict, restoring.Path()}};
		return protocol::kRestoringOff;
	}
	return "";
}

