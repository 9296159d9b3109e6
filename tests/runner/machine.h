// One guest machine, one qemu-system-i386 from its start to its end: it
// boots the loader's archive, or restores a snapshot of it waiting, hands
// it the run through fw_cfg, may save it as its loader waits, keeps the
// run's stream as it comes, and says how the machine ended.  Every
// descriptor it gives qemu is a socket or a pipe of its own: no path but
// the kernel's and the archives' reaches qemu's options.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/forwards.h>

#include "tap/ending.h"
#include "lib/loop.h"

// Each deadline is named for what it bounds.
struct Deadlines {
	// From qemu's start to its loader's word that it waits.
	std::chrono::seconds boot;
	// From qemu's start to a restored loader's word that it took the run.
	std::chrono::seconds restore;
	// From the loader's wait to the snapshot whole.
	std::chrono::seconds save;
	// From the loader taking the run to the machine's end.
	std::chrono::seconds run;
};

struct MachinePlan {
	std::string qemu, machine_type, accel, cpu, kernel, loader, append;
	unsigned memory_mib;
	std::string run_file;  // fw_cfg's opt/b/run
	std::string files;     // fw_cfg's opt/b/files, or empty
	std::string incoming;  // a snapshot to restore, or empty: a boot
	// Saves the machine as its loader waits, into this file, or empty.
	std::string save_as;
	// Once the save ends, with why it failed or "": the word for the loader,
	// which then takes the run; none stops the machine instead.
	std::function<std::optional<std::string>(const std::string& failure)> saved;
	std::string logs;       // where its console, qemu's messages and the QMP go
	std::string result;     // where its stream goes, or empty
	std::string loader_id;  // the build that a restored loader must name
};

using Moment = std::optional<std::chrono::steady_clock::time_point>;

struct MachineEnd {
	// How it ended, as an ending's HOW and WHY (tests/tap/summarize).
	std::string how, why;
	// Its loader waited (a boot) or took the run, naming the expected
	// build (a restore), and said its boot's uptime as it waited.
	bool waited = false, took = false;
	std::string boot_uptime;
	// The accelerator failed it: KVM's internal error.
	bool internal_error = false;
	// The save, "" when it was whole, else why not; unset when none began.
	std::optional<std::string> save_failure;
	StreamTail stream;
	Moment started, waited_at, save_began_at, saved_at, taken_at, harness_at, ended_at;
};

class Qmp;

// One machine on a loop that it may share with another: Start, run the
// loop, then End.
class Machine {
public:
	Machine(const MachinePlan& plan, const Deadlines& deadlines, Loop& loop);
	~Machine();
	Machine(const Machine&) = delete;
	Machine& operator=(const Machine&) = delete;

	void Start();
	// How it ended, once the loop has run out.
	MachineEnd End();
	// Its save waits for ReleaseTheSave once its loader waits.
	void HoldTheSave() { held_ = true; }
	void ReleaseTheSave();
	// The runner ends the machine, for HOW and WHY.
	void Stop(const std::string& how, const std::string& why);
	// Called as its loader waits, and as qemu ends.
	std::function<void()> waited, ended;

private:
	const MachinePlan& plan_;
	const Deadlines& deadlines_;
	Loop& loop_;
	MachineEnd end_;
	std::ofstream console_log_, qmp_log_;
	std::unique_ptr<Qmp> qmp_;
	pid_t pid_ = -1;
	Descriptor pidfd_;
	bool stopped_ = false, held_ = false, save_waits_ = false;
	std::string panic_, shutdown_;
	int status_ = -1;
	Descriptor monitor_, console_, stream_, result_;
	// The save's state: the snapshot's file, the pipe that fills it, and
	// whether qemu and the pipe have each finished.
	Descriptor snapshot_, snapshot_pipe_;
	bool migrated_ = false, piped_ = false;
	// A restore's: the snapshot, and the pipe that qemu reads it from.
	Descriptor incoming_, incoming_pipe_;
	loff_t incoming_at_ = 0;

	std::vector<std::string> Command() const;
	// A deadline's name on the loop, the machine's own.
	std::string Named(const char* deadline) const;
	void OnConsole(const std::string& line);
	void OnEvent(const Json::Value& event);
	void BeginSave();
	void EndSave(const std::string& failure);
	void PumpIncoming();
	void Judge();
};

// One machine on a loop of its own, from its start to its end.
MachineEnd RunMachine(const MachinePlan& plan, const Deadlines& deadlines);

// What a qemu is: the program that runs, which a wrapper script in front
// of it execs, as the kernel names it; its version and package, as QMP
// says them, the machine type that its "pc" stands for, which changes
// with its version, and the directories where it looks for firmware.
struct QemuFacts {
	std::string program, version, machine;
	std::vector<std::string> firmware_directories;
};

// What the qemu at PATH is; throws std::runtime_error when it does not
// answer.
QemuFacts DescribeQemu(const std::string& qemu);

// A QemuOpts value, whose commas qemu would read as the next option's.
std::string OptionValue(const std::string& value);
