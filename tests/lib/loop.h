// One thread's poll loop, which the launch of a program and the guest
// runner share: descriptors read as they have bytes, whole or a line at a
// time, descriptors written as they take bytes, and deadlines on the
// monotonic clock, each named for what it bounds.
#pragma once

#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A descriptor that closes when it goes.
class Descriptor {
public:
	explicit Descriptor(int fd = -1) : fd_(fd) {}
	Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
	Descriptor& operator=(Descriptor&& other) noexcept {
		std::swap(fd_, other.fd_);
		return *this;
	}
	Descriptor(const Descriptor&) = delete;
	Descriptor& operator=(const Descriptor&) = delete;
	~Descriptor() {
		if (fd_ >= 0)
			close(fd_);
	}
	int get() const { return fd_; }

private:
	int fd_;
};

// Bytes become lines whatever their chunks: a line ends at its LF, and a
// CR right before it is no part of it.
class LineReader {
public:
	// The lines that CHUNK completes, in order.
	std::vector<std::string> Take(std::string_view chunk);
	// What came after the last LF: a line that lost its end, or empty.
	const std::string& Rest() const { return pending_; }

private:
	std::string pending_;
};

class Loop {
public:
	using Clock = std::chrono::steady_clock;

	// Calls READY whenever FD can be read, or has hung up, until Forget.
	void WhenReadable(int fd, std::function<void()> ready);
	// Calls READY whenever FD can be written, until Forget.
	void WhenWritable(int fd, std::function<void()> ready);
	void Forget(int fd);

	// Hands FD's bytes to BYTES as they come; at its end, at EIO, as a
	// pty master gives once its last slave has closed, or at a socket's
	// reset, calls END and forgets FD.  Throws std::system_error on any other failure.
	void Read(int fd, std::function<void(std::string_view)> bytes, std::function<void()> end = {});
	// The same, a line at a time; END is given the line that lost its end,
	// or an empty one.
	void ReadLines(int fd, std::function<void(const std::string&)> line,
	               std::function<void(const std::string&)> end = {});
	// Writes BYTES to FD after what it was given before, as FD takes
	// them; a reader that has gone takes them all.  PASSED, a descriptor,
	// goes with them over FD, a Unix socket, which the caller then closes.
	void Write(int fd, std::string bytes, int passed = -1);

	// Calls EXPIRED once at AT, unless cancelled first; a deadline of that
	// NAME is replaced.
	void Deadline(const std::string& name, Clock::time_point at, std::function<void()> expired);
	void Deadline(const std::string& name, Clock::duration after, std::function<void()> expired) {
		Deadline(name, Clock::now() + after, std::move(expired));
	}
	void Cancel(const std::string& name);

	// Polls until Stop, or until no descriptor is watched.
	void Run();
	void Stop() { stopped_ = true; }

private:
	struct Watch {
		std::function<void()> readable, writable;
	};
	std::map<int, Watch> watched_;
	struct Unwritten {
		std::string bytes;
		int passed;
	};
	std::map<int, std::deque<Unwritten>> unwritten_;
	std::map<std::string, std::pair<Clock::time_point, std::function<void()>>> deadlines_;
	bool stopped_ = false;

	void Flush(int fd);
	std::optional<std::string> Earliest() const;
};
