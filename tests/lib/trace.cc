#include "trace.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The calls that the checks name, by their number in one architecture.
struct Call {
	const char* name;
	uint64_t number;
};

struct Architecture {
	uint32_t arch;
	const char* name;
	Call calls[5];
	unsigned iovec_size;  // of struct iovec in that architecture
};

constexpr Architecture kArchitectures[] = {
    {AUDIT_ARCH_I386, "i386",
     {{"write", 4}, {"writev", 146}, {"exit_group", 252}, {"set_thread_area", 243},
      {"set_tid_address", 258}},
     8},
    {AUDIT_ARCH_X86_64, "x86_64",
     {{"write", 1}, {"writev", 20}, {"exit_group", 231}, {"set_thread_area", 205},
      {"set_tid_address", 218}},
     16},
};

const Architecture* ArchitectureOf(const SystemCall& call) {
	for (const Architecture& architecture : kArchitectures)
		if (architecture.arch == call.arch)
			return &architecture;
	return nullptr;
}

// A write larger than this is not read back: no check needs it.
constexpr uint64_t kLargestRead = 64 * 1024;
constexpr uint64_t kMostIovecs = 1024;

long Ptrace(__ptrace_request request, pid_t pid, void* address, long data) {
	long result = ptrace(request, pid, address, data);
	if (result == -1)
		ThrowPtraceError(errno);
	return result;
}

std::string Quoted(const std::string& bytes) {
	std::string quoted = "\"";
	for (unsigned char c : bytes) {
		char escape[8];
		if (c == '\n')
			quoted += "\\n";
		else if (c == '"' || c == '\\')
			quoted += std::string("\\") + static_cast<char>(c);
		else if (c >= 0x20 && c < 0x7f)
			quoted += static_cast<char>(c);
		else if (snprintf(escape, sizeof escape, "\\x%02x", c) > 0)
			quoted += escape;
	}
	return quoted + "\"";
}

// VmHWM, read while the process still has its memory: wait4's ru_maxrss
// would include what the harness's child had before its exec.
std::optional<long> PeakKib(pid_t pid) {
	FILE* status = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
	if (status == nullptr)
		return std::nullopt;
	std::optional<long> peak;
	char line[256];
	while (fgets(line, sizeof line, status) != nullptr)
		if (strncmp(line, "VmHWM:", 6) == 0)
			peak = strtol(line + 6, nullptr, 10);
	fclose(status);
	return peak;
}

}  // namespace

void ThrowPtraceError(int error) {
	if (error == EPERM || error == ENOSYS)
		throw TracingRefused(error, std::generic_category(), "ptrace");
	throw std::system_error(error, std::generic_category(), "ptrace");
}

std::string Name(const SystemCall& call) {
	if (const Architecture* architecture = ArchitectureOf(call))
		for (const Call& known : architecture->calls)
			if (known.number == call.number)
				return known.name;
	return "#" + std::to_string(call.number);
}

std::vector<std::string> Names(const std::vector<SystemCall>& calls) {
	std::vector<std::string> names;
	for (const SystemCall& call : calls)
		names.push_back(Name(call));
	return names;
}

bool IsWrite(const SystemCall& call) {
	std::string name = Name(call);
	return name == "write" || name == "writev";
}

bool IsExitGroup(const SystemCall& call) { return Name(call) == "exit_group"; }

std::string Describe(const SystemCall& call) {
	const Architecture* architecture = ArchitectureOf(call);
	char text[128];
	if (architecture != nullptr)
		snprintf(text, sizeof text, "%s ", architecture->name);
	else
		snprintf(text, sizeof text, "arch 0x%x ", call.arch);
	std::string described = text + Name(call);
	if (IsWrite(call)) {
		described += "(" + std::to_string(call.args[0]) + ", ";
		described += call.written ? Quoted(*call.written) : "(unreadable)";
		described += ")";
	} else if (IsExitGroup(call)) {
		described += "(" + std::to_string(static_cast<int64_t>(call.args[0])) + ")";
	} else {
		snprintf(text, sizeof text, "(0x%llx, 0x%llx, 0x%llx, ...)",
		         static_cast<unsigned long long>(call.args[0]),
		         static_cast<unsigned long long>(call.args[1]),
		         static_cast<unsigned long long>(call.args[2]));
		described += text;
	}
	if (call.result)
		described += " = " + std::to_string(*call.result);
	return described;
}

