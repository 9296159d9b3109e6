#include "machine.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "guest/protocol.h"
#include "lib/command.h"
#include "qmp.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// The kernel's own words that it panicked: with panic=-1 and no pvpanic
// driver in the guest, a panic ends the machine as a guest reset does,
// and only the console tells the two apart.  The one place where a
// foreign program's words are read.
bool KernelPanicked(const std::string& console_line) {
	return console_line.find("Kernel panic") != std::string::npos;
}

std::pair<Descriptor, Descriptor> SocketPair() {
	int ends[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
		Fail("socketpair");
	return {Descriptor(ends[0]), Descriptor(ends[1])};
}

std::pair<Descriptor, Descriptor> Pipe() {
	int ends[2];
	if (pipe2(ends, O_CLOEXEC) != 0)
		Fail("pipe2");
	return {Descriptor(ends[0]), Descriptor(ends[1])};
}

Descriptor OpenFile(const std::string& path, int flags) {
	Descriptor file(open(path.c_str(), flags | O_CLOEXEC, 0644));
	if (file.get() < 0)
		Fail(path);
	return file;
}

// A child that runs ARGV, GIVEN[N] its descriptor N, and no other; it
// ends with the runner, however the runner ends.
struct Child {
	pid_t pid;
	Descriptor pidfd;
};

Child Spawn(const std::vector<std::string>& argv, const std::vector<int>& given) {
	std::vector<char*> pointers = Pointers(argv);
	// Out of the way of the numbers that they become.
	std::vector<Descriptor> high;
	for (int fd : given) {
		high.emplace_back(fcntl(fd, F_DUPFD_CLOEXEC, 100));
		if (high.back().get() < 0)
			Fail("fcntl");
	}
	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid < 0)
		Fail("fork");
	if (pid == 0) {
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		if (getppid() != parent)
			_exit(127);
		for (size_t target = 0; target < high.size(); target++)
			dup2(high[target].get(), static_cast<int>(target));
		close_range(static_cast<unsigned>(high.size()), ~0U, 0);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		signal(SIGPIPE, SIG_DFL);
		execv(pointers[0], pointers.data());
		_exit(127);
	}
	Descriptor pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
	if (pidfd.get() < 0) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
		Fail("pidfd_open");
	}
	return {pid, std::move(pidfd)};
}

// Its exit status, or 128 and the signal that ended it.
int Reap(pid_t pid) {
	int status;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			Fail("waitpid");
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Seconds(std::chrono::seconds seconds) { return std::to_string(seconds.count()) + " s"; }

std::string FirstLine(const std::string& path) {
	std::ifstream file(path);
	std::string line;
	std::getline(file, line);
	return line;
}

// The fields of a console line after its TAG, or nothing when it is
// another line.
std::optional<std::vector<std::string>> Fields(const std::string& line, const char* tag) {
	std::string head = std::string(tag) + " ";
	if (line.rfind(head, 0) != 0)
		return std::nullopt;
	std::vector<std::string> fields;
	size_t at = head.size();
	while (at <= line.size()) {
		size_t end = line.find(' ', at);
		fields.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
		at = end == std::string::npos ? line.size() + 1 : end + 1;
	}
	return fields;
}

}  // namespace

std::vector<std::string> Machine::Command() const {
	std::vector<std::string> command = {plan_.qemu, "-accel", plan_.accel, "-cpu", plan_.cpu, "-m",
	    std::to_string(plan_.memory_mib), "-machine", plan_.machine_type, "-nodefaults", "-no-user-config",
	    "-display", "none", "-nic", "none", "-no-reboot",
	    "-chardev", "socket,id=monitor,fd=3", "-mon", "chardev=monitor,mode=control",
	    "-chardev", "socket,id=console,fd=4", "-serial", "chardev:console",
	    "-chardev", "socket,id=stream,fd=5", "-serial", "chardev:stream",
	    "-kernel", plan_.kernel, "-initrd", plan_.loader, "-append", plan_.append,
	    "-fw_cfg", std::string("name=") + protocol::kRunFile + ",file=" + OptionValue(plan_.run_file)};
	if (!plan_.files.empty())
		command.insert(command.end(), {"-fw_cfg", std::string("name=") + protocol::kFilesFile + ",file=" +
		                                              OptionValue(plan_.files)});
	if (!plan_.save_as.empty())
		command.insert(command.end(), {"-fw_cfg", std::string("name=") + protocol::kHoldFile + ",string=yes"});
	if (!plan_.incoming.empty())
		command.insert(command.end(), {"-incoming", "fd:6"});
	return command;
}

