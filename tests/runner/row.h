// A guest row, as each of the runner's verbs sees it: its kernel, CPU,
// loader and qemu, what a machine of theirs is made of, and the parts of
// a machine's record that the verbs share.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "cache.h"
#include "machine.h"
#include "lib/settings.h"

// The options that make check gives a verb, --NAME=VALUE each.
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

// VALUE, to hundredths.
std::string Fixed(double value);
// The seconds from FROM to TO, to hundredths, or nothing when either is
// unknown.
std::string Seconds(Moment from, Moment to);
// NAME=VALUE, unless VALUE is empty.
void Add(Settings& record, const std::string& name, const std::string& value);
// The run file at PATH, which the loader takes: the seed line, then
// ACCOUNT, NAME=VALUE a line.
void WriteRunFile(const std::string& path, const Settings& account);

// A row's guest: its kernel and CPU, the loader, and the qemu on PATH,
// with all that a machine of theirs is made of.
class Guest {
public:
	explicit Guest(const Options& options);

	std::string MadeOf(const std::string& accel) const;
	// What the qemu is, for the verdicts that are of it; the program that
	// runs; and whether its facts were remembered or learned.
	const std::string& QemuId() const { return qemu_id_; }
	const std::string& Program() const { return program_; }
	const std::string& FactsWere() const { return facts_were_; }
	const std::string& Cpu() const { return cpu_; }
	std::string KernelSum() const { return FileSum(kernel_); }

	MachinePlan Plan(const std::string& accel, const std::string& logs) const;

	// A guest that hangs must not hang make check: the run has its limit
	// in the guest, and one such share more here.
	Deadlines Limits(const std::string& accel) const;

	bool KvmUsable() const;
	// The remembered verdict that keeps KVM from being tried here, where
	// /dev/kvm is, or nothing.
	std::string KvmKeptOffBy() const;
	// Whether a boot under KVM has shown, either way, what KVM does with it.
	bool KvmKnown() const { return KvmVerdict(qemu_id_, cpu_, KernelSum()).Known(); }

private:
	std::string kernel_, cpu_, loader_, loader_id_;
	int run_limit_;
	std::string qemu_, program_, qemu_id_, machine_type_, made_of_, facts_were_;

	// What the qemu on PATH is (row.cc).
	QemuFacts Facts();
};

// What KVM did with a boot: whether it boots this kernel, said once a
// boot has shown it either way; a remembered yes that proves false is
// learned anew.  False when it failed.
bool JudgeKvm(const Guest& guest, const MachineEnd& end, std::string& refused);

// What the machine's time went on, into RECORD.
void AddCost(Settings& record, const MachineEnd& end);

// Why the machine was booted, and what goes with the reason.
Settings BootedAccount(const std::string& fresh, const Settings& fresh_detail, const MachineEnd* failed_restore,
                       const Snapshots& snapshots, bool can_save);

// A machine that saves itself into the row's snapshot as its loader
// waits: the word for the loader is whether it was saved, and GO_ON says
// whether the machine then takes the run.  The row's LOCK goes once the
// save has ended.
void SaveInto(MachinePlan& plan, Snapshots& snapshots, std::optional<RowLock>& lock, bool go_on, std::string& saved,
              std::string& failure);

// The reason a run cannot keep a snapshot, with what goes with it, or
// nothing.
std::string NoSnapshots(const Options& options, Restoring& restoring, Settings& detail);
