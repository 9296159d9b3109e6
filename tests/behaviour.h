// The fixture of every case that runs the program.  Where this kernel
// cannot run the build at all, a 64-bit program on a 32-bit kernel, those
// cases skip, with the reason that a probe found; the file's facts still
// hold there.
#pragma once

#include <gtest/gtest.h>

class Behaviour : public testing::Test {
protected:
	void SetUp() override;
};
