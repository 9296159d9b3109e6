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
FLOOR = $(BUILD)/bench/floor
BENCH = $(BUILD)/bench/bench
BENCHFLAGS =
# Scratch space for checks that run what they build: /tmp may be noexec.
SCRATCH = $(BUILD)/tmp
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
#
# Two segments, code and data, instead of four: the other two cost two page
# faults a run, about 6% of its time (make bench).  Nothing in a static
# musl program makes its RELRO region read-only, so norelro loses nothing.
SHIPPED_LINK = -static -no-pie -s -Wl,-m,elf_i386 -Wl,-z,noexecstack \
	-Wl,-z,norelro -Wl,-z,noseparate-code

$(SHIPPED): b Makefile | deps-build
	@mkdir -p $(@D)
	$(CXX) $(CXXSTD) $(WARNINGS) $(OPTIMIZE) -m32 -specs=$(MUSL_SPECS) -fno-pie -c -x c++ b -o $@.o
	$(CC) -m32 -specs=$(MUSL_SPECS) $(SHIPPED_LINK) $@.o -o $@

$(GLIBC_I386): b Makefile | deps-check
	@mkdir -p $(@D)
	$(CXX) $(CXXSTD) $(WARNINGS) $(OPTIMIZE) -m32 -c -x c++ b -o $@.o
	$(CC) -m32 -static -s -Wl,-z,noexecstack $@.o -o $@

$(NATIVE): b Makefile | deps-check
	@mkdir -p $(@D)
	$(CXX) $(CXXSTD) $(WARNINGS) $(OPTIMIZE) -c -x c++ b -o $@.o
	$(CC) -static -s -Wl,-z,noexecstack $@.o -o $@

$(TESTS): $(TEST_SOURCES) $(TEST_HEADERS) | deps-check
	@mkdir -p $(@D)
	$(CXX) $(CXXSTD) $(WARNINGS) -O1 $(TEST_SOURCES) -o $@ -lgtest -pthread -lutil

$(GROUPING_LOCALES): | deps-check
	@mkdir -p $(@D)
	localedef -i $(basename $(@F)) -f UTF-8 $@

# The floor: only the write and exit system calls, no C library.
$(FLOOR): bench/floor.S | deps-build
	@mkdir -p $(@D)
	$(CC) -m32 -nostdlib -static -no-pie -s -Wl,-z,noexecstack bench/floor.S -o $@

$(BENCH): bench/bench.cc | deps-bench
	@mkdir -p $(@D)
	$(CXX) $(CXXSTD) $(WARNINGS) -O2 bench/bench.cc -o $@

run: $(SHIPPED)
	./$(SHIPPED)

check: lint-man deps-concurrently reproducible install-round-trip $(VARIANTS) $(TESTS) $(GROUPING_LOCALES)
	@B_LOCALES="$(CURDIR)/$(LOCALES)" tests/run-variants $(TESTS) $(VARIANTS)

test: check

lint-man: | deps-check
	@report=$$(mandoc -Tlint b.1 2>&1; groff -ww -z -man b.1 2>&1); \
	if [ -n "$$report" ]; then echo "$$report"; exit 1; fi; \
	echo "man page: mandoc -Tlint and groff -ww report nothing"

deps-concurrently:
	@tests/install-deps-concurrently $(SCRATCH)

reproducible: | deps-build
	@tests/reproducible $(SCRATCH)

install-round-trip: $(SHIPPED)
	@tests/install-round-trip $(SCRATCH)

bench: $(FLOOR) $(VARIANTS) $(BENCH)
	$(BENCH) --floor $(FLOOR) --shipped $(SHIPPED) --glibc $(GLIBC_I386) --native $(NATIVE) $(BENCHFLAGS)

install: $(SHIPPED)
	mkdir -p "$(DESTDIR)$(BINDIR)" "$(DESTDIR)$(MANDIR)/man1"
	install -m 755 $(SHIPPED) "$(DESTDIR)$(BINDIR)/b"
	install -m 644 b.1 "$(DESTDIR)$(MANDIR)/man1/b.1"

uninstall:
	rm -f "$(DESTDIR)$(BINDIR)/b" "$(DESTDIR)$(MANDIR)/man1/b.1"

deps-build:
	@scripts/install-deps build

deps-check:
	@scripts/install-deps check

deps-bench:
	@scripts/install-deps bench

clean:
	rm -rf $(BUILD)

.PHONY: all run check test lint-man deps-concurrently reproducible install-round-trip bench install \
	uninstall deps-build deps-check deps-bench clean
