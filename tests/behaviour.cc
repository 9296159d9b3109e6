#include "behaviour.h"

#include <errno.h>

#include <system_error>

#include "launch.h"

namespace {

// Empty when the kernel runs the program, whatever the run then does.
std::string WhyTheKernelCannotRunIt() {
	try {
		RunProgram(Launch{});
	} catch (const std::system_error& error) {
		if (error.code().value() == ENOEXEC)
			return "this kernel cannot run " + Machine() + " programs";
	}
	return "";
}

}  // namespace

void Behaviour::SetUp() {
	static const std::string reason = WhyTheKernelCannotRunIt();
	if (!reason.empty())
		GTEST_SKIP() << reason;
}
