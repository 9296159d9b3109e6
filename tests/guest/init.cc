// PID 1 of the 32-bit guest.  Mounts what the suite needs, runs the suite
// once, for the run that the kernel's command line names (B_RUN, a file in
// /runs with its environment, VAR=VALUE a line), with its TAP stream on
// the port that the command line names (B_STREAM), adds how the harness
// ended, and powers the machine off.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

const char kHarness[] = "/tests/b-tests";
const char kRuns[] = "/runs";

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

// Raw, so that the stream arrives byte for byte, without CR LF.
int OpenStream(const char* port) {
	int fd = open(port, O_WRONLY | O_NOCTTY | O_CLOEXEC);
	if (fd < 0) {
		fprintf(stderr, "init: %s: %s\n", port, strerror(errno));
		return -1;
	}
	termios mode;
	if (tcgetattr(fd, &mode) == 0) {
		cfmakeraw(&mode);
		tcsetattr(fd, TCSANOW, &mode);
	}
	return fd;
}

// The run's own environment, and the machine that the host describes on
// the kernel's command line.
std::vector<std::string> Environment(const std::string& run) {
	std::vector<std::string> env;
	std::ifstream file(std::string(kRuns) + "/" + run);
	for (std::string line; std::getline(file, line);)
		env.push_back(line);
	if (const char* machine = getenv("B_VIRTUAL_MACHINE"))
		env.push_back(std::string("B_VIRTUAL_MACHINE=") + machine);
	return env;
}

// How the harness ended, as the stream's last comment says it.
std::string RunSuite(const std::string& run, int stream) {
	std::vector<std::string> env = Environment(run);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(stream, 1);
		char* argv[] = {const_cast<char*>(kHarness), nullptr};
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
		return std::string("b-tests did not start: ") + strerror(errno);
	if (WIFSIGNALED(status))
		return "b-tests was ended by signal " + std::to_string(WTERMSIG(status));
	return "b-tests exited with status " + std::to_string(WEXITSTATUS(status));
}

// Waits for the stream to leave the port, then stops the machine.
[[noreturn]] void PowerOff(int stream) {
	if (stream >= 0)
		tcdrain(stream);
	sync();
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

	const char* port = getenv("B_STREAM");
	const char* run = getenv("B_RUN");
	int stream = port != nullptr ? OpenStream(port) : -1;
	if (stream < 0 || run == nullptr) {
		fprintf(stderr, "init: the kernel's command line names no B_STREAM or no B_RUN\n");
		PowerOff(stream);
	}
	std::string ending = "# ended: " + RunSuite(run, stream) + "\n";
	if (write(stream, ending.data(), ending.size()) < 0)
		fprintf(stderr, "init: %s: %s\n", port, strerror(errno));
	PowerOff(stream);
}
