// Each case's result as one line, for tests/summarize to read:
//   RESULT \t BUILD \t PLACE \t CASE \t WHERE \t DETAIL
// RESULT is passed, failed or skipped; WHERE is the file and line of the
// first failure or of the skip; DETAIL is what that failure says
// (expected against actual) or why the case skipped, on one line.
#pragma once

#include <stdio.h>

#include <gtest/gtest.h>

class ResultLines : public testing::EmptyTestEventListener {
public:
	explicit ResultLines(FILE* file) : file_(file) {}
	void OnTestEnd(const testing::TestInfo& info) override;

private:
	FILE* file_;
};
