// What the runner keeps between runs, in the suite's cache, --cache:
//   snapshots/ROW/KEY           a row's saved machine, KEY the SHA-256 of
//   snapshots/ROW/KEY.made-of   all it was made of, a line "WHAT VALUE" each
//   snapshots/ROW/KEY.lock      the row's runs take turns on it
//   kvm/HASH                    whether KVM boots a kernel, by host kernel,
//                               qemu program's bytes, CPU and kernel
//   restoring/HASH              whether restoring the row's saves fails
//                               here, by host kernel, qemu program's bytes
//                               and row; for a day
//   qemu/HASH                   what the qemu on PATH is, by what stat
//                               says of it, while its program has the
//                               bytes it had
//   sums/HASH                   a file's SHA-256, by what stat says of it
// A verdict is NAME=VALUE lines that say what it is, when it was written
// (seconds since 1970) and why; each memory, what a run took from it, is
// in the run's record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/loop.h"
#include "lib/settings.h"

// The cache, as main is told of it; CacheRoot throws
// std::invalid_argument before UseCache.
void UseCache(const std::string& root);
const std::string& CacheRoot();

// What stat says of the file at PATH that any change to it changes.
std::string OnDisk(const std::string& path);
// The SHA-256 of the file at PATH, remembered by what stat says of it:
// a warm make check takes 1.09 times as long when each run hashes its
// kernel, loader, qemu and firmware anew (tests/README.md).
std::string FileSum(const std::string& path);
// How many sums this process took from the memo, and how many it hashed.
struct SumsTaken {
	int remembered = 0, hashed = 0;
};
const SumsTaken& Sums();

// A file of NAME=VALUE lines, empty when it is missing or unreadable.
Settings ReadRecord(const std::string& path);
// Writes one whole, through a name of its own; false when it cannot.
bool WriteRecord(const std::string& path, const Settings& record);
double Now();

// One save of a row's snapshot: when it was saved, in seconds since 1970,
// and an id that no other save of the same key shares.
struct Save {
	double saved_at;
	std::string id;
	bool operator==(const Save& other) const { return id == other.id; }
};

// A row's snapshots.
class Snapshots {
public:
	Snapshots(std::string row, std::string made_of);
	const std::string& Key() const { return key_; }
	std::string Path() const { return directory_ + "/" + key_; }
	// Makes the row's directory and its lock file; false when it cannot.
	bool Open();
	// The save there now, if any; the row's lock says whether it stays.
	std::optional<Save> Current() const;
	// Puts the save at PARTIAL in place, with what it was made of; prunes
	// the row's snapshots of anything else, any a week old, and any save
	// that a killed run left unfinished.
	bool Commit(const std::string& partial);
	void Delete();
	// The row's snapshot of something else, if any, and what it was
	// made of that this is not, a word each.
	std::optional<std::pair<std::string, std::string>> Other() const;

private:
	friend class RowLock;
	std::string row_, made_of_, key_, directory_;
	Descriptor lock_file_;
};

// The row's lock, held from its making to its release or its end.  The
// rule it keeps: of the runs of a row that find no usable save, the one
// that holds the lock boots and saves, and holds it until its save has
// ended; the others wait on it, then restore that save.  A save that
// fails to restore is taken away once, by the run that saw it fail,
// holding the lock, and only if it is still the save that failed: a run
// that finds another save there restores that one instead.
class RowLock {
public:
	explicit RowLock(const Snapshots& snapshots);
	~RowLock() { Release(); }
	RowLock(const RowLock&) = delete;
	RowLock& operator=(const RowLock&) = delete;
	void Release();

private:
	int fd_;
};

// Whether restoring a row's saves works on this host with this qemu.
// Failing: one save failed to restore, less than a day ago; off: then
// another save did, within a day of it.  Each lasts a day, and is of a
// host kernel, a qemu and a row: a change of either is a verdict anew.
class Restoring {
public:
	Restoring(const std::string& qemu_id, const std::string& row);
	const std::string& Path() const { return path_; }
	bool Off();
	void Failed(const std::string& save_id, const std::string& why);
	void Succeeded();
	// "failing" or "off" as the verdict says now, or "on".
	std::string State() const;

private:
	std::string path_;
};

// Whether KVM boots this kernel on this CPU, with this qemu, on this host.
class KvmVerdict {
public:
	KvmVerdict(const std::string& qemu_id, const std::string& cpu, const std::string& kernel_sum);
	const std::string& Path() const { return path_; }
	bool Refused() const;
	bool Known() const;
	void Write(bool boots, const std::string& why);

private:
	std::string path_;
};
