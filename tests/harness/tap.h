// Writes the run as a TAP version 13 stream, in the form that
// tests/tap/summarize states, from the description of the run to the ending
// that says the harness finished.
#pragma once

#include <stdio.h>

#include <chrono>
#include <source_location>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tap/ending.h"

class TapStream : public testing::EmptyTestEventListener {
public:
	TapStream(FILE* stream, std::string run, std::string description)
	    : stream_(stream), run_(std::move(run)), description_(std::move(description)) {}
	void OnTestIterationStart(const testing::UnitTest& unit_test, int iteration) override;
	void OnTestEnd(const testing::TestInfo& info) override;
	void OnTestProgramEnd(const testing::UnitTest& unit_test) override;

private:
	FILE* stream_;
	std::string run_;
	std::string description_;
	int number_ = 0;
	std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// For a platform's known fault only, which the row that runs the case
// declares, seen again: the case fails here with EVIDENCE, and its result
// line says "# TODO WHY", what the case saw, which TAP's readers count as
// a known failure.  Any other failure of the case makes it a plain "not
// ok".
void KnownFault(const std::string& why, const std::string& evidence,
                std::source_location where = std::source_location::current());
