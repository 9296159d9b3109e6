#include "cache.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "archive.h"
#include "sha256.h"

namespace fs = std::filesystem;

namespace {

constexpr double kDay = 24 * 60 * 60;

std::string HostKernel() {
	utsname system;
	uname(&system);
	return system.release;
}

}  // namespace

namespace {

std::string cache_root;

}  // namespace

void UseCache(const std::string& root) { cache_root = root; }

const std::string& CacheRoot() {
	if (cache_root.empty())
		throw std::invalid_argument("--cache is not given");
	return cache_root;
}

std::string OnDisk(const std::string& path) {
	struct stat status;
	if (stat(path.c_str(), &status) != 0)
		throw std::system_error(errno, std::generic_category(), path);
	std::ostringstream said;
	said << path << " " << status.st_dev << " " << status.st_ino << " " << status.st_size << " "
	     << status.st_mtim.tv_sec << "." << status.st_mtim.tv_nsec << " " << status.st_ctim.tv_sec << "."
	     << status.st_ctim.tv_nsec;
	return said.str();
}

namespace {

SumsTaken sums_taken;

}  // namespace

const SumsTaken& Sums() { return sums_taken; }

std::string FileSum(const std::string& path) {
	std::string memo = CacheRoot() + "/sums/" + Sha256Of(OnDisk(path));
	std::string sum = Value(ReadRecord(memo), "sha256");
	// A memo cut short is no memo.
	if (sum.size() == 64 && sum.find_first_not_of("0123456789abcdef") == std::string::npos) {
		sums_taken.remembered++;
		return sum;
	}
	sums_taken.hashed++;
	sum = Sha256OfFile(path);
	WriteRecord(memo, {{"sha256", sum}});
	return sum;
}

Settings ReadRecord(const std::string& path) {
	try {
		return ReadSettings(path);
	} catch (const std::runtime_error&) {
		return {};
	}
}

bool WriteRecord(const std::string& path, const Settings& record) {
	std::error_code failed;
	fs::create_directories(fs::path(path).parent_path(), failed);
	std::string partial = path + "." + std::to_string(getpid());
	{
		std::ofstream file(partial, std::ios::trunc);
		for (const auto& [name, value] : record) {
			std::string one_line = value;
			for (char& c : one_line)
				c = c == '\n' ? ' ' : c;
			file << name << "=" << one_line << "\n";
		}
		if (!file.flush()) {
			unlink(partial.c_str());
			return false;
		}
	}
	return rename(partial.c_str(), path.c_str()) == 0;
}

double Now() {
	timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	return now.tv_sec + now.tv_nsec / 1e9;
}

Snapshots::Snapshots(std::string row, std::string made_of)
    : row_(std::move(row)), made_of_(std::move(made_of)), key_(Sha256Of(made_of_)),
      directory_(CacheRoot() + "/snapshots/" + row_) {}

