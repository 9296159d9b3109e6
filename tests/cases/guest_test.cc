// The guest's PID 1, the runner of each run, holds what a fresh boot
// gives it and what it opens itself, and nothing that came before it: no
// signal it ignores, blocks or catches but SIGCHLD, which it blocks while
// a run goes; its console and the run's port, and the launch's own pipes
// and signal descriptor; the mounts it makes; and no I/O privilege.
#include <signal.h>
#include <sys/io.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// PID 1's status line NAME, such as "SigBlk:\t0000000000010000".
std::string StatusLine(const std::string& name) {
	std::ifstream status("/proc/1/status");
	for (std::string line; std::getline(status, line);)
		if (line.rfind(name + ":", 0) == 0)
			return line;
	return name + ": not listed";
}

TEST(Guest, Pid1HandlesNoSignalButBlocksSigchld) {
	EXPECT_EQ(StatusLine("SigIgn"), "SigIgn:\t0000000000000000");
	EXPECT_EQ(StatusLine("SigCgt"), "SigCgt:\t0000000000000000");
	EXPECT_EQ(StatusLine("SigBlk"), "SigBlk:\t0000000000010000");
}

// What PID 1's descriptors are, their pipes' and anonymous inodes'
// numbers left out, sorted.
std::vector<std::string> Pid1Descriptors() {
	std::vector<std::string> targets;
	std::error_code unreadable;
	for (const auto& entry : std::filesystem::directory_iterator("/proc/1/fd", unreadable)) {
		std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
		targets.push_back(target.substr(0, target.find('[')));
	}
	std::sort(targets.begin(), targets.end());
	return targets;
}

TEST(Guest, Pid1HoldsOnlyItsConsoleItsPortAndTheLaunchs) {
	std::vector<std::string> expected = {"/dev/console", "/dev/console", "/dev/console", "/dev/ttyS1",
	                                     "anon_inode:", "pipe:", "pipe:", "pipe:"};
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(Pid1Descriptors(), expected);
}

// "MOUNT POINT TYPE" of each of PID 1's mounts, in order.
std::vector<std::string> Pid1Mounts() {
	std::vector<std::string> mounts;
	std::ifstream mountinfo("/proc/1/mountinfo");
	for (std::string line; std::getline(mountinfo, line);) {
		std::istringstream fields(line);
		std::string id, parent, device, root, point, field;
		fields >> id >> parent >> device >> root >> point;
		while (fields >> field && field != "-") {
		}
		std::string type;
		fields >> type;
		mounts.push_back(point + " " + type);
	}
	return mounts;
}

TEST(Guest, Pid1HasOnlyTheMountsItMakes) {
	EXPECT_EQ(Pid1Mounts(), (std::vector<std::string>{"/ rootfs", "/dev devtmpfs", "/dev/pts devpts",
	                                                  "/proc proc", "/tmp tmpfs"}));
}

// A child of the harness, itself a child of PID 1, inherits any I/O
// privilege that PID 1 kept, iopl and ioperm alike.
TEST(Guest, Pid1LeftNoIoPrivilege) {
	pid_t child = fork();
	if (child == 0) {
		inb(0x80);
		_exit(0);
	}
	ASSERT_GE(child, 0);
	int status;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	bool faulted = WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
	EXPECT_TRUE(faulted) << "an inb in a child did not fault: status " << status;
}

}  // namespace
