// PID 1 of the 32-bit guest: mounts what the suite needs, runs the suite
// once against each build under /builds, sends the reports to the host on
// the second serial port, and powers the machine off.
//
// What the host reads on that port:
//   kernel RELEASE
//   report VARIANT, the suite's XML report, end     (once per build)
//   done
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const char kHarness[] = "/tests/b-tests";
const char kReportPort[] = "/dev/ttyS1";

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
FILE* OpenReportPort() {
	int fd = open(kReportPort, O_WRONLY | O_NOCTTY);
	if (fd < 0) {
		fprintf(stderr, "init: %s: %s\n", kReportPort, strerror(errno));
		return nullptr;
	}
	termios mode;
	if (tcgetattr(fd, &mode) == 0) {
		cfmakeraw(&mode);
		tcsetattr(fd, TCSANOW, &mode);
	}
	return fdopen(fd, "w");
}

std::vector<std::string> Variants() {
	std::vector<std::string> variants;
	DIR* builds = opendir("/builds");
	if (builds == nullptr)
		return variants;
	while (dirent* entry = readdir(builds))
		if (entry->d_name[0] != '.')
			variants.push_back(entry->d_name);
	closedir(builds);
	std::sort(variants.begin(), variants.end());
	return variants;
}

void RunSuite(const std::string& variant, const std::string& report) {
	printf("== %s: /builds/%s/b\n", variant.c_str(), variant.c_str());
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		std::string program = "B=/builds/" + variant + "/b";
		std::string build = "B_VARIANT=" + variant;
		std::string output = "--gtest_output=xml:" + report;
		char* argv[] = {const_cast<char*>(kHarness), output.data(), nullptr};
		char* env[] = {program.data(),
		               build.data(),
		               const_cast<char*>("B_LOCALES=/locales"),
		               const_cast<char*>("B_NO_STRACE=strace does not run in the 32-bit guest"),
		               const_cast<char*>("TMPDIR=/tmp"),
		               const_cast<char*>("PATH=/bin"),
		               nullptr};
		execve(kHarness, argv, env);
		fprintf(stderr, "init: %s: %s\n", kHarness, strerror(errno));
		_exit(127);
	}
	int status;
	if (pid > 0)
		waitpid(pid, &status, 0);
}

void SendReport(FILE* port, const std::string& variant, const std::string& report) {
	fprintf(port, "report %s\n", variant.c_str());
	if (FILE* file = fopen(report.c_str(), "r")) {
		char buffer[4096];
		size_t n;
		while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
			fwrite(buffer, 1, n, port);
		fclose(file);
	}
	fprintf(port, "\nend\n");
}

}  // namespace

int main() {
	Mount("devtmpfs", "/dev", nullptr);
	OpenConsole();
	Mount("devpts", "/dev/pts", "ptmxmode=0666");
	Mount("proc", "/proc", nullptr);
	Mount("tmpfs", "/tmp", "mode=1777");

	FILE* port = OpenReportPort();
	utsname system;
	uname(&system);
	if (port != nullptr)
		fprintf(port, "kernel %s\n", system.release);
	for (const std::string& variant : Variants()) {
		std::string report = "/tmp/" + variant + ".xml";
		RunSuite(variant, report);
		if (port != nullptr)
			SendReport(port, variant, report);
	}
	if (port != nullptr) {
		fprintf(port, "done\n");
		fclose(port);
	}
	sync();
	reboot(RB_POWER_OFF);
	return 1;
}