void Machine::Stop(const std::string& how, const std::string& why) {
	if (stopped_ || end_.ended_at)
		return;
	stopped_ = true;
	end_.how = how;
	end_.why = why;
	if (pid_ > 0)
		kill(pid_, SIGKILL);
}

void Machine::OnConsole(const std::string& line) {
	console_log_ << line << "\n" << std::flush;
	if (KernelPanicked(line) && panic_.empty())
		panic_ = line;
	if (auto fields = Fields(line, protocol::kLoaderWaiting); fields && fields->size() >= 2) {
		end_.waited = true;
		end_.waited_at = Clock::now();
		end_.boot_uptime = (*fields)[1];
		loop_.Cancel(Named("the boot"));
		if (!plan_.save_as.empty() && held_)
			save_waits_ = true;
		else if (!plan_.save_as.empty())
			BeginSave();
		if (waited)
			waited();
	} else if (auto fields = Fields(line, protocol::kLoaderTook); fields && fields->size() >= 2) {
		end_.taken_at = Clock::now();
		end_.boot_uptime = (*fields)[1];
		loop_.Cancel(Named("the restore"));
		if (!plan_.incoming.empty() && (*fields)[0] != plan_.loader_id) {
			Stop(ending::kNotStarted, "its loader is the build " + (*fields)[0] + ", not " + plan_.loader_id);
			return;
		}
		end_.took = true;
		loop_.Deadline(Named("the run"), deadlines_.run, [this] {
			Stop(ending::kTimeLimit, "the guest did not finish within " + Seconds(deadlines_.run) +
			                               " of taking the run");
		});
	} else if (line.rfind(protocol::kLoaderFailed, 0) == 0) {
		// It waits for ever once it failed: no harness will start.
		Stop(ending::kNotStarted, "the loader failed: " + line.substr(strlen(protocol::kLoaderFailed)));
	} else if (Fields(line, protocol::kHarnessStarted)) {
		end_.harness_at = Clock::now();
	}
}

void Machine::OnEvent(const Json::Value& event) {
	std::string name = Text(event, "event");
	const Json::Value& data = Member(event, "data");
	if (name == "SHUTDOWN") {
		// Judged once the console has been read to its end.
		shutdown_ = Text(data, "reason");
	} else if (name == "STOP") {
		// KVM's internal error pauses the machine for good.
		qmp_->Execute("query-status", Json::Value(Json::objectValue), [this](const Json::Value& status, const std::string&) {
			if (Text(status, "status") == "internal-error") {
				end_.internal_error = true;
				Stop(ending::kInternalError, "qemu-system-i386 stopped the machine on an internal error of " +
				                                   plan_.accel);
			}
		});
	} else if (name == "MIGRATION") {
		std::string status = Text(data, "status");
		if (status == "completed") {
			migrated_ = true;
			if (piped_)
				EndSave("");
		} else if (status == "failed" || status == "cancelled") {
			EndSave("qemu's migration ended " + status);
		}
	}
}

