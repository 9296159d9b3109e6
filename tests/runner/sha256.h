// SHA-256, FIPS 180-4, for the snapshots' keys: the same bytes give the
// same key in every clone, on every machine.
#pragma once

#include <stdint.h>

#include <array>
#include <string>
#include <string_view>

class Sha256 {
public:
	void Add(std::string_view bytes);
	// The digest in hex; the hash takes nothing more after it.
	std::string Hex();

private:
	std::array<uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
	                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
	unsigned char block_[64];
	size_t used_ = 0;
	uint64_t length_ = 0;

	void Compress();
};

std::string Sha256Of(std::string_view bytes);
// Throws std::system_error when PATH cannot be read.
std::string Sha256OfFile(const std::string& path);