std::string Describe(const std::vector<SystemCall>& calls) {
	std::string described;
	for (const SystemCall& call : calls)
		described += "  " + Describe(call) + "\n";
	return described.empty() ? "  no system call\n" : described;
}

bool Tracer::BecomeTracee() {
	return ptrace(PTRACE_TRACEME, 0, nullptr, 0) == 0 && raise(SIGSTOP) == 0;
}

bool Tracer::Begin(pid_t pid, int* status) {
	if (waitpid(pid, status, 0) != pid)
		throw std::system_error(errno, std::generic_category(), "waitpid");
	if (!WIFSTOPPED(*status))
		return false;
	// The child dies with the harness, and stops at its exec, from which
	// on each call stops it twice, at entry and exit, told apart from the
	// other stops by SIGTRAP | 0x80; it stops once more as it exits.
	Ptrace(PTRACE_SETOPTIONS, pid, nullptr,
	       PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC | PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXIT);
	Ptrace(PTRACE_CONT, pid, nullptr, 0);
	return true;
}

void Tracer::Resume(pid_t pid, int status) {
	int signal = 0;
	if (status >> 8 == (SIGTRAP | PTRACE_EVENT_EXEC << 8)) {
		executed_ = true;
		// The memory of the new image: a descriptor opened before the exec
		// would show the old one.
		memory_ = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
	} else if (status >> 8 == (SIGTRAP | PTRACE_EVENT_EXIT << 8)) {
		peak_kib_ = PeakKib(pid);
	} else if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
		Record(pid);
	} else {
		signal = WSTOPSIG(status);
	}
	Ptrace(executed_ ? PTRACE_SYSCALL : PTRACE_CONT, pid, nullptr, signal);
}

void Tracer::Record(pid_t pid) {
	__ptrace_syscall_info info;
	Ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info),
	       reinterpret_cast<long>(&info));
	// The first stop after the exec is the exit of execve itself.
	if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
		SystemCall call = {info.arch, info.entry.nr, {}, std::nullopt, std::nullopt};
		for (int i = 0; i < 6; i++)
			call.args[i] = info.entry.args[i];
		if (IsWrite(call))
			call.written = Written(call);
		calls_.push_back(call);
		in_call_ = true;
	} else if (info.op == PTRACE_SYSCALL_INFO_EXIT && in_call_) {
		calls_.back().result = info.exit.rval;
		in_call_ = false;
	}
}

// The child's memory through /proc/PID/mem, whose 64-bit offsets reach a
// 64-bit child's addresses from a 32-bit harness too.
std::optional<std::string> Tracer::Read(uint64_t address, uint64_t size) const {
	if (memory_ < 0 || size > kLargestRead)
		return std::nullopt;
	std::string bytes(size, '\0');
	if (size > 0 && pread64(memory_, bytes.data(), size, static_cast<off64_t>(address)) !=
	                    static_cast<ssize_t>(size))
		return std::nullopt;
	return bytes;
}

std::optional<std::string> Tracer::Written(const SystemCall& call) const {
	if (Name(call) == "write")
		return Read(call.args[1], call.args[2]);
	if (call.args[2] > kMostIovecs)
		return std::nullopt;
	unsigned iovec_size = ArchitectureOf(call)->iovec_size;
	std::optional<std::string> iovecs = Read(call.args[1], call.args[2] * iovec_size);
	if (!iovecs)
		return std::nullopt;
	std::string written;
	for (uint64_t i = 0; i < call.args[2]; i++) {
		// base, then length, each a word of the child's width
		const char* iovec = iovecs->data() + i * iovec_size;
		uint64_t base = 0, length = 0;
		unsigned word = iovec_size / 2;
		memcpy(&base, iovec, word);
		memcpy(&length, iovec + word, word);
		std::optional<std::string> part = Read(base, length);
		if (!part)
			return std::nullopt;
		written += *part;
	}
	return written;
}

Tracer::~Tracer() {
	if (memory_ >= 0)
		close(memory_);
}
