#include "behaviour.h"

#include <elf.h>
#include <errno.h>
#include <sys/utsname.h>

#include <fstream>
#include <system_error>

#include "launch.h"

namespace {

// What the file's ELF header says it is: "x86-64", "i386", or what else.
std::string FileMachine(const std::string& path) {
	Elf32_Ehdr header = {};
	std::ifstream file(path, std::ios::binary);
	file.read(reinterpret_cast<char*>(&header), sizeof header);
	if (file.gcount() != sizeof header || std::string(reinterpret_cast<char*>(header.e_ident), 4) != ELFMAG)
		return "no ELF file";
	if (header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_machine == EM_X86_64)
		return "x86-64";
	if (header.e_ident[EI_CLASS] == ELFCLASS32 && header.e_machine == EM_386)
		return "i386";
	return "ELF machine " + std::to_string(header.e_machine);
}

// The one refusal that is no fault of the build: an x86_64 program on a
// kernel whose machine is not x86_64, each seen as such.  Empty where the
// kernel runs the program, or refuses it for any other reason, which then
// fails every case that runs it.
std::string WhyTheKernelCannotRunIt() {
	try {
		RunProgram(Launch{});
		return "";
	} catch (const std::system_error& error) {
		utsname system;
		if (error.code().value() != ENOEXEC || uname(&system) != 0 || Machine() != "x86_64" ||
		    std::string(system.machine) == "x86_64" || FileMachine(ProgramPath()) != "x86-64")
			return "";
		return std::string("this kernel's machine is ") + system.machine +
		       ", and it refuses the build's x86-64 file: " + error.what();
	}
}

}  // namespace

void Behaviour::SetUp() {
	static const std::string reason = WhyTheKernelCannotRunIt();
	if (!reason.empty())
		GTEST_SKIP() << reason;
}
