// The file itself, which no kernel or CPU can change: the ELF class and
// machine of its build, linked statically so that nothing is loaded at run
// time, no memory both writable and executable, and, for the shipped
// build, its budgets: its size, its segments, and no symbol table.
#include <elf.h>
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "lib/budgets.h"
#include "lib/launch.h"

namespace {

// The headers, widened from their 32-bit forms for 32-bit files.
struct Segments {
	unsigned char elf_class = ELFCLASSNONE;
	unsigned machine = EM_NONE;
	std::vector<Elf64_Phdr> headers;
	std::vector<Elf64_Shdr> sections;
};

// The COUNT entries of SIZE bytes at OFFSET, which must be those of T.
template <typename T>
std::vector<T> Entries(const std::string& image, uint64_t offset, unsigned count, unsigned size) {
	std::vector<T> entries;
	if (count > 0 && (size != sizeof(T) || offset + uint64_t{count} * size > image.size())) {
		ADD_FAILURE() << count << " entries of " << size << " bytes at " << offset
		              << " do not fit the file";
		return entries;
	}
	for (unsigned i = 0; i < count; i++) {
		T entry;
		image.copy(reinterpret_cast<char*>(&entry), sizeof entry, offset + i * sizeof entry);
		entries.push_back(entry);
	}
	return entries;
}

template <typename Ehdr, typename Phdr, typename Shdr>
void ReadHeaders(const std::string& image, Segments& segments) {
	ASSERT_GE(image.size(), sizeof(Ehdr));
	Ehdr header;
	image.copy(reinterpret_cast<char*>(&header), sizeof header);
	segments.machine = header.e_machine;
	for (const Phdr& p : Entries<Phdr>(image, header.e_phoff, header.e_phnum, header.e_phentsize))
		segments.headers.push_back({p.p_type, p.p_flags, p.p_offset, p.p_vaddr, p.p_paddr,
		                            p.p_filesz, p.p_memsz, p.p_align});
	for (const Shdr& s : Entries<Shdr>(image, header.e_shoff, header.e_shnum, header.e_shentsize))
		segments.sections.push_back({s.sh_name, s.sh_type, s.sh_flags, s.sh_addr, s.sh_offset,
		                             s.sh_size, s.sh_link, s.sh_info, s.sh_addralign,
		                             s.sh_entsize});
}

// "LOAD RX at 0x1000, 17753 bytes": how a failure shows a segment.
std::string Describe(const Elf64_Phdr& phdr) {
	const std::pair<Elf64_Word, const char*> names[] = {
	    {PT_LOAD, "LOAD"},           {PT_DYNAMIC, "DYNAMIC"},     {PT_INTERP, "INTERP"},
	    {PT_NOTE, "NOTE"},           {PT_PHDR, "PHDR"},           {PT_TLS, "TLS"},
	    {PT_GNU_STACK, "GNU_STACK"}, {PT_GNU_RELRO, "GNU_RELRO"}, {PT_GNU_PROPERTY, "GNU_PROPERTY"},
	};
	char text[96];
	snprintf(text, sizeof text, "type 0x%x", phdr.p_type);
	std::string type = text;
	for (const auto& [value, name] : names)
		if (value == phdr.p_type)
			type = name;
	snprintf(text, sizeof text, " %s%s%s at 0x%llx, %llu bytes\n", phdr.p_flags & PF_R ? "R" : "",
	         phdr.p_flags & PF_W ? "W" : "", phdr.p_flags & PF_X ? "X" : "",
	         static_cast<unsigned long long>(phdr.p_offset),
	         static_cast<unsigned long long>(phdr.p_filesz));
	return type + text;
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
			ReadHeaders<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(image_, segments_);
		else
			ReadHeaders<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(image_, segments_);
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

class ShippedFile : public File {
protected:
	void SetUp() override {
		if (!Shipped())
			GTEST_SKIP() << "the budgets hold for the shipped build";
		File::SetUp();
	}
};

TEST_F(ShippedFile, FitsItsBudget) { EXPECT_LE(image_.size(), kBudgetBytes); }

// Each segment is mapped, and faulted in, at every run.
TEST_F(ShippedFile, HasItsBudgetOfSegments) {
	unsigned loads = 0;
	std::string segments;
	for (const Elf64_Phdr& phdr : segments_.headers) {
		loads += phdr.p_type == PT_LOAD;
		segments += "  " + Describe(phdr);
	}
	EXPECT_EQ(loads, kBudgetLoadSegments) << "the segments:\n" << segments;
}

TEST_F(ShippedFile, IsStripped) {
	if (!Stripped())
		GTEST_SKIP() << "this build was linked with its symbol table, as asked";
	for (const Elf64_Shdr& section : segments_.sections)
		EXPECT_NE(section.sh_type, unsigned{SHT_SYMTAB})
		    << "a symbol table of " << section.sh_size / std::max<uint64_t>(section.sh_entsize, 1)
		    << " symbols, " << section.sh_size << " bytes";
}

}  // namespace
