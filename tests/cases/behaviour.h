// The fixture of every case that runs the program.  Where this kernel
// cannot run the build at all, an x86_64 program on a 32-bit kernel, seen
// as such, those cases skip; the file's facts still hold there.  Any
// other refused exec fails them.
#pragma once

#include <gtest/gtest.h>

class Behaviour : public testing::Test {
protected:
	void SetUp() override;
};
