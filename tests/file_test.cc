// The file itself, which no kernel or CPU can change: the ELF class and
// machine of its build, linked statically so that nothing is loaded at run
// time, no memory both writable and executable, and, for the shipped
// build, its size budget.
#include <elf.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "budgets.h"
#include "launch.h"

namespace {

struct Segments {
	unsigned char elf_class = ELFCLASSNONE;
	unsigned machine = EM_NONE;
	std::vector<Elf64_Phdr> headers;  // widened from Elf32_Phdr for 32-bit files
};

template <typename Ehdr, typename Phdr>
void ReadHeaders(const std::string& image, Segments& segments) {
	ASSERT_GE(image.size(), sizeof(Ehdr));
	Ehdr header;
	image.copy(reinterpret_cast<char*>(&header), sizeof header);
	segments.machine = header.e_machine;
	ASSERT_EQ(header.e_phentsize, sizeof(Phdr));
	ASSERT_LE(header.e_phoff + header.e_phnum * sizeof(Phdr), image.size());
	for (unsigned i = 0; i < header.e_phnum; i++) {
		Phdr phdr;
		image.copy(reinterpret_cast<char*>(&phdr), sizeof phdr, header.e_phoff + i * sizeof phdr);
		segments.headers.push_back({phdr.p_type, phdr.p_flags, phdr.p_offset, phdr.p_vaddr,
		                            phdr.p_paddr, phdr.p_filesz, phdr.p_memsz, phdr.p_align});
	}
}

class File : public testing::Test {
protected:
	void SetUp() override {
		std::ifstream file(ProgramPath(), std::ios::binary);
		ASSERT_TRUE(file) << ProgramPath();
		image_.assign(std::istreambuf_iterator<char>(file), {});
		ASSERT_GE(image_.size(), size_t{EI_NIDENT});
		ASSERT_EQ(image_.compare(0, SELFMAG, ELFMAG), 0) << "not an ELF file";
		segments_.elf_class = image_[EI_CLASS];
		if (segments_.elf_class == ELFCLASS32)
			ReadHeaders<Elf32_Ehdr, Elf32_Phdr>(image_, segments_);
		else
			ReadHeaders<Elf64_Ehdr, Elf64_Phdr>(image_, segments_);
	}

	const Elf64_Phdr* Segment(Elf64_Word type) const {
		for (const Elf64_Phdr& phdr : segments_.headers)
			if (phdr.p_type == type)
				return &phdr;
		return nullptr;
	}

	std::string image_;
	Segments segments_;
};

TEST_F(File, ClassAndMachineAreTheBuilds) {
	if (Machine() == "x86_64") {
		EXPECT_EQ(segments_.elf_class, ELFCLASS64);
		EXPECT_EQ(segments_.machine, unsigned{EM_X86_64});
	} else {
		EXPECT_EQ(segments_.elf_class, ELFCLASS32);
		EXPECT_EQ(segments_.machine, unsigned{EM_386});
	}
}

TEST_F(File, IsStaticallyLinked) {
	EXPECT_EQ(Segment(PT_INTERP), nullptr) << "asks for a program interpreter";
	EXPECT_EQ(Segment(PT_DYNAMIC), nullptr) << "has a dynamic section";
}

// Without a PT_GNU_STACK the kernel makes the stack executable.
TEST_F(File, StackIsNotExecutable) {
	const Elf64_Phdr* stack = Segment(PT_GNU_STACK);
	ASSERT_NE(stack, nullptr) << "no PT_GNU_STACK";
	EXPECT_EQ(stack->p_flags & PF_X, 0u);
}

TEST_F(File, NoSegmentIsWritableAndExecutable) {
	for (const Elf64_Phdr& phdr : segments_.headers)
		EXPECT_NE(phdr.p_flags & (PF_W | PF_X), unsigned{PF_W | PF_X})
		    << "segment of type " << phdr.p_type << " at offset " << phdr.p_offset;
}

TEST_F(File, FitsItsBudget) {
	if (!Shipped())
		GTEST_SKIP() << "the budgets hold for the shipped build";
	EXPECT_LE(image_.size(), kBudgetBytes);
}

}  // namespace
