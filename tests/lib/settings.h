// A run's settings: the file that the Makefile writes for each run
// (tests/suite.mk), on the host and in the guest alike, a NAME=VALUE line
// each, the value running to the end of its line.  The runner's records
// have the same form.
#pragma once

#include <string>
#include <utility>
#include <vector>

using Settings = std::vector<std::pair<std::string, std::string>>;

// Throws std::runtime_error, naming the file, when it cannot be read or a
// line is not NAME=VALUE.
Settings ReadSettings(const std::string& path);

// NAME's value, empty when the settings have none.
std::string Value(const Settings& settings, const std::string& name);

// What a run of the harness or of a table of the suite's own is told:
// each setting's name, and what it means.  An empty value is one that the
// run was not given.
struct RunSettings {
	// Of the build under test:
	std::string program;          // B: the program
	std::string build;            // B_BUILD: its name, for the stream's description of the run
	std::string shipped;          // B_SHIPPED: yes for the binary that ships, no for the others
	std::string stripped;         // B_STRIPPED: yes when linked without a symbol table, no when not
	std::string machine;          // B_MACHINE: i386 or x86_64, the ELF class and machine of the file
	std::string libc;             // B_LIBC: musl or glibc
	std::string emulator;         // B_EMULATOR: put in front of the program, words split at spaces;
	                              // it runs with no environment and hands the program the launch's
	                              // with -E
	std::string grouping_locale;  // B_GROUPING_LOCALE: a compiled locale that groups digits
	std::string witness;          // B_WITNESS: a program that reports the descriptors and
	                              // environment it was given, started as the program under test
	                              // is: the harness's own build on this machine's kernel, the
	                              // shipped build's flags behind an emulator or in a guest
	std::string scratch;          // B_SCRATCH: a directory for the files that cases make, and may run
	// Of the run:
	std::string run;              // B_RUN: its name, ROW/BUILD, which its stream's ending gives
	std::string cases;            // B_CASES: the cases that run, a GoogleTest filter
	std::string about;            // B_ABOUT: what a table's run is, for its stream's description
	// Of the guest where it runs:
	std::string virtual_machine;  // B_VIRTUAL_MACHINE: what boots the guest's kernel, for the
	                              // description
	std::string kernel_release;   // B_KERNEL_RELEASE: the kernel release that the row must boot, a glob
	std::string known_nx_fault;   // B_KNOWN_NX_FAULT: where the row declares that its kernel runs
	                              // code from a user page not mapped executable, why; the case
	                              // reports it as a TODO while it sees it so
	std::string time_limit;       // B_TIME_LIMIT: the seconds that the guest's PID 1 gives the run
	// Of the suite's own checks, tree/self:
	std::string scripts;              // B_SCRIPTS: the tree's tests/
	std::string broken_streams;       // B_BROKEN_STREAMS: how many broken streams it judges
	std::string broken_streams_seed;  // B_BROKEN_STREAMS_SEED: the seed that makes them
	// Of the snapshots' faults, each run through the runner on one guest
	// run of a row, from the table's own snapshot of that row:
	std::string runner;                // B_RUNNER: the runner
	std::string run_of_row;            // B_RUN_OF_ROW: the guest run, ROW/BUILD
	std::string kernel;                // B_KERNEL: the row's kernel
	std::string cpu;                   // B_CPU: its CPU, as qemu names it
	std::string loader;                // B_LOADER: the loader's archive
	std::string loader_id;             // B_LOADER_ID: the file that holds its build ID
	std::string files;                 // B_FILES: the run's archive
	std::string run_limit;             // B_RUN_LIMIT: the seconds that the runner gives the run
	std::string snapshot_record;       // B_SNAPSHOT_RECORD: the record of the table's own snapshot
	std::string seed_cache;            // B_SEED_CACHE: the cache that holds that snapshot
	std::string keeps_iopl_loader;     // B_KEEPS_IOPL_LOADER: a loader that leaves PID 1 its I/O
	                                   // privilege, and its build ID's file, B_KEEPS_IOPL_LOADER_ID
	std::string keeps_iopl_loader_id;
	std::string hanging_loader;        // B_HANGING_LOADER: a loader that hangs once restored, and its
	                                   // build ID's file, B_HANGING_LOADER_ID
	std::string hanging_loader_id;
	std::string panicking_files;       // B_PANICKING_FILES: a run's archive whose PID 1 panics the guest
};

// A field's setting name, "B_BUILD" for &RunSettings::build.
const char* NameOf(std::string RunSettings::*field);

// The settings at PATH; a later line for a name wins over an earlier.
// Throws std::runtime_error, as ReadSettings does, and for a name that is
// none of the above.
RunSettings ReadRunSettings(const std::string& path);

// The settings of the run that this program is, which it reads where it
// starts, for its cases: those at PATH, named as tests/tap/run names a
// run, by B_RUN in the environment, unless they name it themselves, as a
// guest's do.  Throws as ReadRunSettings does.
void TakeRunSettings(const std::string& path);
const RunSettings& TheRun();
