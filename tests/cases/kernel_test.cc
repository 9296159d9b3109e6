// What a guest row says of the kernel it boots: its release and flavour,
// and, for a 686-pae row, that the CPU has NX, that the kernel uses it,
// that code in a user page not mapped executable faults, or, where the
// row declares that its kernel runs it, that it still does.  A wrong
// kernel file, or a CPU model without NX, then fails under the
// row's name instead of passing as the row.
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "harness/tap.h"
#include "lib/settings.h"

namespace {

TEST(Kernel, IsTheRowsReleaseAndFlavour) {
	const std::string& expected = TheRun().kernel_release;
	ASSERT_NE(expected, "") << "B_KERNEL_RELEASE is not set: the row names no kernel release";
	utsname system;
	ASSERT_EQ(uname(&system), 0);
	EXPECT_EQ(fnmatch(expected.c_str(), system.release, 0), 0)
	    << "expected a kernel release " << expected << ", came " << system.release;
	EXPECT_NE(std::string(system.version).find(" Debian "), std::string::npos)
	    << "expected a Debian kernel, came " << system.version;
}

std::string CpuFlags() {
	std::ifstream cpuinfo("/proc/cpuinfo");
	for (std::string line; std::getline(cpuinfo, line);)
		if (line.rfind("flags", 0) == 0)
			return line.substr(line.find(':') + 1) + " ";
	return "";
}

// The kernel's messages since boot, a line each: /dev/kmsg gives a record
// a read, "PRIORITY,SEQUENCE,TIME,FLAGS;MESSAGE".
std::string KernelLog() {
	std::string log;
	int kmsg = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	char record[8192];
	ssize_t n;
	while (kmsg >= 0 && ((n = read(kmsg, record, sizeof record)) > 0 || (n < 0 && errno == EPIPE))) {
		std::string text(record, n > 0 ? n : 0);
		size_t message = text.find(';');
		if (message != std::string::npos)
			log += text.substr(message + 1, text.find('\n', message) - message);
	}
	if (kmsg >= 0)
		close(kmsg);
	return log;
}

TEST(Kernel, UsesNoExecute) {
	EXPECT_NE(CpuFlags().find(" nx "), std::string::npos)
	    << "the CPU has no nx flag; its flags:" << CpuFlags();
	std::string log = KernelLog();
	const std::string active = "NX (Execute Disable) protection: active";
	std::string said;
	std::istringstream lines(log);
	for (std::string line; std::getline(lines, line);)
		if (line.find("NX (Execute Disable)") != std::string::npos)
			said += "\n  " + line;
	EXPECT_NE(log.find(active), std::string::npos)
	    << "the kernel's log does not say \"" << active << "\"; it says"
	    << (said.empty() ? " nothing of NX" : said);
}

// What a child saw and did when it ran a "ret" from a fresh page that it
// mapped read and write only.
struct CodeInADataPage {
	std::string permissions;  // the page's, as /proc/self/maps lists them
	bool read_implies_exec = false;
	int status = 0;           // the child's, from waitpid
};

// The maps line of the mapping that starts at PAGE, or empty.
std::string MapsLineOf(const void* page) {
	char start[32];
	snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(page));
	std::ifstream maps("/proc/self/maps");
	for (std::string line; std::getline(maps, line);)
		if (line.rfind(start, 0) == 0)
			return line;
	return "";
}

// The child tells its parent what it saw before it runs the code, which
// may kill it: "PERMISSIONS PERSONALITY".
[[noreturn]] void RunCodeInADataPage(int evidence) {
	void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (page == MAP_FAILED)
		_exit(2);
	*static_cast<unsigned char*>(page) = 0xc3;
	std::istringstream line(MapsLineOf(page));
	std::string range, permissions;
	line >> range >> permissions;
	std::string seen = (permissions.empty() ? "unlisted" : permissions) + " " +
	                   std::to_string(personality(0xffffffff)) + "\n";
	if (write(evidence, seen.data(), seen.size()) != static_cast<ssize_t>(seen.size()))
		_exit(3);
	close(evidence);
	reinterpret_cast<void (*)()>(page)();
	_exit(0);
}

void RunInAChild(CodeInADataPage& seen) {
	int ends[2];
	ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0) << strerror(errno);
	pid_t child = fork();
	if (child == 0)
		RunCodeInADataPage(ends[1]);
	close(ends[1]);
	ASSERT_GE(child, 0) << "fork: " << strerror(errno);
	std::string said;
	char buffer[256];
	for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;)
		said.append(buffer, n);
	close(ends[0]);
	ASSERT_EQ(waitpid(child, &seen.status, 0), child) << "waitpid: " << strerror(errno);
	ASSERT_TRUE(WIFSIGNALED(seen.status) || WEXITSTATUS(seen.status) == 0)
	    << "the child could not map its page or say what it saw: status " << WEXITSTATUS(seen.status);
	std::istringstream fields(said);
	unsigned long persona = 0;
	ASSERT_TRUE(fields >> seen.permissions >> persona) << "the child said " << said;
	seen.read_implies_exec = (persona & READ_IMPLIES_EXEC) != 0;
}

std::string Evidence(const CodeInADataPage& seen) {
	std::string ending = WIFSIGNALED(seen.status)
	                         ? std::string("was killed by ") + strsignal(WTERMSIG(seen.status))
	                         : "ran the code and exited 0";
	return "the page is mapped " + seen.permissions + "; the process " +
	       (seen.read_implies_exec ? "has" : "has no") + " READ_IMPLIES_EXEC; the child " + ending;
}

// B_KNOWN_NX_FAULT, where the row declares that its kernel runs such
// code, is that known fault: a TODO that says what the case saw while it
// sees it so, a failure once the kernel faults as it should.
TEST(Kernel, FaultsOnANonExecutablePage) {
	CodeInADataPage seen;
	ASSERT_NO_FATAL_FAILURE(RunInAChild(seen));
	// A page that may be run proves nothing of the kernel.
	EXPECT_EQ(seen.permissions, "rw-p") << "the case mapped its page wrong: " << Evidence(seen);
	EXPECT_FALSE(seen.read_implies_exec)
	    << "the case runs with READ_IMPLIES_EXEC, which maps every readable page executable: "
	    << Evidence(seen);
	if (seen.permissions != "rw-p" || seen.read_implies_exec)
		return;
	bool faulted = WIFSIGNALED(seen.status) && WTERMSIG(seen.status) == SIGSEGV;
	ASSERT_TRUE(faulted || WIFEXITED(seen.status))
	    << "only SIGSEGV is the fault: " << Evidence(seen);
	const std::string& known = TheRun().known_nx_fault;
	bool declared = !known.empty();
	if (faulted) {
		EXPECT_FALSE(declared) << "this kernel faults as it should, so the row's KNOWN_NX_FAULT is "
		                          "stale: \"" << known << "\"; " << Evidence(seen);
		return;
	}
	if (declared)
		KnownFault("code ran from a page mapped " + seen.permissions +
		               ", with no READ_IMPLIES_EXEC, as the row declares",
		           Evidence(seen) + "; the row's KNOWN_NX_FAULT: " + known);
	else
		ADD_FAILURE() << "code ran from a page mapped read and write only: " << Evidence(seen);
}

}  // namespace
