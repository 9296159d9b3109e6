#include "behaviour.h"

#include <elf.h>
#include <errno.h>
#include <sys/utsname.h>

#include <fstream>
#include <system_error>

#include "lib/launch.h"

namespace {

// What the file's ELF header says it holds.
std::string FileMachine(const std::string& path) {
	Elf32_Ehdr header = {};
	std::ifstream file(path, std::ios::binary);
	file.read(reinterpret_cast<char*>(&header), sizeof header);
	if (file.gcount() != sizeof header || std::string(reinterpret_cast<char*>(header.e_ident), 4) != ELFMAG)
		return "no whole ELF header";
	if (header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_machine == EM_X86_64)
		return "an x86-64 program";
	if (header.e_ident[EI_CLASS] == ELFCLASS32 && header.e_machine == EM_386)
		return "an i386 program";
	return "an ELF file for machine " + std::to_string(header.e_machine);
}

struct Probe {
	std::string skip;     // why every case skips, seen
	std::string refusal;  // else what the launch said, when it failed
};

// The one refusal that is no fault of the build: an x86_64 program on a
// kernel whose machine is not x86_64, each seen as such.  Any other
// refused exec fails every case that runs the program.
Probe ProbeTheKernel() {
	try {
		RunProgram(Launch{});
		return {};
	} catch (const std::system_error& error) {
		utsname system;
		if (error.code().value() != ENOEXEC || uname(&system) != 0 || Machine() != "x86_64" ||
		    std::string(system.machine) == "x86_64" || FileMachine(ProgramPath()) != "an x86-64 program")
			return {"", error.what()};
		return {std::string("this kernel's machine is ") + system.machine +
		            ", and it refuses the build's x86-64 file: " + error.what(),
		        ""};
	}
}

}  // namespace

void Behaviour::SetUp() {
	static const Probe probe = ProbeTheKernel();
	if (!probe.skip.empty())
		GTEST_SKIP() << probe.skip;
	ASSERT_EQ(probe.refusal, "") << "the program could not be started; its file holds "
	                             << FileMachine(ProgramPath());
}
