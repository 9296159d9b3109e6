// Reads what `strace -qq -o FILE` wrote of a run.
#pragma once

#include <sstream>
#include <string>
#include <vector>

// The system calls after execve, one a line.  Not calls: signals and the
// exit, which strace marks with "---" and "+++", and its notes in "[ ]",
// such as that of a switch to 32-bit mode.
inline std::vector<std::string> SystemCallsAfterExecve(const std::string& trace) {
	std::vector<std::string> calls;
	std::istringstream lines(trace);
	bool after_execve = false;
	for (std::string line; std::getline(lines, line);) {
		if (line.rfind("execve(", 0) == 0) {
			after_execve = true;
			continue;
		}
		if (after_execve && !line.empty() && line.rfind("+++", 0) != 0 &&
		    line.rfind("---", 0) != 0 && line.rfind("[ ", 0) != 0)
			calls.push_back(line);
	}
	return calls;
}
