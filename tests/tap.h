// Writes the run as a TAP version 13 stream, in the form that
// tests/summarize states, from the description of the run to the
// "# ended:" line that says the harness finished.
#pragma once

#include <stdio.h>

#include <chrono>
#include <string>
#include <utility>

#include <gtest/gtest.h>

class TapStream : public testing::EmptyTestEventListener {
public:
	TapStream(FILE* stream, std::string description)
	    : stream_(stream), description_(std::move(description)) {}
	void OnTestIterationStart(const testing::UnitTest& unit_test, int iteration) override;
	void OnTestEnd(const testing::TestInfo& info) override;
	void OnTestProgramEnd(const testing::UnitTest& unit_test) override;

private:
	FILE* stream_;
	std::string description_;
	int number_ = 0;
	std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};
