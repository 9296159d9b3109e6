// Where PATH finds a command, as the harness's launch, the runner and the
// tables all look it up: a directory at a time, in order, an empty entry
// being the working directory.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/command.h"
#include "lib/launch.h"

namespace {

namespace fs = std::filesystem;

struct Lookup {
	const char* name;
	std::string path;      // PATH, DIRECTORY standing for the probe's directory
	std::string command;   // DIRECTORY as in PATH
	std::string expected;  // DIRECTORY and "." as in PATH; empty: not found
};

std::string Filled(std::string text, const std::string& directory) {
	for (size_t at; (at = text.find("DIRECTORY")) != std::string::npos;)
		text.replace(at, 9, directory);
	return text;
}

class OnPathTest : public testing::TestWithParam<Lookup> {
protected:
	void SetUp() override {
		std::string name = ScratchTemplate("command");
		ASSERT_NE(mkdtemp(name.data()), nullptr) << name;
		directory_ = name;
		std::ofstream(directory_ + "/probe") << "#!/bin/sh\n";
		ASSERT_EQ(chmod((directory_ + "/probe").c_str(), 0755), 0);
		std::ofstream(directory_ + "/plain") << "not a program\n";
		saved_path_ = Inherited("PATH");
		saved_directory_ = fs::current_path();
		fs::current_path(directory_);
	}
	void TearDown() override {
		fs::current_path(saved_directory_);
		setenv("PATH", saved_path_.c_str(), 1);
		std::error_code ignored;
		fs::remove_all(directory_, ignored);
	}
	std::string directory_, saved_path_;
	fs::path saved_directory_;
};

TEST_P(OnPathTest, FindsTheFileThatExecWouldRun) {
	const Lookup& lookup = GetParam();
	setenv("PATH", Filled(lookup.path, directory_).c_str(), 1);
	EXPECT_EQ(OnPath(Filled(lookup.command, directory_)), Filled(lookup.expected, directory_)) << "PATH=" << lookup.path;
}

INSTANTIATE_TEST_SUITE_P(
    Command, OnPathTest,
    testing::Values(Lookup{"InItsDirectory", "/nonexistent:DIRECTORY", "probe", "DIRECTORY/probe"},
                    Lookup{"FirstDirectoryWins", "DIRECTORY:/usr/bin:/bin", "probe", "DIRECTORY/probe"},
                    Lookup{"EmptyEntryFirst", ":/nonexistent", "probe", "./probe"},
                    Lookup{"EmptyEntryAmid", "/nonexistent::/usr/bin", "probe", "./probe"},
                    Lookup{"EmptyEntryLast", "/nonexistent:", "probe", "./probe"},
                    Lookup{"NotExecutable", "DIRECTORY", "plain", ""},
                    Lookup{"Nowhere", "/nonexistent", "probe", ""},
                    Lookup{"WithASlash", "/nonexistent", "DIRECTORY/plain", "DIRECTORY/plain"}),
    [](const testing::TestParamInfo<Lookup>& info) { return info.param.name; });

}  // namespace
