#include "archive.h"

#include <errno.h>
#include <stdio.h>
#include <stdint.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

void Archive::Entry(const std::string& name, unsigned mode, const std::string& data) {
	// newc's fields are 32 bits wide.
	if (data.size() > UINT32_MAX)
		throw std::length_error(name + ": too big for a newc archive");
	char header[111];
	// ino, mode, uid, gid, nlink, mtime, filesize, devmajor, devminor,
	// rdevmajor, rdevminor, namesize, check.
	snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", ++entries_,
	         mode, 0u, 0u, S_ISDIR(mode) ? 2u : 1u, 0u, static_cast<unsigned>(data.size()), 0u, 0u, 0u, 0u,
	         static_cast<unsigned>(name.size() + 1), 0u);
	bytes_ += header;
	bytes_ += name;
	bytes_ += '\0';
	bytes_.append((4 - bytes_.size() % 4) % 4, '\0');
	bytes_ += data;
	bytes_.append((4 - bytes_.size() % 4) % 4, '\0');
}

void Archive::Directory(const std::string& path) { Entry(path, S_IFDIR | 0755, ""); }

void Archive::File(const std::string& path, const std::string& bytes, unsigned mode) {
	Entry(path, S_IFREG | (mode & 07777), bytes);
}

void Archive::Copy(const std::string& path, const std::string& source) {
	struct stat status;
	if (stat(source.c_str(), &status) != 0)
		throw std::system_error(errno, std::generic_category(), source);
	if (!S_ISDIR(status.st_mode)) {
		File(path, ReadWhole(source), status.st_mode);
		return;
	}
	Directory(path);
	std::vector<std::string> names;
	for (const auto& entry : std::filesystem::directory_iterator(source))
		names.push_back(entry.path().filename());
	std::sort(names.begin(), names.end());
	for (const std::string& name : names)
		Copy(path + "/" + name, source + "/" + name);
}

std::string Archive::Bytes() const {
	Archive trailed = *this;
	trailed.Entry("TRAILER!!!", 0, "");
	return trailed.bytes_;
}

std::string ReadWhole(const std::string& path) {
	std::ifstream file(path, std::ios::binary);
	if (!file)
		throw std::system_error(errno, std::generic_category(), path);
	std::ostringstream bytes;
	bytes << file.rdbuf();
	return bytes.str();
}
