#include "launch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace {

constexpr auto kTimeLimit = std::chrono::seconds(5);

[[noreturn]] void Fail(const char* what) {
	throw std::system_error(errno, std::generic_category(), what);
}

std::string Required(const char* name) {
	const char* value = std::getenv(name);
	if (value == nullptr || *value == '\0')
		throw std::runtime_error(std::string(name) + " is not set");
	return value;
}

std::vector<char*> Pointers(const std::vector<std::string>& strings) {
	std::vector<char*> pointers;
	for (const std::string& s : strings)
		pointers.push_back(const_cast<char*>(s.c_str()));
	pointers.push_back(nullptr);
	return pointers;
}

struct Child {
	int source = -1;  // the descriptor that becomes the child's, in the parent
	int reader = -1;  // the parent's end of a capture
};

Child Prepare(const Stream& stream) {
	Child child;
	switch (stream.kind) {
	case Stream::kCapture: {
		int ends[2];
		if (pipe2(ends, O_CLOEXEC) != 0)
			Fail("pipe2");
		child.reader = ends[0];
		child.source = ends[1];
		break;
	}
	case Stream::kDevNull:
		child.source = open("/dev/null", O_RDWR | O_CLOEXEC);
		if (child.source < 0)
			Fail("open /dev/null");
		break;
	case Stream::kFd:
		child.source = stream.fd;
		break;
	case Stream::kClosed:
		break;
	}
	return child;
}

// Reads every open reader until end of file; false when time ran out.
bool Drain(std::vector<std::pair<int, std::string*>> readers,
           std::chrono::steady_clock::time_point deadline) {
	while (!readers.empty()) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		    deadline - std::chrono::steady_clock::now());
		if (left.count() <= 0)
			return false;
		std::vector<pollfd> polled;
		for (auto& [fd, sink] : readers)
			polled.push_back({fd, POLLIN, 0});
		if (poll(polled.data(), polled.size(), left.count()) < 0 && errno != EINTR)
			Fail("poll");
		for (size_t i = polled.size(); i-- > 0;) {
			if (polled[i].revents == 0)
				continue;
			char buffer[4096];
			ssize_t n = read(polled[i].fd, buffer, sizeof buffer);
			if (n > 0) {
				readers[i].second->append(buffer, n);
				continue;
			}
			// A pty master reports EIO once the last slave has closed.
			if (n < 0 && errno != EIO)
				Fail("read");
			readers.erase(readers.begin() + i);
		}
	}
	return true;
}

std::string Ending(pid_t pid, std::chrono::steady_clock::time_point deadline) {
	int status;
	for (;;) {
		pid_t done = waitpid(pid, &status, WNOHANG);
		if (done == pid)
			break;
		if (done < 0)
			Fail("waitpid");
		if (std::chrono::steady_clock::now() >= deadline) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			return "timed out";
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	if (WIFEXITED(status))
		return "exit " + std::to_string(WEXITSTATUS(status));
	return "signal " + std::to_string(WTERMSIG(status));
}

}  // namespace

std::string BuildError() {
	struct Property {
		const char* name;
		std::vector<std::string> values;  // empty: any value will do
	};
	const Property properties[] = {
	    {"B", {}},
	    {"B_BUILD", {}},
	    {"B_PLACE", {}},
	    {"B_SHIPPED", {"yes", "no"}},
	    {"B_MACHINE", {"i386", "x86_64"}},
	    {"B_LIBC", {"musl", "glibc"}},
	};
	for (const Property& property : properties) {
		const char* value = std::getenv(property.name);
		if (value == nullptr || *value == '\0')
			return std::string(property.name) + " is not set";
		const std::vector<std::string>& values = property.values;
		if (values.empty() || std::find(values.begin(), values.end(), value) != values.end())
			continue;
		std::string known;
		for (const std::string& v : values)
			known += " " + v;
		return std::string(property.name) + "=" + value + " is none of" + known;
	}
	return "";
}

