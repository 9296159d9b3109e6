// PID 1 of the 32-bit guest.  Mounts what the suite needs, runs the suite
// once for each file in /runs (the environment of one run, VAR=VALUE a
// line), sends the reports to the host on the second serial port, one XML
// document after another, and ends the machine through qemu's
// isa-debug-exit device, so that qemu's exit status says whether every
// run passed.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/io.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

const char kHarness[] = "/tests/b-tests";
const char kRuns[] = "/runs";
const char kReportPort[] = "/dev/ttyS1";
// qemu exits with (code << 1) | 1: 33 when every run passed, 35 when not.
// Any other status means the guest never got here.
const unsigned short kDebugExitPort = 0xf4;
const unsigned char kPassed = 0x10;
const unsigned char kFailed = 0x11;

void Mount(const char* type, const char* target, const char* options) {
	mkdir(target, 0755);
	if (mount(type, target, type, 0, options) != 0)
		fprintf(stderr, "init: mount %s on %s: %s\n", type, target, strerror(errno));
}

// The kernel opens the console for PID 1 only if its archive has a
// /dev/console; this one has no device nodes, so open it from devtmpfs.
void OpenConsole() {
	int console = open("/dev/console", O_RDWR);
	if (console < 0)
		return;
	for (int fd = 0; fd < 3; fd++)
		if (fd != console)
			dup2(console, fd);
	if (console > 2)
		close(console);
}

// Raw, so that the reports arrive byte for byte, without CR LF.
int OpenReportPort() {
	int fd = open(kReportPort, O_WRONLY | O_NOCTTY);
	if (fd < 0) {
		fprintf(stderr, "init: %s: %s\n", kReportPort, strerror(errno));
		return -1;
	}
	termios mode;
	if (tcgetattr(fd, &mode) == 0) {
		cfmakeraw(&mode);
		tcsetattr(fd, TCSANOW, &mode);
	}
	return fd;
}

std::vector<std::string> Runs() {
	std::vector<std::string> runs;
	if (DIR* directory = opendir(kRuns)) {
		while (dirent* entry = readdir(directory))
			if (entry->d_name[0] != '.')
				runs.push_back(entry->d_name);
		closedir(directory);
	}
	std::sort(runs.begin(), runs.end());
	return runs;
}

// The run's own environment and where it runs: this kernel, and the
// machine that the host describes on the kernel's command line.
std::vector<std::string> Environment(const std::string& run) {
	std::vector<std::string> env;
	std::ifstream file(std::string(kRuns) + "/" + run);
	for (std::string line; std::getline(file, line);)
		env.push_back(line);
	utsname system;
	uname(&system);
	const char* machine = getenv("B_MACHINE_DESCRIPTION");
	env.push_back(std::string("B_PLACE=on the native 32-bit kernel, Linux ") + system.release +
	              ", " + (machine != nullptr ? machine : "an unknown machine"));
	return env;
}

// True when the suite ran and passed.
bool RunSuite(const std::string& run, const std::string& report) {
	printf("== %s\n", run.c_str());
	fflush(stdout);
	std::vector<std::string> env = Environment(run);
	pid_t pid = fork();
	if (pid == 0) {
		std::string output = "--gtest_output=xml:" + report;
		char* argv[] = {const_cast<char*>(kHarness), output.data(), nullptr};
		std::vector<char*> envp;
		for (std::string& variable : env)
			envp.push_back(variable.data());
		envp.push_back(nullptr);
		execve(kHarness, argv, envp.data());
		fprintf(stderr, "init: %s: %s\n", kHarness, strerror(errno));
		_exit(127);
	}
	int status = -1;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return false;
	if (access(report.c_str(), R_OK) != 0)
		fprintf(stderr, "init: the suite for %s ended with status %d and left no report\n",
		        run.c_str(), status);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void SendReport(int port, const std::string& report) {
	int file = open(report.c_str(), O_RDONLY);
	if (file < 0)
		return;
	char buffer[4096];
	ssize_t n;
	while ((n = read(file, buffer, sizeof buffer)) > 0)
		if (write(port, buffer, n) != n)
			break;
	close(file);
}

// Waits for the reports to leave the serial port, then tells qemu.
[[noreturn]] void Exit(int port, bool passed) {
	if (port >= 0)
		tcdrain(port);
	sync();
	if (ioperm(kDebugExitPort, 1, 1) == 0)
		outb(passed ? kPassed : kFailed, kDebugExitPort);
	fprintf(stderr, "init: no isa-debug-exit device at 0x%x\n", kDebugExitPort);
	reboot(RB_POWER_OFF);
	for (;;)
		pause();
}

}  // namespace

int main() {
	Mount("devtmpfs", "/dev", nullptr);
	OpenConsole();
	Mount("devpts", "/dev/pts", "ptmxmode=0666");
	Mount("proc", "/proc", nullptr);
	Mount("tmpfs", "/tmp", "mode=1777");

	int port = OpenReportPort();
	bool passed = port >= 0;
	for (const std::string& run : Runs()) {
		std::string report = "/tmp/" + run + ".xml";
		passed = RunSuite(run, report) && passed;
		if (port >= 0)
			SendReport(port, report);
	}
	Exit(port, passed);
}
