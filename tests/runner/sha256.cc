#include "sha256.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include <system_error>

#include "loop.h"

namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

uint32_t Rotate(uint32_t word, int by) { return word >> by | word << (32 - by); }

}  // namespace

void Sha256::Compress() {
	uint32_t w[64];
	for (int i = 0; i < 16; i++)
		w[i] = uint32_t{block_[4 * i]} << 24 | uint32_t{block_[4 * i + 1]} << 16 | uint32_t{block_[4 * i + 2]} << 8 |
		       block_[4 * i + 3];
	for (int i = 16; i < 64; i++) {
		uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ w[i - 15] >> 3;
		uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ w[i - 2] >> 10;
		w[i] = w[i - 16] + s0 + w[i - 7] + s1;
	}
	auto [a, b, c, d, e, f, g, h] = state_;
	for (int i = 0; i < 64; i++) {
		uint32_t t1 = h + (Rotate(e, 6) ^ Rotate(e, 11) ^ Rotate(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
		uint32_t t2 = (Rotate(a, 2) ^ Rotate(a, 13) ^ Rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
		h = g;
		g = f;
		f = e;
		e = d + t1;
		d = c;
		c = b;
		b = a;
		a = t1 + t2;
	}
	const uint32_t added[8] = {a, b, c, d, e, f, g, h};
	for (int i = 0; i < 8; i++)
		state_[i] += added[i];
}

void Sha256::Add(std::string_view bytes) {
	length_ += bytes.size();
	for (unsigned char byte : bytes) {
		block_[used_++] = byte;
		if (used_ == sizeof block_) {
			Compress();
			used_ = 0;
		}
	}
}

std::string Sha256::Hex() {
	uint64_t bits = length_ * 8;
	Add(std::string_view("\x80", 1));
	while (used_ != 56)
		Add(std::string_view("\0", 1));
	for (int i = 7; i >= 0; i--) {
		char byte = static_cast<char>(bits >> (8 * i));
		Add(std::string_view(&byte, 1));
	}
	std::string hex;
	for (uint32_t word : state_) {
		char eight[9];
		snprintf(eight, sizeof eight, "%08x", word);
		hex += eight;
	}
	return hex;
}

std::string Sha256Of(std::string_view bytes) {
	Sha256 hash;
	hash.Add(bytes);
	return hash.Hex();
}

std::string Sha256OfFile(const std::string& path) {
	Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
	if (file.get() < 0)
		throw std::system_error(errno, std::generic_category(), path);
	Sha256 hash;
	static char buffer[1 << 16];
	for (ssize_t n; (n = read(file.get(), buffer, sizeof buffer)) != 0;) {
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			throw std::system_error(errno, std::generic_category(), path);
		hash.Add(std::string_view(buffer, n));
	}
	return hash.Hex();
}
