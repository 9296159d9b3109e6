# b: prints -727379968.  `make run` builds and runs it, `make check` tests it.

PREFIX = /usr/local
DESTDIR =
BINDIR = $(PREFIX)/bin
MANDIR = $(PREFIX)/share/man

CC = gcc
CXX = g++
CXXSTD = -std=c++20
WARNINGS = -Wall -Wextra -Wpedantic -Werror
OPTIMIZE = -Os
MUSL_SPECS = /usr/lib/i386-linux-musl/musl-gcc.specs

BUILD = build
SHIPPED = $(BUILD)/i386/b
GLIBC_I386 = $(BUILD)/i386-glibc/b
NATIVE = $(BUILD)/x86_64/b
VARIANTS = $(SHIPPED) $(GLIBC_I386) $(NATIVE)
TESTS = $(BUILD)/tests/b-tests
TEST_SOURCES = $(wildcard tests/*.cc)
TEST_HEADERS = $(wildcard tests/*.h)
# Locales that group digits, for the tests: a fresh system has none.
LOCALES = $(BUILD)/locales
GROUPING_LOCALES = $(LOCALES)/de_DE.UTF-8 $(LOCALES)/en_IN.UTF-8 $(LOCALES)/en_US.UTF-8

all: $(SHIPPED)

# Every variant is linked through $(CC): the program needs nothing from
# libstdc++, and the g++ driver would add it to the link.  Debian's musl
# specs are written for the i686 cross compiler, so the host compiler
# needs -m32 and the i386 emulation spelled out.
$(SHIPPED): b | deps-build
	@mkdir -p $(@D)
	$(CXX) $(CXXSTD) $(WARNINGS) $(OPTIMIZE) -m32 -specs=$(MUSL_SPECS) -fno-pie -c -x c++ b -o $@.o
	$(CC) -m32 -specs=$(MUSL_SPECS) -static -no-pie -s -Wl,-m,elf_i386 -Wl,-z,noexecstack $@.o -o $@

$(GLIBC_I386): b | deps-check
	@mkdir -p $(@D)
	$(CXX) $(CXXSTD) $(WARNINGS) $(OPTIMIZE) -m32 -c -x c++ b -o $@.o
	$(CC) -m32 -static -s -Wl,-z,noexecstack $@.o -o $@

$(NATIVE): b | deps-check
	@mkdir -p $(@D)
	$(CXX) $(CXXSTD) $(WARNINGS) $(OPTIMIZE) -c -x c++ b -o $@.o
	$(CC) -static -s -Wl,-z,noexecstack $@.o -o $@

$(TESTS): $(TEST_SOURCES) $(TEST_HEADERS) | deps-check
	@mkdir -p $(@D)
	$(CXX) $(CXXSTD) $(WARNINGS) -O1 $(TEST_SOURCES) -o $@ -lgtest -pthread -lutil

$(GROUPING_LOCALES): | deps-check
	@mkdir -p $(@D)
	localedef -i $(basename $(@F)) -f UTF-8 $@

run: $(SHIPPED)
	./$(SHIPPED)

check: $(VARIANTS) $(TESTS) $(GROUPING_LOCALES)
	@B_LOCALES=$(abspath $(LOCALES)) tests/run-variants $(TESTS) $(VARIANTS)

test: check

deps-build:
	@scripts/install-deps build

deps-check:
	@scripts/install-deps check

clean:
	rm -rf $(BUILD)

.PHONY: all run check test deps-build deps-check clean
