#include "launch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "command.h"
#include "loop.h"
#include "settings.h"

extern char** environ;

namespace {

[[noreturn]] void Fail(const char* what) {
	throw std::system_error(errno, std::generic_category(), what);
}

// The run's setting FIELD, which it must have been given.
const std::string& Required(std::string RunSettings::*field) {
	const std::string& value = TheRun().*field;
	if (value.empty())
		throw std::runtime_error(std::string(NameOf(field)) + " is not set");
	return value;
}

struct Child {
	int source = -1;  // the descriptor that becomes the child's, in the parent
	int reader = -1;  // the parent's end of a capture
};

Child Prepare(const Channel& channel) {
	Child child;
	switch (channel.kind) {
	case Channel::kCapture: {
		int ends[2];
		if (pipe2(ends, O_CLOEXEC) != 0)
			Fail("pipe2");
		child.reader = ends[0];
		child.source = ends[1];
		break;
	}
	case Channel::kDevNull:
		child.source = open("/dev/null", O_RDWR | O_CLOEXEC);
		if (child.source < 0)
			Fail("open /dev/null");
		break;
	case Channel::kFd:
		child.source = channel.fd;
		break;
	case Channel::kClosed:
		break;
	}
	return child;
}

// SIGCHLD is blocked while a child runs, so that its stops and its end
// arrive on a descriptor that poll waits on beside its output.
class ChildSignals {
public:
	ChildSignals() {
		sigemptyset(&child_);
		sigaddset(&child_, SIGCHLD);
		sigprocmask(SIG_BLOCK, &child_, &old_);
		fd_ = signalfd(-1, &child_, SFD_CLOEXEC | SFD_NONBLOCK);
		if (fd_ < 0)
			Fail("signalfd");
	}
	ChildSignals(const ChildSignals&) = delete;
	ChildSignals& operator=(const ChildSignals&) = delete;
	~ChildSignals() {
		close(fd_);
		sigprocmask(SIG_SETMASK, &old_, nullptr);
	}
	int fd() const { return fd_; }
	void Clear() const {
		signalfd_siginfo info;
		while (read(fd_, &info, sizeof info) > 0) {
		}
	}

private:
	sigset_t child_, old_;
	int fd_;
};

// Everything the child does between fork and exec, prepared before the
// fork: the child may only make async-signal-safe calls.
struct ChildPlan {
	std::string file;
	std::vector<char*> argv, env;
	int sources[3];        // becomes descriptor 0, 1, 2; -1: closed
	std::vector<int> defaulted;  // signals back at their default
	rlim_t file_size_limit;
	bool traced;
	long descriptor_limit;  // where closing them one by one stops
};

// What a child that could not become the program says on its way out.
struct ChildFailure {
	enum Step { kDescriptors, kLimit, kTrace, kExec } step;
	int error;
};

// Closes every descriptor from 3 on but KEEP: in a call or two on Linux
// 5.9 and later, else, where the kernel lacks close_range or a seccomp
// filter refuses it, one close a descriptor below LIMIT.
bool CloseAllFromThreeBut(int keep, long limit) {
	if ((keep <= 3 || close_range(3, keep - 1, 0) == 0) && close_range(keep + 1, ~0U, 0) == 0)
		return true;
	if (errno != ENOSYS && errno != EPERM)
		return false;
	for (int fd = 3; fd < limit; fd++)
		if (fd != keep)
			close(fd);
	return true;
}

[[noreturn]] void BecomeTheProgram(const ChildPlan& plan, int failure_pipe) {
	for (int target = 0; target < 3; target++) {
		int source = plan.sources[target];
		if (source < 0)
			close(target);
		else if (source == target)
			fcntl(target, F_SETFD, 0);
		else
			dup2(source, target);
	}
	for (int signal : plan.defaulted)
		::signal(signal, SIG_DFL);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	ChildFailure failure = {ChildFailure::kExec, 0};
	rlimit limit;
	// Whatever else the harness, make or a shell left open, the program
	// gets none of it; the failure pipe stays until the exec closes it.
	if (!CloseAllFromThreeBut(failure_pipe, plan.descriptor_limit))
		failure.step = ChildFailure::kDescriptors;
	else if (plan.file_size_limit != RLIM_INFINITY &&
	         (getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
	          (limit.rlim_cur = plan.file_size_limit, setrlimit(RLIMIT_FSIZE, &limit) != 0)))
		failure.step = ChildFailure::kLimit;
	else if (plan.traced && !Tracer::BecomeTracee())
		failure.step = ChildFailure::kTrace;
	else
		execve(plan.file.c_str(), plan.argv.data(), plan.env.data());
	failure.error = errno;
	[[maybe_unused]] ssize_t sent = write(failure_pipe, &failure, sizeof failure);
	_exit(127);
}

[[noreturn]] void Throw(const ChildFailure& failure, const std::string& path) {
	switch (failure.step) {
	case ChildFailure::kDescriptors:
		throw std::system_error(failure.error, std::generic_category(), "close_range");
	case ChildFailure::kLimit:
		throw std::system_error(failure.error, std::generic_category(), "setrlimit");
	case ChildFailure::kTrace:
		ThrowPtraceError(failure.error);
	case ChildFailure::kExec:
		break;
	}
	throw std::system_error(failure.error, std::generic_category(), path);
}

// Reads the child's output to end of file and follows its stops to its
// end, for at most the time limit.  True when it still runs then.
bool Follow(pid_t pid, bool running, const ChildSignals& signals, Tracer& tracer,
            const std::vector<std::pair<int, std::function<void(std::string_view)>>>& readers,
            std::chrono::milliseconds limit, int* status) {
	Loop loop;
	for (const auto& [fd, sink] : readers)
		loop.Read(fd, sink);
	if (running)
		loop.WhenReadable(signals.fd(), [&] {
			signals.Clear();
			while (running) {
				pid_t changed = waitpid(pid, status, WNOHANG);
				if (changed < 0)
					Fail("waitpid");
				if (changed == 0)
					break;
				if (WIFSTOPPED(*status))
					tracer.Resume(pid, *status);
				else
					running = false;
			}
			if (!running)
				loop.Forget(signals.fd());
		});
	loop.Deadline("the launch's time limit", limit, [&] { loop.Stop(); });
	loop.Run();
	return running;
}

// Ends a child that is still there, stopped or not, and reaps it.  A
// traced one that sits in a stop already reported, its exit's among
// them, goes on only when told, SIGKILL or not, and may stop once more on
// its way out; for any other child the PTRACE_CONT fails, and no matter.
void Kill(pid_t pid) {
	kill(pid, SIGKILL);
	ptrace(PTRACE_CONT, pid, nullptr, nullptr);
	int status;
	while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status))
		ptrace(PTRACE_CONT, pid, nullptr, nullptr);
}