std::string ProgramPath() { return Required("B"); }
std::string BuildName() { return Required("B_BUILD"); }
std::string Place() { return Required("B_PLACE"); }
bool Shipped() { return Required("B_SHIPPED") == "yes"; }
std::string Machine() { return Required("B_MACHINE"); }
std::string Libc() { return Required("B_LIBC"); }

std::vector<std::string> Emulator() {
	std::vector<std::string> words;
	const char* emulator = std::getenv("B_EMULATOR");
	std::istringstream split(emulator != nullptr ? emulator : "");
	for (std::string word; split >> word;)
		words.push_back(word);
	return words;
}

std::string ScratchTemplate(const std::string& name) {
	const char* directory = std::getenv("TMPDIR");
	if (directory == nullptr || *directory == '\0')
		directory = "/tmp";
	return std::string(directory) + "/" + name + "-XXXXXX";
}

Outcome Start(const Launch& launch) {
	std::vector<std::string> argv = launch.wrapper;
	std::vector<std::string> emulator = Emulator();
	argv.insert(argv.end(), emulator.begin(), emulator.end());
	argv.push_back(ProgramPath());
	argv.insert(argv.end(), launch.args.begin(), launch.args.end());
	return RunCommand(argv, launch);
}

Outcome RunCommand(const std::vector<std::string>& argv, const Launch& launch) {
	const std::string& path = argv[0];
	std::vector<std::string> env;
	if (launch.env) {
		env = *launch.env;
	} else {
		for (char** e = environ; *e != nullptr; e++)
			env.push_back(*e);
	}

	const Stream* streams[3] = {&launch.in, &launch.out, &launch.err};
	Child children[3];
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	for (int target = 0; target < 3; target++) {
		children[target] = Prepare(*streams[target]);
		if (children[target].source < 0)
			posix_spawn_file_actions_addclose(&actions, target);
		else
			posix_spawn_file_actions_adddup2(&actions, children[target].source, target);
	}

	posix_spawnattr_t attributes;
	posix_spawnattr_init(&attributes);
	sigset_t signals;
	sigemptyset(&signals);
	posix_spawnattr_setsigmask(&attributes, &signals);
	const std::vector<int>& ignored = launch.ignored_signals;
	for (int signal : kHarnessIgnores)
		if (std::find(ignored.begin(), ignored.end(), signal) == ignored.end())
			sigaddset(&signals, signal);
	posix_spawnattr_setsigdefault(&attributes, &signals);
	posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

	// The child inherits the limit; the harness writes nothing before it
	// has its own back.
	rlimit own;
	bool limited = launch.file_size_limit != RLIM_INFINITY;
	if (limited) {
		getrlimit(RLIMIT_FSIZE, &own);
		rlimit child = {launch.file_size_limit, own.rlim_max};
		if (setrlimit(RLIMIT_FSIZE, &child) != 0)
			Fail("setrlimit");
	}
	pid_t pid;
	int spawned = posix_spawnp(&pid, path.c_str(), &actions, &attributes,
	                          Pointers(argv).data(), Pointers(env).data());
	if (limited)
		setrlimit(RLIMIT_FSIZE, &own);
	posix_spawnattr_destroy(&attributes);
	posix_spawn_file_actions_destroy(&actions);
	for (Child& child : children)
		if (child.source >= 0)
			close(child.source);
	if (spawned != 0) {
		errno = spawned;
		Fail(path.c_str());
	}

	Outcome outcome;
	std::vector<std::pair<int, std::string*>> readers;
	int out_reader = children[1].reader >= 0 ? children[1].reader : launch.out_reader;
	if (out_reader >= 0)
		readers.push_back({out_reader, &outcome.out});
	if (children[2].reader >= 0)
		readers.push_back({children[2].reader, &outcome.err});

	auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
	bool drained = Drain(readers, deadline);
	outcome.ending = Ending(pid, drained ? deadline : std::chrono::steady_clock::now());
	for (auto& [fd, sink] : readers)
		close(fd);
	return outcome;
}