// The machine's state, through a pipe that qemu writes and this empties
// into the snapshot's file as it fills; qemu's own limit, 32 MiB/s,
// would take a second.
void Machine::BeginSave() {
	end_.save_began_at = Clock::now();
	loop_.Deadline(Named("the save"), deadlines_.save,
	               [this] { EndSave("the save did not end within " + Seconds(deadlines_.save)); });
	try {
		snapshot_ = OpenFile(plan_.save_as, O_WRONLY | O_CREAT | O_TRUNC);
	} catch (const std::system_error& error) {
		EndSave(error.what());
		return;
	}
	auto [reader, writer] = Pipe();
	snapshot_pipe_ = std::move(reader);
	int fd = snapshot_pipe_.get();
	loop_.Read(
	    fd,
	    [this](std::string_view bytes) {
		    for (size_t done = 0; done < bytes.size() && snapshot_.get() >= 0;) {
			    ssize_t n = write(snapshot_.get(), bytes.data() + done, bytes.size() - done);
			    if (n < 0 && errno != EINTR) {
				    EndSave(std::string("writing the snapshot: ") + strerror(errno));
				    return;
			    }
			    done += n > 0 ? n : 0;
		    }
	    },
	    [this] {
		    piped_ = true;
		    if (migrated_)
			    EndSave("");
	    });
	qmp_->Execute("migrate-set-parameters", JsonObject({{"max-bandwidth", Json::Int64{107374182400}}}));
	auto passed = std::make_shared<Descriptor>(std::move(writer));
	qmp_->Execute("getfd", JsonObject({{"fdname", "snapshot"}}),
	              [passed](const Json::Value&, const std::string&) { *passed = Descriptor(); }, passed->get());
	qmp_->Execute("migrate", JsonObject({{"uri", "fd:snapshot"}}), [this](const Json::Value&, const std::string& error) {
		if (!error.empty())
			EndSave("qemu's migration: " + error);
	});
}

void Machine::EndSave(const std::string& failure) {
	if (end_.save_failure)
		return;
	end_.save_failure = failure;
	end_.saved_at = Clock::now();
	loop_.Cancel(Named("the save"));
	if (snapshot_pipe_.get() >= 0)
		loop_.Forget(snapshot_pipe_.get());
	snapshot_pipe_ = Descriptor();
	if (failure.empty() && fsync(snapshot_.get()) != 0)
		end_.save_failure = std::string("writing the snapshot: ") + strerror(errno);
	snapshot_ = Descriptor();
	std::optional<std::string> word = plan_.saved(*end_.save_failure);
	if (!word) {
		qmp_->Execute("quit");
		return;
	}
	qmp_->Execute("cont");
	loop_.Write(console_.get(), *word + "\n");
}

void Machine::PumpIncoming() {
	ssize_t n = splice(incoming_.get(), &incoming_at_, incoming_pipe_.get(), nullptr, 1 << 20,
	                   SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
	if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR)))
		return;
	// The whole snapshot, or a qemu that stopped reading: either way its
	// end is qemu's to see.
	loop_.Forget(incoming_pipe_.get());
	incoming_pipe_ = Descriptor();
}

// How the machine ended, once qemu has, and all it said has been read.
void Machine::Judge() {
	if (stopped_)
		return;
	if (shutdown_ == "guest-shutdown") {
		end_.how = ending::kPoweredOff;
		end_.why = "the guest powered off";
	} else if (shutdown_ == "guest-reset" && !panic_.empty()) {
		end_.how = ending::kPanicked;
		end_.why = panic_;
	} else if (shutdown_ == "guest-reset") {
		end_.how = ending::kReset;
		end_.why = "the guest reset itself, which -no-reboot ends";
	} else {
		end_.how = ending::kQemuFailed + std::to_string(status_);
		end_.why = FirstLine(plan_.logs + "/qemu");
		if (end_.why.empty())
			end_.why = "it ended" + (shutdown_.empty() ? std::string() : ", " + shutdown_);
		if (end_.why.rfind("qemu-system-i386:", 0) != 0)
			end_.why = "qemu-system-i386: " + end_.why;
	}
}

