// The guest runner, which make check starts for each guest run.
//
//   run-guest snapshot --row=ROW ...     makes ROW's snapshot: boots its
//       kernel to the loader's wait, saves the machine and stops it,
//       unless the row has one already
//   run-guest run --run=ROW/BUILD ...    runs the run: restores the row's
//       snapshot, or boots, saving the machine as it waits where it can
//   run-guest files --out=FILE ...       makes a run's archive
//
// A run's stream lands at --result, as it comes; when the guest did not
// finish it, the runner appends the ending that says how the run ended
// (tests/summarize).  Each machine leaves its console, qemu's messages and
// the QMP in --logs, with its record, boot: how it came to be and what its
// time went on, NAME=VALUE lines.  It succeeds whatever the run found: the
// summary judges it.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "archive.h"
#include "cache.h"
#include "ending.h"
#include "guest/protocol.h"
#include "machine.h"
#include "settings.h"
#include "sha256.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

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

struct Options {
	std::map<std::string, std::string> given;

	std::string operator[](const std::string& name) const {
		auto value = given.find(name);
		if (value == given.end())
			throw std::invalid_argument("--" + name + " is not given");
		return value->second;
	}
	std::string Or(const std::string& name, const std::string& otherwise) const {
		return given.count(name) ? given.at(name) : otherwise;
	}
};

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

// The file that runs a command without a slash, looked up in PATH.
std::string OnPath(const std::string& command) {
	const char* path = getenv("PATH");
	std::string directories = path != nullptr ? path : "/usr/bin:/bin";
	for (size_t at = 0; at <= directories.size();) {
		size_t end = directories.find(':', at);
		std::string directory = directories.substr(at, end == std::string::npos ? std::string::npos : end - at);
		std::string file = (directory.empty() ? "." : directory) + "/" + command;
		if (access(file.c_str(), X_OK) == 0)
			return file;
		at = end == std::string::npos ? directories.size() + 1 : end + 1;
	}
	return "";
}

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

void WriteRunFile(const std::string& path, const Settings& account) {
	std::ofstream file(path, std::ios::trunc);
	file << SeedLine();
	for (const auto& [name, value] : account)
		file << name << "=" << OneLine(value) << "\n";
	if (!file.flush())
		throw std::runtime_error(path + ": cannot be written");
}

// A row's guest: its kernel and CPU, the loader, and the qemu on PATH,
// with all that a machine of theirs is made of.
class Guest {
public:
	explicit Guest(const Options& options)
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

	std::string MadeOf(const std::string& accel) const {
		return made_of_ + "settings -accel " + accel + " -cpu " + cpu_ + " -m " + std::to_string(kMemoryMib) +
		       " -append " + kAppend + "\n";
	}
	// What the qemu is, for the verdicts that are of it; the program that
	// runs; and whether its facts were remembered or learned.
	const std::string& QemuId() const { return qemu_id_; }
	const std::string& Program() const { return program_; }
	const std::string& FactsWere() const { return facts_were_; }
	const std::string& Cpu() const { return cpu_; }
	std::string KernelSum() const { return FileSum(kernel_); }

	MachinePlan Plan(const std::string& accel, const std::string& logs) const {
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
	Deadlines Limits(const std::string& accel) const {
		std::chrono::seconds run(run_limit_);
		return {accel == "kvm" ? kKvmBootLimit : run, kRestoreLimit, kSaveLimit, 2 * run};
	}

	bool KvmUsable() const {
		return access("/dev/kvm", R_OK | W_OK) == 0 && !KvmVerdict(qemu_id_, cpu_, KernelSum()).Refused();
	}
	// Whether a boot under KVM has shown, either way, what KVM does with it.
	bool KvmKnown() const { return KvmVerdict(qemu_id_, cpu_, KernelSum()).Known(); }

private:
	std::string kernel_, cpu_, loader_, loader_id_;
	int run_limit_;
	std::string qemu_, program_, qemu_id_, machine_type_, made_of_, facts_were_;

	// What the qemu on PATH is, remembered by what stat says of that file,
	// a wrapper or the program itself, so that a warm run starts no qemu
	// to learn what it knew; used only while the program that it runs has
	// the bytes it had, so that a program changed behind an unchanged
	// wrapper is learned anew.
	QemuFacts Facts() {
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
};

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
			tcg->Stop(protocol::kNotStarted, "KVM boots the kernel");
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
		return made("none", protocol::kNoKernel);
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
		std::ofstream(result) << Ending(run, protocol::kNoKernel, 0, false, why);
		record.insert(record.end(), {{protocol::kMachine, "none"}, {"ended", protocol::kNoKernel}, {"why", why}});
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

// A run that the runner itself could not make ends with why.
int RunOneEnded(const Options& options) {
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
			    << Ending(options["run"], protocol::kNotStarted,
			              std::chrono::duration<double>(Clock::now() - started).count(), cut,
			              std::string("run-guest: ") + error.what());
		}
		throw;
	}
}

