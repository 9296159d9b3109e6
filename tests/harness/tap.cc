#include "tap.h"

#include <sstream>

#include "tap/ending.h"
#include "lib/launch.h"

namespace {

const char kTodoProperty[] = "todo";

// "#   at FILE:LINE", then the message, each line indented under it.
std::string Diagnostics(const testing::TestPartResult& part) {
	std::string lines = "#   at ";
	if (part.file_name() != nullptr)
		lines += std::string(part.file_name()) + ":" + std::to_string(part.line_number());
	else
		lines += "an unknown place";
	lines += "\n";
	std::istringstream message(part.message());
	for (std::string line; std::getline(message, line);)
		lines += "#     " + line + "\n";
	return lines;
}

// The reason KnownFault gave, when that is the case's one failure.
std::string KnownFaultOf(const testing::TestResult& result) {
	int failures = 0;
	for (int i = 0; i < result.total_part_count(); i++)
		failures += result.GetTestPartResult(i).failed();
	for (int i = 0; failures == 1 && i < result.test_property_count(); i++)
		if (result.GetTestProperty(i).key() == std::string(kTodoProperty))
			return result.GetTestProperty(i).value();
	return "";
}

}  // namespace

void KnownFault(const std::string& why, const std::string& evidence, std::source_location where) {
	testing::Test::RecordProperty(kTodoProperty, OneLine(why));
	ADD_FAILURE_AT(where.file_name(), where.line()) << evidence;
}

void TapStream::OnTestIterationStart(const testing::UnitTest& unit_test, int iteration) {
	if (iteration > 0)
		return;
	fprintf(stream_, "TAP version 13\n# %s\n1..%d\n", OneLine(description_).c_str(),
	        unit_test.test_to_run_count());
	fflush(stream_);
}

void TapStream::OnTestEnd(const testing::TestInfo& info) {
	const testing::TestResult& result = *info.result();
	std::string name = std::string(info.test_suite_name()) + "." + info.name();
	std::string lines;
	// The next case must start with no child of this one's.
	std::string left = EndChildrenLeft();
	if (result.Failed() || !left.empty()) {
		std::string todo = left.empty() ? KnownFaultOf(result) : "";
		lines = "not ok " + std::to_string(++number_) + " - " + name +
		        (todo.empty() ? "" : " # TODO " + todo) + "\n";
		for (int i = 0; i < result.total_part_count(); i++)
			if (result.GetTestPartResult(i).failed())
				lines += Diagnostics(result.GetTestPartResult(i));
		if (!left.empty())
			lines += "#   at the case's end\n#     it left children behind: " + left + "\n";
	} else {
		lines = "ok " + std::to_string(++number_) + " - " + name;
		for (int i = 0; result.Skipped() && i < result.total_part_count(); i++)
			if (result.GetTestPartResult(i).skipped()) {
				lines += " # SKIP " + OneLine(result.GetTestPartResult(i).message());
				break;
			}
		lines += "\n";
	}
	// Flushed at each case: a harness that dies leaves every case it ended.
	fputs(lines.c_str(), stream_);
	fflush(stream_);
}

void TapStream::OnTestProgramEnd(const testing::UnitTest&) {
	std::chrono::duration<double> took = std::chrono::steady_clock::now() - started_;
	// A run that tested nothing must not read as one that passed.
	std::string how = number_ > 0 ? ending::kFinished : ending::kNoCases;
	std::string why = number_ > 0 ? "" : "no case matches " + GTEST_FLAG_GET(filter);
	fputs(Ending(run_, how, took.count(), false, why).c_str(), stream_);
	fflush(stream_);
}