void Machine::Start() {
	console_log_.open(plan_.logs + "/console", std::ios::trunc);
	qmp_log_.open(plan_.logs + "/qmp", std::ios::trunc);
	Descriptor messages = OpenFile(plan_.logs + "/qemu", O_WRONLY | O_CREAT | O_TRUNC);
	Descriptor nothing = OpenFile("/dev/null", O_RDWR);
	auto [monitor, monitor_end] = SocketPair();
	auto [console, console_end] = SocketPair();
	auto [stream, stream_end] = SocketPair();
	monitor_ = std::move(monitor);
	console_ = std::move(console);
	stream_ = std::move(stream);
	std::vector<int> given = {nothing.get(), nothing.get(), messages.get(), monitor_end.get(), console_end.get(),
	                          stream_end.get()};
	Descriptor incoming_end;
	if (!plan_.incoming.empty()) {
		try {
			incoming_ = OpenFile(plan_.incoming, O_RDONLY);
		} catch (const std::system_error& error) {
			stopped_ = true;
			end_.how = ending::kNotStarted;
			end_.why = error.what();
			return;
		}
		auto [reader, writer] = Pipe();
		incoming_pipe_ = std::move(writer);
		incoming_end = std::move(reader);
		fcntl(incoming_pipe_.get(), F_SETPIPE_SZ, 1 << 20);
		fcntl(incoming_pipe_.get(), F_SETFL, O_NONBLOCK);
		given.push_back(incoming_end.get());
	}
	if (!plan_.result.empty())
		result_ = OpenFile(plan_.result, O_WRONLY | O_CREAT | O_TRUNC);
	end_.started = Clock::now();
	Child qemu = Spawn(Command(), given);
	pid_ = qemu.pid;
	pidfd_ = std::move(qemu.pidfd);
	monitor_end = Descriptor();
	console_end = Descriptor();
	stream_end = Descriptor();
	incoming_end = Descriptor();

	qmp_ = std::make_unique<Qmp>(loop_, monitor_.get(), qmp_log_, [this](const Json::Value& event) { OnEvent(event); });
	if (!plan_.save_as.empty()) {
		Json::Value capabilities(Json::arrayValue);
		capabilities.append(JsonObject({{"capability", "events"}, {"state", true}}));
		qmp_->Execute("migrate-set-capabilities", JsonObject({{"capabilities", capabilities}}));
	}
	loop_.ReadLines(console_.get(), [this](const std::string& line) { OnConsole(line); },
	                [this](const std::string& cut) {
		                if (!cut.empty())
			                OnConsole(cut);
	                });
	loop_.Read(stream_.get(), [this](std::string_view bytes) {
		std::string whole = end_.stream.Take(bytes);
		for (size_t done = 0; done < whole.size() && result_.get() >= 0;) {
			ssize_t n = write(result_.get(), whole.data() + done, whole.size() - done);
			if (n < 0 && errno != EINTR)
				Fail(plan_.result);
			done += n > 0 ? n : 0;
		}
	});
	if (incoming_pipe_.get() >= 0)
		loop_.WhenWritable(incoming_pipe_.get(), [this] { PumpIncoming(); });
	loop_.WhenReadable(pidfd_.get(), [this] {
		loop_.Forget(pidfd_.get());
		status_ = Reap(pid_);
		pid_ = -1;
		end_.ended_at = Clock::now();
		for (const char* deadline : {"the boot", "the restore", "the save", "the run"})
			loop_.Cancel(Named(deadline));
		if (snapshot_pipe_.get() >= 0 && !migrated_)
			EndSave("qemu ended before its migration did");
		if (ended)
			ended();
	});
	if (plan_.incoming.empty())
		loop_.Deadline(Named("the boot"), deadlines_.boot, [this] {
			Stop(ending::kTimeLimit, "its loader did not wait for a run within " + Seconds(deadlines_.boot));
		});
	else
		loop_.Deadline(Named("the restore"), deadlines_.restore, [this] {
			Stop(ending::kTimeLimit, "its loader took no run within " + Seconds(deadlines_.restore));
		});
}

MachineEnd Machine::End() {
	Judge();
	return end_;
}

