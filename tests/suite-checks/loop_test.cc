// The poll loop's line reader, which the guest runner reads the console
// with: bytes become the same lines whatever their chunks.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/loop.h"

namespace {

const std::string kConsole =
    "b-loader waiting 48db1c58 0.93\r\nsaved=a922\r\n\r\nb-tests started i386\nKernel panic - not syncing\r\ncut";
const std::vector<std::string> kLines = {"b-loader waiting 48db1c58 0.93", "saved=a922", "",
                                         "b-tests started i386", "Kernel panic - not syncing"};

// The lines of CHUNKS, read in turn, and what is left of a line.
std::pair<std::vector<std::string>, std::string> Read(const std::vector<std::string>& chunks) {
	LineReader reader;
	std::vector<std::string> lines;
	for (const std::string& chunk : chunks)
		for (std::string& line : reader.Take(chunk))
			lines.push_back(std::move(line));
	return {lines, reader.Rest()};
}

TEST(LineReader, GivesTheSameLinesFromOneReadAsFromAReadAByte) {
	std::vector<std::string> bytes;
	for (char byte : kConsole)
		bytes.push_back(std::string(1, byte));
	EXPECT_EQ(Read({kConsole}), std::pair(kLines, std::string("cut")));
	EXPECT_EQ(Read(bytes), std::pair(kLines, std::string("cut")));
}

TEST(LineReader, TakesACrOffALineWhoseLfComesInTheNextRead) {
	EXPECT_EQ(Read({"b-loader took 48db1c58 0.93\r", "\nnext"}),
	          std::pair(std::vector<std::string>{"b-loader took 48db1c58 0.93"}, std::string("next")));
	// A CR that no LF follows is the line's own.
	EXPECT_EQ(Read({"a\rb\r", "c\n"}), std::pair(std::vector<std::string>{"a\rb\rc"}, std::string()));
}

}  // namespace