std::string EndingOf(int status) {
	if (WIFEXITED(status))
		return "exit " + std::to_string(WEXITSTATUS(status));
	return "signal " + std::to_string(WTERMSIG(status));
}

}  // namespace

std::string BuildError() {
	struct Property {
		std::string RunSettings::*field;
		std::vector<std::string> values;  // empty: any value will do
	};
	const Property properties[] = {
	    {&RunSettings::program, {}},
	    {&RunSettings::build, {}},
	    {&RunSettings::shipped, {"yes", "no"}},
	    {&RunSettings::stripped, {"yes", "no"}},
	    {&RunSettings::machine, {"i386", "x86_64"}},
	    {&RunSettings::libc, {"musl", "glibc"}},
	};
	for (const Property& property : properties) {
		const std::string& value = TheRun().*property.field;
		std::string name = NameOf(property.field);
		if (value.empty())
			return name + " is not set";
		const std::vector<std::string>& values = property.values;
		if (values.empty() || std::find(values.begin(), values.end(), value) != values.end())
			continue;
		std::string known;
		for (const std::string& v : values)
			known += " " + v;
		return name + "=" + value + " is none of" + known;
	}
	return "";
}

std::string ProgramPath() { return Required(&RunSettings::program); }
std::string BuildName() { return Required(&RunSettings::build); }
bool Shipped() { return Required(&RunSettings::shipped) == "yes"; }
bool Stripped() { return Required(&RunSettings::stripped) == "yes"; }
std::string Machine() { return Required(&RunSettings::machine); }
std::string Libc() { return Required(&RunSettings::libc); }

std::string Witness() { return TheRun().witness; }

std::vector<std::string> Emulator() {
	std::vector<std::string> words;
	std::istringstream split(TheRun().emulator);
	for (std::string word; split >> word;)
		words.push_back(word);
	return words;
}

std::string ScratchTemplate(const std::string& name) {
	return Required(&RunSettings::scratch) + "/" + name + "-XXXXXX";
}

Outcome RunProgram(const Launch& launch) { return RunEmulated(ProgramPath(), launch); }

Outcome RunEmulated(const std::string& program, const Launch& launch) {
	std::vector<std::string> argv = Emulator();
	// The emulator, a dynamic program, would take the environment for its
	// own (LD_PRELOAD, QEMU_*): it starts with none, and hands the program
	// the launch's with its own options.
	Launch emulator;
	const Launch* given = &launch;
	if (!argv.empty()) {
		for (const std::string& setting : launch.env) {
			argv.push_back("-E");
			argv.push_back(setting);
		}
		emulator = launch;
		emulator.env.clear();
		given = &emulator;
	}
	argv.push_back(program);
	argv.insert(argv.end(), launch.args.begin(), launch.args.end());
	return RunCommand(argv, *given);
}

