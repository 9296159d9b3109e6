// Writes the run as a TAP version 13 stream, the form tests/summarize
// reads: a line that describes the run, the plan before the first case,
// then a line for each case, a failure followed by its diagnostics.
#pragma once

#include <stdio.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

class TapStream : public testing::EmptyTestEventListener {
public:
	TapStream(FILE* stream, std::string description)
	    : stream_(stream), description_(std::move(description)) {}
	void OnTestIterationStart(const testing::UnitTest& unit_test, int iteration) override;
	void OnTestEnd(const testing::TestInfo& info) override;

private:
	FILE* stream_;
	std::string description_;
	int number_ = 0;
};
