#include "loop.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <system_error>

std::vector<std::string> LineReader::Take(std::string_view chunk) {
	std::vector<std::string> lines;
	for (size_t end; (end = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(end + 1)) {
		pending_.append(chunk.substr(0, end));
		if (!pending_.empty() && pending_.back() == '\r')
			pending_.pop_back();
		lines.push_back(std::move(pending_));
		pending_.clear();
	}
	pending_.append(chunk);
	return lines;
}

void Loop::WhenReadable(int fd, std::function<void()> ready) { watched_[fd].readable = std::move(ready); }

void Loop::WhenWritable(int fd, std::function<void()> ready) { watched_[fd].writable = std::move(ready); }

void Loop::Forget(int fd) {
	watched_.erase(fd);
	unwritten_.erase(fd);
}

void Loop::Read(int fd, std::function<void(std::string_view)> bytes, std::function<void()> end) {
	WhenReadable(fd, [this, fd, bytes = std::move(bytes), end = std::move(end)] {
		// A pipe's whole capacity at a time.
		static char buffer[65536];
		ssize_t n = read(fd, buffer, sizeof buffer);
		if (n > 0) {
			bytes(std::string_view(buffer, n));
			return;
		}
		if (n < 0 && (errno == EINTR || errno == EAGAIN))
			return;
		if (n < 0 && errno != EIO && errno != ECONNRESET)
			throw std::system_error(errno, std::generic_category(), "read");
		Forget(fd);
		if (end)
			end();
	});
}

void Loop::ReadLines(int fd, std::function<void(const std::string&)> line,
                     std::function<void(const std::string&)> end) {
	auto reader = std::make_shared<LineReader>();
	Read(
	    fd,
	    [reader, line](std::string_view bytes) {
		    for (const std::string& whole : reader->Take(bytes))
			    line(whole);
	    },
	    [reader, end] {
		    if (end)
			    end(reader->Rest());
	    });
}

void Loop::Write(int fd, std::string bytes, int passed) {
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	unwritten_[fd].push_back({std::move(bytes), passed});
	Flush(fd);
}

namespace {

// Writes to FD what it takes of the bytes, a descriptor that goes with
// them in a message of its own.
ssize_t Send(int fd, const std::string& bytes, int passed) {
	if (passed < 0)
		return write(fd, bytes.data(), bytes.size());
	iovec data = {const_cast<char*>(bytes.data()), bytes.size()};
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
	msghdr message = {};
	message.msg_iov = &data;
	message.msg_iovlen = 1;
	message.msg_control = control;
	message.msg_controllen = sizeof control;
	cmsghdr* header = CMSG_FIRSTHDR(&message);
	header->cmsg_level = SOL_SOCKET;
	header->cmsg_type = SCM_RIGHTS;
	header->cmsg_len = CMSG_LEN(sizeof(int));
	memcpy(CMSG_DATA(header), &passed, sizeof passed);
	return sendmsg(fd, &message, MSG_NOSIGNAL);
}

}  // namespace

void Loop::Flush(int fd) {
	std::deque<Unwritten>& queue = unwritten_[fd];
	while (!queue.empty()) {
		Unwritten& front = queue.front();
		ssize_t n = Send(fd, front.bytes, front.passed);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == EAGAIN)
			break;
		if (n < 0) {
			queue.clear();
			break;
		}
		front.bytes.erase(0, n);
		front.passed = -1;
		if (front.bytes.empty())
			queue.pop_front();
	}
	if (!queue.empty()) {
		WhenWritable(fd, [this, fd] { Flush(fd); });
		return;
	}
	unwritten_.erase(fd);
	if (auto watch = watched_.find(fd); watch != watched_.end()) {
		watch->second.writable = nullptr;
		if (!watch->second.readable)
			watched_.erase(watch);
	}
}

void Loop::Deadline(const std::string& name, Clock::time_point at, std::function<void()> expired) {
	deadlines_[name] = {at, std::move(expired)};
}

void Loop::Cancel(const std::string& name) { deadlines_.erase(name); }

std::optional<std::string> Loop::Earliest() const {
	std::optional<std::string> earliest;
	for (const auto& [name, deadline] : deadlines_)
		if (!earliest || deadline.first < deadlines_.at(*earliest).first)
			earliest = name;
	return earliest;
}

void Loop::Run() {
	stopped_ = false;
	while (!stopped_ && !watched_.empty()) {
		int timeout = -1;
		if (auto earliest = Earliest()) {
			auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines_[*earliest].first - Clock::now());
			timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
		}
		std::vector<pollfd> polled;
		for (const auto& [fd, watch] : watched_)
			polled.push_back({fd, static_cast<short>((watch.readable ? POLLIN : 0) | (watch.writable ? POLLOUT : 0)), 0});
		if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR)
			throw std::system_error(errno, std::generic_category(), "poll");
		for (auto earliest = Earliest(); earliest && deadlines_[*earliest].first <= Clock::now() && !stopped_;
		     earliest = Earliest()) {
			auto expired = std::move(deadlines_[*earliest].second);
			deadlines_.erase(*earliest);
			expired();
		}
		// Each call is a copy: it may forget its own descriptor.
		for (const pollfd& entry : polled) {
			if (stopped_)
				break;
			auto watch = watched_.find(entry.fd);
			if (watch == watched_.end())
				continue;
			if (entry.revents & POLLNVAL)
				throw std::logic_error("poll: descriptor " + std::to_string(entry.fd) + " is watched, and not open");
			if (entry.revents & (POLLIN | POLLHUP | POLLERR) && watch->second.readable) {
				std::function<void()> readable = watch->second.readable;
				readable();
				watch = watched_.find(entry.fd);
			}
			if (watch != watched_.end() && entry.revents & (POLLOUT | POLLERR) && watch->second.writable) {
				std::function<void()> writable = watch->second.writable;
				writable();
			}
		}
	}
}
