/*
 * Appends one tab-separated record to a stdio stream as each gtest case ends, folding blanks in
 * the build, the place and the message so that they cannot split it.
 */
#include "results.h"

#include <string>

#include "launch.h"

namespace {

// Tabs and line breaks would end a field or the line.
std::string OneLine(const std::string& text) {
	std::string line;
	for (char c : text) {
		bool blank = c == '\n' || c == '\t' || c == ' ';
		// A leading or repeated blank is dropped, so "a\n\tb" becomes "a b".
		if (blank && (line.empty() || line.back() == ' '))
			continue;
		line += blank ? ' ' : c;
	}
	while (!line.empty() && line.back() == ' ')
		line.pop_back();
	return line;
}

}  // namespace

void ResultLines::OnTestEnd(const testing::TestInfo& info) {
	const testing::TestResult& result = *info.result();
	const char* verdict = result.Failed() ? "failed" : result.Skipped() ? "skipped" : "passed";
	std::string where = "-", detail;
	// Stops at the first part that did not pass; a passing case keeps "-" and an empty detail.
	for (int i = 0; i < result.total_part_count(); i++) {
		const testing::TestPartResult& part = result.GetTestPartResult(i);
		if (part.passed())
			continue;
		if (part.file_name() != nullptr)
			where = std::string(part.file_name()) + ":" + std::to_string(part.line_number());
		detail = OneLine(part.message());
		break;
	}
	fprintf(file_, "%s\t%s\t%s\t%s.%s\t%s\t%s\n", verdict, OneLine(BuildName()).c_str(),
	        OneLine(Place()).c_str(), info.test_suite_name(), info.name(), where.c_str(),
	        detail.c_str());
	fflush(file_);
}