// The run's archive, laid out as the guest expects it, with the run's
// settings and where the archive puts what they name.
int Files(const Options& options) {
	std::string settings_path = options["settings"], locale = options["locale"];
	Settings settings = ReadSettings(settings_path);
	for (const char* placed : {"B", "B_WITNESS", "B_GROUPING_LOCALE"})
		if (!Value(settings, placed).empty())
			throw std::invalid_argument(settings_path + " names " + placed + ", which the archive places");
	std::string build = Value(settings, "B_BUILD");
	std::string locale_name = fs::path(locale).filename();
	std::string builds = std::string(protocol::kBuilds) + "/" + build;
	std::string program = builds + "/" + protocol::kProgram;
	auto relative = [](const std::string& absolute) { return absolute.substr(1); };
	Archive archive;
	archive.Copy(relative(protocol::kHarness), options["harness"]);
	archive.Copy(relative(protocol::kWitness), options["witness"]);
	archive.Directory(relative(protocol::kLocales));
	archive.Copy(relative(protocol::kLocales) + "/" + locale_name, locale);
	archive.Directory(relative(protocol::kBuilds));
	archive.Directory(relative(builds));
	archive.Copy(relative(program), options["program"]);
	archive.File(relative(protocol::kSettings),
	             ReadWhole(settings_path) + "B=" + program + "\nB_WITNESS=" + protocol::kWitness +
	                 "\nB_GROUPING_LOCALE=" + protocol::kLocales + "/" + locale_name + "\n",
	             0644);
	std::string out = options["out"], partial = out + ".partial";
	std::ofstream(partial, std::ios::binary | std::ios::trunc) << archive.Bytes();
	fs::rename(partial, out);
	return 0;
}

int Usage() {
	fprintf(stderr,
	        "usage: run-guest snapshot --row=ROW --kernel=FILE --cpu=CPU --loader=ARCHIVE --loader-id=FILE\n"
	        "           --run-limit=SECONDS --logs=DIR [--boot-fresh=yes]\n"
	        "       run-guest run --run=ROW/BUILD --kernel=FILE --cpu=CPU --loader=ARCHIVE --loader-id=FILE\n"
	        "           --files=ARCHIVE --run-limit=SECONDS --result=FILE --logs=DIR [--boot-fresh=yes]\n"
	        "           [--row=ROW, when the run's name does not begin with it]\n"
	        "       run-guest files --out=FILE --harness=FILE --witness=FILE --locale=DIR --program=FILE\n"
	        "           --settings=FILE\n");
	return 2;
}

}  // namespace

int main(int argc, char** argv) {
	// A qemu that has gone must show up as its end, not end the runner.
	signal(SIGPIPE, SIG_IGN);
	if (argc < 2)
		return Usage();
	Options options;
	for (int i = 2; i < argc; i++) {
		std::string option = argv[i];
		size_t equals = option.find('=');
		if (option.rfind("--", 0) != 0 || equals == std::string::npos)
			return Usage();
		options.given[option.substr(2, equals - 2)] = option.substr(equals + 1);
	}
	std::string verb = argv[1];
	try {
		if (verb == "snapshot")
			return Snapshot(options);
		if (verb == "run")
			return RunOneEnded(options);
		if (verb == "files")
			return Files(options);
	} catch (const std::invalid_argument& error) {
		fprintf(stderr, "run-guest: %s\n", error.what());
		return Usage();
	} catch (const std::exception& error) {
		fprintf(stderr, "run-guest: %s\n", error.what());
		return 1;
	}
	return Usage();
}
