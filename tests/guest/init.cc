// PID 1 of the 32-bit guest.  Mounts what the suite needs, runs the suite
// once, for the run that the kernel's command line names (B_RUN, a file in
// /runs with its environment, VAR=VALUE a line), sends its result lines to
// the host on the second serial port, and ends the machine through qemu's
// isa-debug-exit device with the harness's exit status added to
// B_STATUS_BASE, which the host also gives, so that qemu's exit status
// says how the harness ended.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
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
const char kResults[] = "/tmp/results";
const char kResultsPort[] = "/dev/ttyS1";
const unsigned short kDebugExitPort = 0xf4;
// qemu ends with (value << 1) | 1 and keeps its low 8 bits, so a larger
// value would come back as a small one: a harness killed by SIGHUP (129)
// as one that ended with 1.
const int kLargestExitValue = 127;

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

// Raw, so that the results arrive byte for byte, without CR LF.
int OpenResultsPort() {
	int fd = open(kResultsPort, O_WRONLY | O_NOCTTY);
	if (fd < 0) {
		fprintf(stderr, "init: %s: %s\n", kResultsPort, strerror(errno));
		return -1;
	}
	termios mode;
	if (tcgetattr(fd, &mode) == 0) {
		cfmakeraw(&mode);
		tcsetattr(fd, TCSANOW, &mode);
	}
	return fd;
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

// The harness's exit status; 127 when it could not start, 128 and more
// when it ended by a signal.
int RunSuite(const std::string& run) {
	printf("== %s\n", run.c_str());
	fflush(stdout);
	std::vector<std::string> env = Environment(run);
	pid_t pid = fork();
	if (pid == 0) {
		char* argv[] = {const_cast<char*>(kHarness), const_cast<char*>("--results"),
		                const_cast<char*>(kResults), nullptr};
		std::vector<char*> envp;
		for (std::string& variable : env)
			envp.push_back(variable.data());
		envp.push_back(nullptr);
		execve(kHarness, argv, envp.data());
		fprintf(stderr, "init: %s: %s\n", kHarness, strerror(errno));
		_exit(127);
	}
	int status;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return 127;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void SendResults(int port) {
	int file = open(kResults, O_RDONLY);
	if (file < 0)
		return;
	char buffer[4096];
	ssize_t n;
	while ((n = read(file, buffer, sizeof buffer)) > 0)
		if (write(port, buffer, n) != n)
			break;
	close(file);
}

// Waits for the results to leave the serial port, then tells qemu.
[[noreturn]] void Exit(int port, int status) {
	if (port >= 0)
		tcdrain(port);
	sync();
	const char* base = getenv("B_STATUS_BASE");
	if (base != nullptr && ioperm(kDebugExitPort, 1, 1) == 0)
		outb(static_cast<unsigned char>(std::min(atoi(base) + status, kLargestExitValue)),
		     kDebugExitPort);
	fprintf(stderr, "init: no B_STATUS_BASE or no isa-debug-exit device at 0x%x\n",
	        kDebugExitPort);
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

	int port = OpenResultsPort();
	const char* run = getenv("B_RUN");
	int status = 127;
	if (run == nullptr)
		fprintf(stderr, "init: the kernel's command line names no B_RUN\n");
	else
		status = RunSuite(run);
	if (port >= 0)
		SendResults(port);
	Exit(port, status);
}