bool Snapshots::Open() {
	std::error_code failed;
	fs::create_directories(directory_, failed);
	lock_file_ = Descriptor(open((Path() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
	return lock_file_.get() >= 0;
}

std::optional<Save> Snapshots::Current() const {
	struct stat status;
	if (stat(Path().c_str(), &status) != 0 || access(Path().c_str(), R_OK) != 0)
		return std::nullopt;
	// A save is put in place by a rename, so its inode and time are its own.
	return Save{status.st_mtim.tv_sec + status.st_mtim.tv_nsec / 1e9,
	            key_ + "@" + std::to_string(status.st_ino) + "." + std::to_string(status.st_mtim.tv_sec) + "." +
	                std::to_string(status.st_mtim.tv_nsec)};
}

RowLock::RowLock(const Snapshots& snapshots) : fd_(snapshots.lock_file_.get()) {
	while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
	}
}

void RowLock::Release() {
	if (fd_ >= 0)
		flock(fd_, LOCK_UN);
	fd_ = -1;
}

bool Snapshots::Commit(const std::string& partial) {
	{
		std::ofstream made_of(Path() + ".made-of", std::ios::trunc);
		if (!(made_of << made_of_) || !made_of.flush())
			return false;
	}
	if (rename(partial.c_str(), Path().c_str()) != 0)
		return false;
	// The row's snapshots of other kernels, loaders or qemus are gone for
	// good; any saved a week ago is as good as gone; and a save of this
	// key that is not whole is a killed run's, as this run holds the lock.
	std::error_code failed;
	for (const auto& entry : fs::directory_iterator(directory_, failed)) {
		std::string name = entry.path().filename();
		if (name.rfind(key_, 0) != 0 || entry.path().extension() == ".partial")
			fs::remove(entry.path(), failed);
	}
	auto week_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 7);
	for (const auto& entry : fs::recursive_directory_iterator(CacheRoot() + "/snapshots", failed))
		if (entry.is_regular_file(failed) && entry.last_write_time(failed) < week_ago)
			fs::remove(entry.path(), failed);
	return true;
}

void Snapshots::Delete() { unlink(Path().c_str()); }

std::optional<std::pair<std::string, std::string>> Snapshots::Other() const {
	std::error_code failed;
	for (const auto& entry : fs::directory_iterator(directory_, failed)) {
		std::string name = entry.path().filename();
		if (entry.path().extension() != ".made-of" || name.rfind(key_, 0) == 0)
			continue;
		std::set<std::string> theirs;
		std::ifstream file(entry.path());
		for (std::string line; std::getline(file, line);)
			theirs.insert(line);
		std::string changed;
		std::istringstream mine(made_of_);
		for (std::string line; std::getline(mine, line);) {
			std::string what = line.substr(0, line.find(' '));
			if (!theirs.count(line) && (" " + changed + " ").find(" " + what + " ") == std::string::npos)
				changed += (changed.empty() ? "" : " ") + what;
		}
		return std::pair(name.substr(0, name.size() - 8), changed);
	}
	return std::nullopt;
}

Restoring::Restoring(const std::string& qemu_id, const std::string& row)
    : path_(CacheRoot() + "/restoring/" + Sha256Of(HostKernel() + "\n" + qemu_id + "\n" + row)) {}

namespace {

// A verdict written less than a day ago, or nothing.
Settings Recent(const std::string& path) {
	Settings verdict = ReadRecord(path);
	if (Now() - std::strtod(Value(verdict, "written").c_str(), nullptr) < kDay)
		return verdict;
	return {};
}

}  // namespace

bool Restoring::Off() {
	if (Value(Recent(path_), "restoring") == "off")
		return true;
	if (Value(ReadRecord(path_), "restoring") == "off")
		unlink(path_.c_str());
	return false;
}

// Called once for each save that failed, by the run that took it away.
void Restoring::Failed(const std::string& save_id, const std::string& why) {
	Settings verdict = Recent(path_);
	std::string before = Value(verdict, "failed");
	std::string written = std::to_string(Now());
	if (Value(verdict, "restoring") == "failing" && before != save_id)
		WriteRecord(path_, {{"restoring", "off"},
		                    {"written", written},
		                    {"failed", before + " " + save_id},
		                    {"why", "two saves failed to restore, one after the other; the last: " + why}});
	else
		WriteRecord(path_, {{"restoring", "failing"}, {"written", written}, {"failed", save_id}, {"why", why}});
}

std::string Restoring::State() const {
	std::string state = Value(Recent(path_), "restoring");
	return state.empty() ? "on" : state;
}

void Restoring::Succeeded() {
	if (Value(ReadRecord(path_), "restoring") == "failing")
		unlink(path_.c_str());
}

KvmVerdict::KvmVerdict(const std::string& qemu_id, const std::string& cpu, const std::string& kernel_sum)
    : path_(CacheRoot() + "/kvm/" + Sha256Of(HostKernel() + "\n" + qemu_id + "\n" + cpu + "\n" + kernel_sum)) {}

bool KvmVerdict::Refused() const { return Value(ReadRecord(path_), "kvm") == "no"; }

bool KvmVerdict::Known() const { return !Value(ReadRecord(path_), "kvm").empty(); }

void KvmVerdict::Write(bool boots, const std::string& why) {
	WriteRecord(path_, {{"kvm", boots ? "yes" : "no"}, {"written", std::to_string(Now())}, {"why", why}});
}
