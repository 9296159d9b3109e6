// A newc cpio archive, as the kernel and the guest's loader unpack it:
// each directory before what it holds, owned by root, dated 1970, so
// that the same files give the same bytes.
#pragma once

#include <string>

class Archive {
public:
	// A directory at PATH, relative to the archive's root.
	void Directory(const std::string& path);
	// A regular file at PATH with BYTES, and MODE's permissions.
	void File(const std::string& path, const std::string& bytes, unsigned mode);
	// The file or directory SOURCE at PATH, a directory with all it holds,
	// in order; throws std::system_error when it cannot be read.
	void Copy(const std::string& path, const std::string& source);
	// The archive, its trailer added.
	std::string Bytes() const;

private:
	std::string bytes_;
	unsigned entries_ = 0;

	void Entry(const std::string& name, unsigned mode, const std::string& data);
};

// The bytes of the file at PATH; throws std::system_error.
std::string ReadWhole(const std::string& path);
