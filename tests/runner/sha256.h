// SHA-256, by Debian's nettle, for the snapshots' keys: the same bytes
// give the same key in every clone, on every machine.
#pragma once

#include <string>
#include <string_view>

std::string Sha256Of(std::string_view bytes);
// Throws std::system_error when PATH cannot be read.
std::string Sha256OfFile(const std::string& path);
