// The shipped build runs on an i486 and every later x86 CPU, so no
// instruction that came after the i486 may appear anywhere in it, run or
// not.  An emulated i486 cannot show this alone: qemu runs some later
// instructions as NOPs on every CPU model, endbr32 among them (the
// Makefile's i386 build says why the build cannot hold it).  So the file
// is read, with binutils' disassembler.
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/launch.h"

namespace {

// The i486's instruction set as objdump names it in Intel syntax: the
// integer instructions of the 8086 to the i486 and the x87 instructions of
// the 387.  pause is there because it is rep nop, a plain NOP before the
// Pentium 4.
const std::set<std::string> kI486 = {
    "aaa", "aad", "aam", "aas", "adc", "add", "and", "arpl", "bound", "bsf", "bsr", "bswap",
    "bt", "btc", "btr", "bts", "call", "cbw", "cdq", "clc", "cld", "cli", "clts", "cmc", "cmp",
    "cmps", "cmpsb", "cmpsd", "cmpsw", "cmpxchg", "cwd", "cwde", "daa", "das", "dec", "div",
    "enter", "hlt", "idiv", "imul", "in", "inc", "ins", "insb", "insd", "insw", "int", "int3",
    "into", "invd", "invlpg", "iret", "iretd", "iretw", "ja", "jae", "jb", "jbe", "jcxz", "je",
    "jecxz", "jg", "jge", "jl", "jle", "jmp", "jne", "jno", "jnp", "jns", "jo", "jp", "js",
    "lahf", "lar", "lds", "lea", "leave", "les", "lfs", "lgdt", "lgs", "lidt", "lldt", "lmsw",
    "lods", "lodsb", "lodsd", "lodsw", "loop", "loope", "loopne", "lsl", "lss", "ltr", "mov",
    "movs", "movsb", "movsd", "movsw", "movsx", "movzx", "mul", "neg", "nop", "not", "or",
    "out", "outs", "outsb", "outsd", "outsw", "pause", "pop", "popa", "popad", "popf", "popfd",
    "push", "pusha", "pushad", "pushf", "pushfd", "rcl", "rcr", "ret", "retf", "rol", "ror",
    "sahf", "sal", "sar", "sbb", "scas", "scasb", "scasd", "scasw", "seta", "setae", "setb",
    "setbe", "sete", "setg", "setge", "setl", "setle", "setne", "setno", "setnp", "setns",
    "seto", "setp", "sets", "sgdt", "shl", "shld", "shr", "shrd", "sidt", "sldt", "smsw", "stc",
    "std", "sti", "stos", "stosb", "stosd", "stosw", "str", "sub", "test", "verr", "verw",
    "wait", "wbinvd", "xadd", "xchg", "xlat", "xor",
    "f2xm1", "fabs", "fadd", "faddp", "fbld", "fbstp", "fchs", "fclex", "fcom", "fcomp",
    "fcompp", "fcos", "fdecstp", "fdiv", "fdivp", "fdivr", "fdivrp", "ffree", "fiadd", "ficom",
    "ficomp", "fidiv", "fidivr", "fild", "fimul", "fincstp", "finit", "fist", "fistp", "fisub",
    "fisubr", "fld", "fld1", "fldcw", "fldenv", "fldl2e", "fldl2t", "fldlg2", "fldln2", "fldpi",
    "fldz", "fmul", "fmulp", "fnclex", "fninit", "fnop", "fnsave", "fnstcw", "fnstenv",
    "fnstsw", "fpatan", "fprem", "fprem1", "fptan", "frndint", "frstor", "fsave", "fscale",
    "fsin", "fsincos", "fsqrt", "fst", "fstcw", "fstenv", "fstp", "fstsw", "fsub", "fsubp",
    "fsubr", "fsubrp", "ftst", "fucom", "fucomp", "fucompp", "fwait", "fxam", "fxch", "fxtract",
    "fyl2x", "fyl2xp1",
};

// Prefixes that objdump prints as words of their own; all of them are
// older than the i486 or ignored by it.
const std::set<std::string> kPrefixes = {
    "addr16", "bnd", "cs", "data16", "ds", "es", "fs", "gs", "lock", "notrack",
    "rep", "repe", "repne", "repnz", "repz", "ss", "xacquire", "xrelease",
};

// The instructions of objdump's listing that the i486 lacks, one a line.
std::string NewerInstructions(const std::string& listing) {
	std::string found;
	std::istringstream lines(listing);
	for (std::string line; std::getline(lines, line);) {
		// An instruction line: "  8048240:\tendbr32"; the rest are labels.
		size_t tab = line.find(":\t");
		if (tab == std::string::npos)
			continue;
		std::istringstream words(line.substr(tab + 2));
		std::string mnemonic;
		while (words >> mnemonic && kPrefixes.count(mnemonic)) {
		}
		std::string operands;
		words >> operands;
		// 0f 1f, the multi-byte NOP, came with the Pentium Pro; 90 did not.
		bool multi_byte_nop = mnemonic == "nop" && !operands.empty();
		if (!mnemonic.empty() && (!kI486.count(mnemonic) || multi_byte_nop))
			found += line + "\n";
	}
	return found;
}

TEST(FileInstructions, AreAllI486Ones) {
	if (!Shipped())
		GTEST_SKIP() << "only the shipped build must run on an i486";
	Launch launch;
	launch.err = Channel::DevNull();
	Outcome listing =
	    RunCommand({"objdump", "--disassemble", "--no-show-raw-insn", "-M", "intel", ProgramPath()},
	        launch);
	ASSERT_EQ(listing.ending, "exit 0") << "is binutils installed?";
	ASSERT_NE(listing.out.find(":\t"), std::string::npos) << "no instructions listed";
	EXPECT_EQ(NewerInstructions(listing.out), "");
}

}  // namespace
