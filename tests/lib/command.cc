#include "command.h"

#include <stdlib.h>
#include <unistd.h>

std::vector<char*> Pointers(const std::vector<std::string>& words) {
	std::vector<char*> pointers;
	for (const std::string& word : words)
		pointers.push_back(const_cast<char*>(word.c_str()));
	pointers.push_back(nullptr);
	return pointers;
}

std::string Inherited(const char* name) {
	const char* value = getenv(name);
	return value != nullptr ? value : "";
}

std::string OnPath(const std::string& command) {
	if (command.find('/') != std::string::npos)
		return command;
	const char* path = getenv("PATH");
	std::string directories = path != nullptr ? path : "/usr/bin:/bin";
	for (size_t start = 0;;) {
		size_t end = directories.find(':', start);
		std::string directory = directories.substr(start, end == std::string::npos ? end : end - start);
		std::string file = (directory.empty() ? "." : directory) + "/" + command;
		if (access(file.c_str(), X_OK) == 0)
			return file;
		if (end == std::string::npos)
			return "";
		start = end + 1;
	}
}
