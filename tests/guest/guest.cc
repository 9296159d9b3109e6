// The guest's run is a child of its own, with a time limit of its own,
// so that a run that dies or hangs still ends with words.  PID 1 is the
// runner here: it writes the child's stream to the run's serial port as
// it comes, so that a guest that panics or is stopped keeps every case it
// ended, and, when the child did not finish it, the ending that says how
// it ended.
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
#include <string>
#include <string_view>
#include <system_error>

#include "tap/ending.h"
#include "protocol.h"
#include "lib/launch.h"
#include "lib/settings.h"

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
		throw std::system_error(errno, std::generic_category(), port);
	if (tcgetattr(fd, &mode) == 0) {
		cfmakeraw(&mode);
		tcsetattr(fd, TCSANOW, &mode);
	}
	return fd;
}

void WriteAll(int fd, const std::string& bytes) {
	for (size_t sent = 0; sent < bytes.size();) {
		ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
		if (n < 0 && errno != EINTR)
			return;
		sent += n > 0 ? n : 0;
	}
}

// RunCommand's ending in the stream's form.
std::string How(const std::string& ending) {
	if (ending.rfind("exit ", 0) == 0)
		return ending::kExit + ending.substr(5);
	if (ending.rfind("signal ", 0) == 0)
		return ending::kSignal + ending.substr(7);
	return ending::kTimeLimit;
}

std::string LastLine(const std::string& text) {
	size_t end = text.find_last_not_of('\n');
	if (end == std::string::npos)
		return "";
	size_t start = text.rfind('\n', end);
	return text.substr(start == std::string::npos ? 0 : start + 1, end - start);
}

// Runs the run, its stream on its port as it comes, a line at a time,
// and last, when the run did not finish it, the ending that says how it
// ended; says on the console when it starts and how it ended.
void Run(const char* self) {
	std::string build = "unnamed", how = ending::kNotStarted;
	try {
		RunSettings settings = ReadRunSettings(protocol::kSettings);
		std::string run = settings.run;
		build = settings.build;
		Descriptor stream(OpenPort(protocol::kStreamPort));
		StreamTail tail;
		Launch launch;
		launch.time_limit = std::chrono::seconds(std::stoi(settings.time_limit));
		launch.out_sink = [&](std::string_view bytes) {
			WriteAll(stream.get(), tail.Take(bytes));
#ifdef B_PID1_PANICS_AFTER_LINES
			// The table of the snapshots' faults: a guest that panics mid-run.
			static int lines = 0;
			for (char c : bytes)
				lines += c == '\n';
			if (lines >= B_PID1_PANICS_AFTER_LINES) {
				tcdrain(stream.get());
				_exit(1);
			}
#endif
		};
		fprintf(stderr, "%s %s\n", protocol::kHarnessStarted, build.c_str());
		auto started = std::chrono::steady_clock::now();
		std::string why;
		Outcome outcome;
		try {
			outcome = RunCommand({self, protocol::kSettings}, launch);
			how = How(outcome.ending);
			// A signal says more than the harness's last words, most often
			// GoogleTest's own report.
			why = "b-tests: " + (how.rfind(ending::kSignal, 0) == 0
			                         ? std::string(strsignal(std::stoi(how.substr(7))))
			                         : LastLine(outcome.err));
		} catch (const std::exception& error) {
			why = std::string("b-tests: ") + error.what();
		}
		std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
		WriteAll(2, outcome.err);
		bool cut = !tail.Held().empty();
		// The harness ends its stream, then exits with status 0 or 1.
		bool finished = how == std::string(ending::kExit) + "0" || how == std::string(ending::kExit) + "1";
		if (!finished || !tail.Ended())
			WriteAll(stream.get(), tail.Held() + (cut ? "\n" : "") + Ending(run, how, took.count(), cut, why));
		else
			how = ending::kFinished;
		tcdrain(stream.get());
	} catch (const std::exception& error) {
		fprintf(stderr, "b-tests: not started: %s\n", error.what());
	}
	fprintf(stderr, "%s %s %s\n", protocol::kHarnessEnded, build.c_str(), how.c_str());
}

}  // namespace

void RunTheGuest(const char* self) {
	Mount("devtmpfs", "/dev", nullptr);
	OpenConsole();
	Mount("devpts", "/dev/pts", "ptmxmode=0666");
	Mount("proc", "/proc", nullptr);
	Mount("tmpfs", "/tmp", "mode=1777");
	Run(self);
	tcdrain(2);
	sync();
	reboot(RB_POWER_OFF);
	for (;;)
		pause();
}
