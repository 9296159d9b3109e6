// Each run of the guest is a child of its own, with its stream on the
// serial port that its settings name and a time limit of its own, so
// that a run that dies or hangs fails alone.  How each child ended goes
// to the console as "b-tests: run NAME: HOW", for the host's runner
// (tests/run-guest), which adds it to a stream whose harness did not
// finish it.
#include "guest.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "launch.h"
#include "settings.h"

namespace {

void Mount(const char* type, const char* target, const char* options) {
	mkdir(target, 0755);
	if (mount(type, target, type, 0, options) != 0)
		fprintf(stderr, "b-tests: mount %s on %s: %s\n", type, target, strerror(errno));
}

// The kernel opens the console for PID 1 only if its archive has a
// /dev/console; this one has no device nodes, so open it from devtmpfs.
void OpenConsole() {
	int console = open("/dev/console", O_RDWR);
	for (int fd = 0; console >= 0 && fd < 3; fd++)
		if (fd != console)
			dup2(console, fd);
	if (console > 2)
		close(console);
}

// Raw, so that the stream arrives byte for byte, without CR LF.
int OpenPort(const std::string& port) {
	int fd = open(port.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
	termios mode;
	if (fd < 0)
		throw std::system_error(errno, std::generic_category(), "B_STREAM " + port);
	if (tcgetattr(fd, &mode) == 0) {
		cfmakeraw(&mode);
		tcsetattr(fd, TCSANOW, &mode);
	}
	return fd;
}

// How the child ended, in the words of tests/run.
std::string How(const std::string& ending) {
	if (ending.rfind("exit ", 0) == 0)
		return "b-tests exited with status " + ending.substr(5);
	if (ending.rfind("signal ", 0) == 0)
		return "b-tests was ended by signal " + ending.substr(7);
	return "b-tests was stopped at its time limit";
}

std::string Run(const char* self, const std::string& path) {
	try {
		Settings settings = ReadSettings(path);
		Launch launch;
		launch.out = Stream::Fd(OpenPort(Value(settings, "B_STREAM")));
		launch.err = Stream::Fd(fcntl(2, F_DUPFD_CLOEXEC, 3));
		launch.time_limit = std::chrono::seconds(std::stoi(Value(settings, "B_TIME_LIMIT")));
		// The launch closes its copy; this one waits for the stream to leave.
		int port = dup(launch.out.fd);
		auto started = std::chrono::steady_clock::now();
		Outcome outcome = RunCommand({self, path}, launch);
		std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
		tcdrain(port);
		close(port);
		char seconds[32];
		snprintf(seconds, sizeof seconds, " after %.2f s", took.count());
		return How(outcome.ending) + seconds;
	} catch (const std::exception& error) {
		return std::string("b-tests did not start: ") + error.what();
	}
}

}  // namespace

void RunTheGuest(const char* self) {
	Mount("devtmpfs", "/dev", nullptr);
	OpenConsole();
	Mount("devpts", "/dev/pts", "ptmxmode=0666");
	Mount("proc", "/proc", nullptr);
	Mount("tmpfs", "/tmp", "mode=1777");
	std::set<std::filesystem::path> runs;
	std::error_code missing;
	for (const auto& entry : std::filesystem::directory_iterator("/runs", missing))
		runs.insert(entry.path());
	for (const auto& run : runs)
		fprintf(stderr, "b-tests: run %s: %s\n", run.filename().c_str(), Run(self, run).c_str());
	tcdrain(2);
	sync();
	reboot(RB_POWER_OFF);
	for (;;)
		pause();
}
