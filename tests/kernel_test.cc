// What a guest row says of the kernel it boots: its release and flavour,
// and, for a 686-pae row, that the CPU has NX, that the kernel uses it,
// and whether it faults on code in a user page not mapped executable.  A
// wrong kernel file, or a CPU model without NX, then fails under the
// row's name instead of passing as the row.
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Kernel, IsTheRowsReleaseAndFlavour) {
	const char* expected = getenv("B_KERNEL_RELEASE");
	ASSERT_TRUE(expected != nullptr && *expected != '\0')
	    << "B_KERNEL_RELEASE is not set: the row names no kernel release";
	utsname system;
	ASSERT_EQ(uname(&system), 0);
	EXPECT_EQ(fnmatch(expected, system.release, 0), 0)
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

// Whether a child that runs a "ret" from a fresh page mapped read and
// write only dies of it.
bool FaultsOnCodeInAPageNotExecutable() {
	pid_t child = fork();
	if (child == 0) {
		void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (page == MAP_FAILED)
			_exit(2);
		*static_cast<unsigned char*>(page) = 0xc3;
		reinterpret_cast<void (*)()>(page)();
		_exit(0);
	}
	int status = 0;
	waitpid(child, &status, 0);
	EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
	    << "the child could not map its page";
	return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
}

TEST(Kernel, FaultsOnANonExecutablePage) {
	const char* expected = getenv("B_USER_NO_EXECUTE");
	ASSERT_TRUE(expected != nullptr && (expected == std::string("yes") || expected == std::string("no")))
	    << "B_USER_NO_EXECUTE is neither yes nor no: the row does not say what its kernel does";
	bool faulted = FaultsOnCodeInAPageNotExecutable();
	if (expected == std::string("yes")) {
		EXPECT_TRUE(faulted) << "code ran from a page mapped read and write only";
		return;
	}
	ASSERT_FALSE(faulted) << "this kernel now faults on code in a page not mapped executable: "
	                         "its row's USER_NO_EXECUTE = no is stale";
	GTEST_SKIP() << "this kernel runs code from user pages not mapped executable, as its row says: "
	                "its own doing, no pass of NX";
}

}  // namespace
