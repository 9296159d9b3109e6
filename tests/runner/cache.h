// What the runner keeps between runs, in ${XDG_CACHE_HOME:-~/.cache}/b:
//   snapshots/ROW/KEY           a row's saved machine, KEY the SHA-256 of
//   snapshots/ROW/KEY.made-of   all it was made of, a line "WHAT VALUE" each
//   snapshots/ROW/KEY.lock      the row's runs take turns on it
//   kvm/HASH                    whether KVM boots a kernel, by host, qemu,
//                               CPU and kernel
//   restoring/HASH              whether restoring fails here, by host and qemu
//   qemu/HASH, sums/HASH        what a qemu is, and a file's SHA-256, by
//                               what stat says of the file
// A verdict is NAME=VALUE lines that say what it is, when it was written
// (seconds since 1970) and why.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "loop.h"
#include "settings.h"

std::string CacheRoot();

// What stat says of the file at PATH that any change to it changes.
std::string OnDisk(const std::string& path);
// The SHA-256 of the file at PATH, remembered by what stat says of it.
std::string FileSum(const std::string& path);

// A file of NAME=VALUE lines, empty when it is missing or unreadable.
Settings ReadRecord(const std::string& path);
// Writes one whole, through a name of its own; false when it cannot.
bool WriteRecord(const std::string& path, const Settings& record);
double Now();

// A row's snapshots.
class Snapshots {
public:
	Snapshots(std::string row, std::string made_of);
	const std::string& Key() const { return key_; }
	std::string Path() const { return directory_ + "/" + key_; }
	// Takes the row's lock, making its directory; false when it cannot.
	bool Open();
	void Lock();
	void Unlock();
	bool Exists() const;
	// When the snapshot was saved, in seconds since 1970, and an id of
	// that save, which another save of the same key does not share.
	double SavedAt() const;
	std::string SaveId() const;
	// Puts the save at PARTIAL in place, with what it was made of; prunes
	// the row's snapshots of anything else, and any a week old.
	bool Commit(const std::string& partial);
	void Delete();
	// The row's snapshot of something else, if any, and what it was
	// made of that this is not, a word each.
	std::optional<std::pair<std::string, std::string>> Other() const;

private:
	std::string row_, made_of_, key_, directory_;
	Descriptor lock_;
};

// Whether restoring works on this host with this qemu.
class Restoring {
public:
	explicit Restoring(const std::string& qemu);
	const std::string& Path() const { return path_; }
	// Off: two different saves failed to restore, one after the other,
	// within a day.
	bool Off();
	void Failed(const std::string& save_id, const std::string& why);
	void Succeeded();

private:
	std::string path_;
};

// Whether KVM boots this kernel on this CPU, with this qemu, on this host.
class KvmVerdict {
public:
	KvmVerdict(const std::string& qemu, const std::string& cpu, const std::string& kernel_sum);
	const std::string& Path() const { return path_; }
	bool Refused() const;
	bool Known() const;
	void Write(bool boots, const std::string& why);

private:
	std::string path_;
};
