#include "sha256.h"

#include <errno.h>
#include <fcntl.h>
#include <nettle/sha2.h>
#include <stdio.h>
#include <unistd.h>

#include <system_error>

#include "lib/loop.h"

namespace {

std::string Hex(sha256_ctx& hash) {
	unsigned char digest[SHA256_DIGEST_SIZE];
	sha256_digest(&hash, sizeof digest, digest);
	std::string hex;
	for (unsigned char byte : digest) {
		char two[3];
		snprintf(two, sizeof two, "%02x", byte);
		hex += two;
	}
	return hex;
}

}  // namespace

std::string Sha256Of(std::string_view bytes) {
	sha256_ctx hash;
	sha256_init(&hash);
	sha256_update(&hash, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
	return Hex(hash);
}

std::string Sha256OfFile(const std::string& path) {
	Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
	if (file.get() < 0)
		throw std::system_error(errno, std::generic_category(), path);
	sha256_ctx hash;
	sha256_init(&hash);
	uint8_t buffer[1 << 16];
	for (ssize_t got; (got = read(file.get(), buffer, sizeof buffer)) != 0;) {
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0)
			throw std::system_error(errno, std::generic_category(), path);
		sha256_update(&hash, got, buffer);
	}
	return Hex(hash);
}
