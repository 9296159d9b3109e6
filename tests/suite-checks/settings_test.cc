// A run's settings as the harness and the tables read them: each name is
// one the suite knows, so that a setting misnamed in a make file fails
// the run instead of leaving its case without it.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "lib/launch.h"
#include "lib/settings.h"

namespace {

// A settings file that holds TEXT, gone with its owner.
class SettingsFile {
public:
	explicit SettingsFile(const std::string& text) : path_(ScratchTemplate("settings")) {
		int fd = mkstemp(path_.data());
		if (fd >= 0)
			close(fd);
		std::ofstream(path_) << text;
	}
	~SettingsFile() { unlink(path_.c_str()); }
	SettingsFile(const SettingsFile&) = delete;
	SettingsFile& operator=(const SettingsFile&) = delete;
	const std::string& path() const { return path_; }

private:
	std::string path_;
};

TEST(RunSettings, GivesEachNameItsField) {
	SettingsFile file("B=/b\nB_BUILD=i386\nB_KNOWN_NX_FAULT=words, with = in them\nB_RUN_OF_ROW=row/i386\n");
	RunSettings settings = ReadRunSettings(file.path());
	EXPECT_EQ(settings.program, "/b");
	EXPECT_EQ(settings.build, "i386");
	EXPECT_EQ(settings.known_nx_fault, "words, with = in them");
	EXPECT_EQ(settings.run_of_row, "row/i386");
	EXPECT_EQ(settings.witness, "");
}

TEST(RunSettings, TakesALaterLineOverAnEarlier) {
	// The runner puts the program's place in the guest after the file's own.
	SettingsFile file("B=/host/b\nB=/builds/i386/b\n");
	EXPECT_EQ(ReadRunSettings(file.path()).program, "/builds/i386/b");
}

TEST(RunSettings, RefusesANameItDoesNotKnow) {
	SettingsFile file("B_BUILD=i386\nB_ROW=debian12-686\n");
	try {
		ReadRunSettings(file.path());
		ADD_FAILURE() << "B_ROW was taken";
	} catch (const std::runtime_error& error) {
		EXPECT_NE(std::string(error.what()).find("B_ROW is no setting"), std::string::npos) << error.what();
	}
}

}  // namespace
