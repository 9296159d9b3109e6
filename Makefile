# b: prints -727379968.  `make run` builds and runs it, `make check` tests it.

PREFIX = /usr/local
DESTDIR =
BINDIR = $(PREFIX)/bin
MANDIR = $(PREFIX)/share/man

CC = gcc
CXX = g++
# Debian's musl is built for its i686 cross compiler, whose libgcc and
# start files, unlike the host's 32-bit ones, hold no endbr32: a Pentium
# Pro instruction that an i486 or a Pentium cannot run.
I386_CC = i686-linux-gnu-gcc
I386_ARCH = -march=i486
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
REPORTS = $(BUILD)/reports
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

# The 32-bit guest: Debian's 686 kernel and an archive with the i386
# builds, an i386 build of the suite and a PID 1 that runs it.
GUEST = $(BUILD)/guest
KERNEL = $(GUEST)/vmlinuz
INITRAMFS = $(GUEST)/initramfs.cpio
GUEST_INIT = $(GUEST)/init
GUEST_TESTS = $(GUEST)/b-tests
# objdump, which the instruction check runs, does not run in the guest.
GUEST_TEST_SOURCES = $(filter-out tests/cpu_test.cc,$(TEST_SOURCES))
GTEST_SOURCE = /usr/src/googletest/googletest
GTEST_I386 = $(GUEST)/libgtest.a
# The guest has no network; GoogleTest's result streaming would also pull
# glibc's resolver into a static link.
GTEST_FLAGS = -DGTEST_HAS_STREAM_RESULTS=0 -I$(GTEST_SOURCE)/include

all: $(SHIPPED)

# Every variant is linked through a C driver: the program needs nothing
# from libstdc++, and the g++ driver would add it to the link.
#
# Two segments, code and data, instead of four: the other two cost two page
# faults a run, about 6% of its time (make bench).  Nothing in a static
# musl program makes its RELRO region read-only, so norelro loses nothing.
SHIPPED_LINK = -static -no-pie -s -Wl,-z,noexecstack -Wl,-z,norelro -Wl,-z,noseparate-code

$(SHIPPED): b Makefile | deps-build
	@mkdir -p $(@D)
	$(CXX) $(CXXSTD) $(WARNINGS) $(OPTIMIZE) -m32 $(I386_ARCH) -specs=$(MUSL_SPECS) -fno-pie -c -x c++ b -o $@.o
	$(I386_CC) -specs=$(MUSL_SPECS) $(SHIPPED_LINK) $@.o -o $@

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

$(KERNEL): | deps-check
	@scripts/fetch-kernel $(GUEST)

# Built once: GoogleTest is the slowest thing here to compile (11 s on one
# core of this machine, more on smaller ones).
$(GTEST_I386): | deps-check
	@mkdir -p $(@D)
	$(CXX) $(CXXSTD) -O1 -m32 $(GTEST_FLAGS) -I$(GTEST_SOURCE) -c $(GTEST_SOURCE)/src/gtest-all.cc -o $(@D)/gtest-all.o
	ar rcs $@ $(@D)/gtest-all.o

$(GUEST_TESTS): $(GUEST_TEST_SOURCES) $(TEST_HEADERS) $(GTEST_I386)
	$(CXX) $(CXXSTD) $(WARNINGS) -O1 -m32 -static -s $(GTEST_FLAGS) $(GUEST_TEST_SOURCES) $(GTEST_I386) -o $@ -pthread -lutil

$(GUEST_INIT): tests/guest/init.cc | deps-check
	@mkdir -p $(@D)
	$(CXX) $(CXXSTD) $(WARNINGS) -Os -m32 -static -s tests/guest/init.cc -o $@

# No device nodes: PID 1 mounts devtmpfs, so no root is needed here.
$(INITRAMFS): $(GUEST_INIT) $(GUEST_TESTS) $(SHIPPED) $(GLIBC_I386) $(GROUPING_LOCALES)
	@rm -rf $(GUEST)/root
	@mkdir -p $(GUEST)/root/tests $(GUEST)/root/builds/i386 $(GUEST)/root/builds/i386-glibc
	@cp $(GUEST_INIT) $(GUEST)/root/init
	@cp $(GUEST_TESTS) $(GUEST)/root/tests/b-tests
	@cp $(SHIPPED) $(GUEST)/root/builds/i386/b
	@cp $(GLIBC_I386) $(GUEST)/root/builds/i386-glibc/b
	@cp -R $(LOCALES) $(GUEST)/root/locales
	cd $(GUEST)/root && find . | LC_ALL=C sort | cpio --quiet -o -H newc --owner=0:0 --reproducible >../$(@F)

# The floor: only the write and exit system calls, no C library.
$(FLOOR): bench/floor.S | deps-build
	@mkdir -p $(@D)
	$(CC) -m32 -nostdlib -static -no-pie -s -Wl,-z,noexecstack bench/floor.S -o $@

$(BENCH): bench/bench.cc | deps-bench
	@mkdir -p $(@D)
	$(CXX) $(CXXSTD) $(WARNINGS) -O2 bench/bench.cc -o $@

run: $(SHIPPED)
	./$(SHIPPED)

# The suite on this machine's kernel for every build, under qemu-i386 as
# an i486 and a Pentium for the shipped one, and on a native 32-bit kernel
# for both i386 builds; then one line over all of it.
check: lint-man deps-concurrently reproducible install-round-trip $(VARIANTS) $(TESTS) \
	$(GROUPING_LOCALES) $(KERNEL) $(INITRAMFS)
	@rm -rf $(REPORTS) && mkdir -p $(REPORTS)
	@export B_LOCALES="$(CURDIR)/$(LOCALES)"; \
	for program in $(VARIANTS); do tests/run-suite $(TESTS) $(REPORTS) $$program; done; \
	for cpu in 486 pentium; do tests/run-suite $(TESTS) $(REPORTS) $(SHIPPED) qemu-i386 -cpu $$cpu; done; \
	tests/run-guest $(KERNEL) $(INITRAMFS) $(REPORTS); \
	tests/summarize $(REPORTS)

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

.PHONY: all run check test lint-man deps-concurrently reproducible install-round-trip bench \
	install uninstall deps-build deps-check deps-bench clean