Machine::Machine(const MachinePlan& plan, const Deadlines& deadlines, Loop& loop)
    : plan_(plan), deadlines_(deadlines), loop_(loop) {}

// A machine that is still there when its owner goes, as when the runner
// fails, goes with it.
Machine::~Machine() {
	if (pid_ > 0) {
		kill(pid_, SIGKILL);
		Reap(pid_);
	}
}

std::string Machine::Named(const char* deadline) const { return plan_.accel + ": " + deadline; }

void Machine::ReleaseTheSave() {
	held_ = false;
	if (save_waits_)
		BeginSave();
}

MachineEnd RunMachine(const MachinePlan& plan, const Deadlines& deadlines) {
	Loop loop;
	Machine machine(plan, deadlines, loop);
	machine.Start();
	loop.Run();
	return machine.End();
}

std::string OptionValue(const std::string& value) {
	std::string doubled;
	for (char c : value)
		doubled += c == ',' ? std::string(",,") : std::string(1, c);
	return doubled;
}

QemuFacts DescribeQemu(const std::string& qemu) {
	QemuFacts facts;
	Loop loop;
	// Answers come at once, or never.
	loop.Deadline("qemu's answer", std::chrono::seconds(15), [&loop] { loop.Stop(); });
	auto [monitor, monitor_end] = SocketPair();
	Descriptor nothing = OpenFile("/dev/null", O_RDWR);
	Child asked = Spawn({qemu, "-machine", "none", "-nodefaults", "-no-user-config", "-display", "none",
	                     "-chardev", "socket,id=monitor,fd=3", "-mon", "chardev=monitor,mode=control"},
	                    {nothing.get(), nothing.get(), nothing.get(), monitor_end.get()});
	monitor_end = Descriptor();
	std::ostringstream unlogged;
	Qmp qmp(loop, monitor.get(), unlogged, [](const Json::Value&) {});
	qmp.Execute("query-version", Json::Value(Json::objectValue), [&](const Json::Value& version, const std::string&) {
		// It answers, so whatever was in front of it has exec'ed it.
		std::error_code gone;
		facts.program = std::filesystem::read_symlink("/proc/" + std::to_string(asked.pid) + "/exe", gone);
		const Json::Value& numbers = Member(version, "qemu");
		facts.version = std::to_string(Member(numbers, "major").asInt()) + "." +
		                std::to_string(Member(numbers, "minor").asInt()) + "." +
		                std::to_string(Member(numbers, "micro").asInt()) + " " + Text(version, "package");
	});
	// Told to quit only once it has answered: a qemu that has ended, not yet
	// reaped, no longer names its program.
	qmp.Execute("query-machines", Json::Value(Json::objectValue), [&](const Json::Value& machines, const std::string&) {
		for (const Json::Value& machine : machines)
			if (Text(machine, "alias") == "pc")
				facts.machine = Text(machine, "name");
		qmp.Execute("quit");
	});
	loop.WhenReadable(asked.pidfd.get(), [&] {
		loop.Forget(asked.pidfd.get());
		Reap(asked.pid);
		asked.pid = -1;
	});
	loop.Run();
	if (asked.pid > 0) {
		kill(asked.pid, SIGKILL);
		Reap(asked.pid);
	}
	if (facts.program.empty() || facts.version.empty() || facts.machine.empty())
		throw std::runtime_error(qemu + " did not say what it is through QMP");

	// Its firmware's directories, one a line.
	auto [reader, writer] = Pipe();
	Child listed = Spawn({qemu, "-L", "help"}, {nothing.get(), writer.get(), nothing.get()});
	writer = Descriptor();
	Loop listing;
	listing.ReadLines(reader.get(), [&](const std::string& line) {
		if (!line.empty())
			facts.firmware_directories.push_back(line);
	});
	listing.Deadline("qemu's answer", std::chrono::seconds(15), [&] { kill(listed.pid, SIGKILL); });
	listing.Run();
	Reap(listed.pid);
	return facts;
}