Outcome RunCommand(const std::vector<std::string>& argv, const Launch& launch) {
	ChildPlan plan = {OnPath(argv[0]), Pointers(argv), Pointers(launch.env), {}, {},
	                  launch.file_size_limit, launch.traced, sysconf(_SC_OPEN_MAX)};
	if (plan.file.empty()) {
		errno = ENOENT;
		Fail(argv[0].c_str());
	}
	const std::vector<int>& ignored = launch.ignored_signals;
	for (int signal : kHarnessIgnores)
		if (std::find(ignored.begin(), ignored.end(), signal) == ignored.end())
			plan.defaulted.push_back(signal);

	const Channel* channels[3] = {&launch.in, &launch.out, &launch.err};
	std::vector<Descriptor> sources, readers;
	sources.reserve(3);
	readers.reserve(3);
	Child children[3];
	for (int target = 0; target < 3; target++) {
		children[target] = Prepare(*channels[target]);
		plan.sources[target] = children[target].source;
		sources.emplace_back(children[target].source);
		readers.emplace_back(children[target].reader);
	}
	Descriptor out_reader(launch.out_reader);

	ChildSignals signals;
	int failure_pipe[2];
	if (pipe2(failure_pipe, O_CLOEXEC) != 0)
		Fail("pipe2");
	Descriptor failures(failure_pipe[0]);
	pid_t pid = fork();
	if (pid == 0)
		BecomeTheProgram(plan, failure_pipe[1]);
	close(failure_pipe[1]);
	if (pid < 0)
		Fail("fork");
	sources.clear();

	Tracer tracer;
	int status = 0;
	bool running = true;
	try {
		running = !launch.traced || tracer.Begin(pid, &status);
	} catch (...) {
		Kill(pid);
		throw;
	}
	// End of file once the exec succeeded, the child's failure otherwise.
	ChildFailure failure;
	if (read(failures.get(), &failure, sizeof failure) == sizeof failure) {
		if (running)
			Kill(pid);
		Throw(failure, argv[0]);
	}

	Outcome outcome;
	std::vector<std::pair<int, std::function<void(std::string_view)>>> open;
	int out = children[1].reader >= 0 ? children[1].reader : launch.out_reader;
	if (out >= 0 && launch.out_sink)
		open.push_back({out, launch.out_sink});
	else if (out >= 0)
		open.push_back({out, [&outcome](std::string_view bytes) { outcome.out.append(bytes); }});
	if (children[2].reader >= 0)
		open.push_back({children[2].reader, [&outcome](std::string_view bytes) { outcome.err.append(bytes); }});
	try {
		running = Follow(pid, running, signals, tracer, open, launch.time_limit, &status);
	} catch (...) {
		Kill(pid);
		throw;
	}
	if (running) {
		Kill(pid);
		outcome.ending = "timed out";
	} else {
		outcome.ending = EndingOf(status);
	}
	outcome.calls = tracer.calls();
	outcome.peak_kib = tracer.peak_kib();
	return outcome;
}

namespace {

// Ends each child of the harness, and says which, "PID (NAME)" each;
// throws when the kernel's list of them cannot be read.
std::string EndChildren() {
	std::string list = "/proc/self/task/" + std::to_string(getpid()) + "/children";
	std::ifstream children(list);
	if (!children)
		throw std::runtime_error(list + " cannot be read");
	std::string ended;
	for (pid_t pid; children >> pid;) {
		std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
		std::string name;
		std::getline(comm, name);
		Kill(pid);
		ended += (ended.empty() ? "" : ", ") + std::to_string(pid) + " (" + name + ")";
	}
	return ended;
}

}  // namespace

std::string EndChildrenLeft() {
	std::string left;
	int status;
	pid_t ended;
	// Most often there is none, and this is all it costs.
	while ((ended = waitpid(-1, &status, WNOHANG | __WALL)) > 0)
		left += (left.empty() ? "" : ", ") + std::to_string(ended) + " (ended, not reaped)";
	if (ended < 0)
		return left;
	// The harness is the subreaper of all it starts: each child ended may
	// hand it grandchildren, so it looks again until it has no child.
	try {
		for (int round = 0; round < 100 && ended >= 0; round++) {
			std::string found = EndChildren();
			left += (left.empty() || found.empty() ? "" : ", ") + found;
			ended = waitpid(-1, &status, WNOHANG | __WALL);
		}
	} catch (const std::runtime_error& error) {
		left += (left.empty() ? "" : "; ") + std::string(error.what());
	}
	return left;
}

std::string Report(std::vector<int> descriptors, std::vector<std::string> env) {
	std::sort(descriptors.begin(), descriptors.end());
	std::sort(env.begin(), env.end());
	std::string report;
	for (int fd : descriptors)
		report += "descriptor " + std::to_string(fd) + "\n";
	for (const std::string& setting : env)
		report += "environment " + setting + "\n";
	return report;
}

std::string Holdings() {
	std::vector<int> descriptors;
	std::error_code unreadable;
	for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", unreadable))
		descriptors.push_back(std::stoi(entry.path().filename()));
	// The listing's own descriptor, which is closed by now.
	descriptors.erase(std::remove_if(descriptors.begin(), descriptors.end(),
	                                 [](int fd) { return fcntl(fd, F_GETFD) < 0; }),
	                  descriptors.end());
	std::vector<std::string> env;
	for (char** setting = environ; *setting != nullptr; setting++)
		env.push_back(*setting);
	return Report(descriptors, env);
}

namespace {
std::string harness_holdings;
}

void RecordHarnessHoldings() { harness_holdings = Holdings(); }
const std::string& HarnessHoldingsAtStart() { return harness_holdings; }
