// What a traced run asks of the kernel after its execve, as the kernel
// itself reports it (PTRACE_GET_SYSCALL_INFO): each call with the
// architecture it was made in, so that a 32-bit harness reads a 64-bit
// program right.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

struct SystemCall {
	uint32_t arch;  // AUDIT_ARCH_I386 or AUDIT_ARCH_X86_64
	uint64_t number;
	uint64_t args[6];
	std::optional<int64_t> result;  // none for a call that never returned, such as exit_group
	// write and writev: the bytes they were handed, unless unreadable
	std::optional<std::string> written;
};

// The name of a call that the checks name, whatever the architecture;
// "#N" for the others.
std::string Name(const SystemCall& call);
std::vector<std::string> Names(const std::vector<SystemCall>& calls);
bool IsWrite(const SystemCall& call);  // write or writev
bool IsExitGroup(const SystemCall& call);

// "i386 writev(1, "-727379968\n") = 11"; other calls with their first
// arguments.
std::string Describe(const SystemCall& call);
std::string Describe(const std::vector<SystemCall>& calls);  // one a line

// ptrace is refused here (EPERM or ENOSYS: a seccomp filter, Yama, a
// container's profile), so nothing can be traced.
class TracingRefused : public std::system_error {
public:
	using std::system_error::system_error;
};

// Throws what a ptrace that failed with ERROR means: TracingRefused, or a
// plain std::system_error.
[[noreturn]] void ThrowPtraceError(int error);

// Traces one child, which called BecomeTracee() before its exec, and
// records its calls from that exec on, and its memory's high-water mark
// as it exits.
class Tracer {
public:
	// In the child, before its exec: false, with errno, when refused.
	static bool BecomeTracee();

	// Waits for the stop that the child made itself and lets it run to its
	// exec.  False when the child ended first, with its wait status in
	// *status.
	bool Begin(pid_t pid, int* status);

	// Records what a stop of the child means and lets it go on; a signal
	// that stopped it is delivered, as it would be untraced.
	void Resume(pid_t pid, int status);

	const std::vector<SystemCall>& calls() const { return calls_; }
	// VmHWM in KiB; none when the child never reached its exit
	std::optional<long> peak_kib() const { return peak_kib_; }

	Tracer() = default;
	Tracer(const Tracer&) = delete;
	Tracer& operator=(const Tracer&) = delete;
	~Tracer();

private:
	void Record(pid_t pid);
	std::optional<std::string> Read(uint64_t address, uint64_t size) const;
	std::optional<std::string> Written(const SystemCall& call) const;

	std::vector<SystemCall> calls_;
	std::optional<long> peak_kib_;
	bool executed_ = false;
	bool in_call_ = false;  // between a recorded call's entry and its exit
	int memory_ = -1;       // the child's /proc/PID/mem, opened after its exec
};
