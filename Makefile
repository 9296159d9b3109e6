# b: prints -727379968.  `make run` builds and runs it, `make check` tests
# it, `make help` lists the rest.

PREFIX = /usr/local
DESTDIR =
BINDIR = $(PREFIX)/bin
MANDIR = $(PREFIX)/share/man

# The suite's harness and the bench run on this machine; each build of b
# names the compilers of its own target in the table below.
CXX = g++
CPPFLAGS =
CXXFLAGS = -Os
LDFLAGS =
CXXSTD = -std=c++20
WARNINGS = -Wall -Wextra -Wpedantic
# Warnings, the linker's too, are errors in make check: a new one must not
# pass by there.  A user's plain make only shows them.
STRICT =
BENCHFLAGS =

BUILD = build
REPORTS = $(BUILD)/reports
# Scratch space for checks that run what they build: /tmp may be noexec.
SCRATCH = $(BUILD)/tmp

# The builds of b, each in its own directory under $(BUILD), and what sets
# them apart.  TARGET names the compilers, TARGET-g++ and TARGET-gcc: the
# machine's own on its architecture, a cross compiler on the other, so a
# build is the same program on an amd64 and an i386 machine.  PROPERTIES
# is what the suite is told of a build; a build that is missing here fails
# the suite instead of passing it by.
#   i386        the shipped binary: musl, static, for the i486
#   i386-glibc  the same source on glibc
#   x86_64      glibc: long is 64 bits wide, the line must not change
BUILDS = i386 i386-glibc x86_64
SHIPPED = $(BUILD)/i386/b
I386_TARGET = i686-linux-gnu
i386.TARGET = $(I386_TARGET)
i386-glibc.TARGET = $(I386_TARGET)
x86_64.TARGET = x86_64-linux-gnu
i386.PROPERTIES = B_SHIPPED=yes B_MACHINE=i386 B_LIBC=musl
i386-glibc.PROPERTIES = B_SHIPPED=no B_MACHINE=i386 B_LIBC=glibc
x86_64.PROPERTIES = B_SHIPPED=no B_MACHINE=x86_64 B_LIBC=glibc

MUSL_SPECS = /usr/lib/i386-linux-musl/musl-gcc.specs
i386.CXXFLAGS = -march=i486 -specs=$(MUSL_SPECS) -fno-pie
# Debian's i686 compiler, for which its musl is built: an amd64 machine's
# own 32-bit libgcc and start files hold endbr32, a Pentium Pro hint NOP
# that faults on an i486 or a Pentium, and that qemu runs as a NOP on every
# CPU model, so only reading the file shows it.  Two segments, code and
# data, instead of four: the other two cost two page faults a run, about
# 6% of its time; nothing in a static musl program makes its RELRO region
# read-only, so norelro loses nothing.
i386.LDFLAGS = -specs=$(MUSL_SPECS) -no-pie -Wl,-z,norelro -Wl,-z,noseparate-code

# Where the suite runs, on which builds, and which of its tests (a
# GoogleTest filter).  The file is the same wherever it runs, so its facts
# are read once, on the host; the other places run what a kernel or a CPU
# can change, the process's behaviour.  Under qemu-i386, a tracer would
# see the emulator, so the system calls are left to the kernels.
#   place     runs on                                   builds      tests
#   host      this machine's kernel                     all         all
#   emulated  qemu-i386 as an i486 and as a Pentium     shipped     behaviour
#   guest     Debian 12's 686 kernel, qemu-system-i386  i386 ones   behaviour, system calls
HOST_BUILDS = $(BUILDS)
HOST_TESTS = *
HOST_PLACE = on the host's $$(uname -m) kernel, Linux $$(uname -r)
EMULATED_BUILDS = i386
EMULATED_CPUS = 486 pentium
EMULATED_TESTS = -File*:SystemCalls.*
GUEST_BUILDS = i386 i386-glibc
GUEST_TESTS = -File*

# What the suite is told of a run: $(call suite-env,BUILD,PROGRAM,TESTS,LOCALE)
suite-env = B=$(2) B_BUILD=$(1) $($(1).PROPERTIES) GTEST_FILTER='$(3)' B_GROUPING_LOCALE='$(4)'
# One run on this machine: $(call run-suite,REPORT,BUILD,PLACE,TESTS[,EMULATOR])
run-suite = $(call suite-env,$(2),$(BUILD)/$(2)/b,$(4),$(CURDIR)/$(GROUPING_LOCALE)) \
	B_PLACE="$(3)" B_EMULATOR='$(5)' tests/run-suite $(REPORTS)/$(1).xml $(TESTS)
# $(call run-emulated,BUILD,CPU)
run-emulated = $(call run-suite,emulated/$(1)-$(2),$(1),under qemu-i386 -cpu $(2),$(EMULATED_TESTS),qemu-i386 -cpu $(2))
HOST_REPORTS = $(HOST_BUILDS:%=$(REPORTS)/host/%.xml)
EMULATED_REPORTS = $(foreach cpu,$(EMULATED_CPUS),$(EMULATED_BUILDS:%=$(REPORTS)/emulated/%-$(cpu).xml))
GUEST_REPORTS = $(REPORTS)/guest/*.xml
# Judges the reports of one place; make check judges them all at the end.
VERDICT = tests/summarize

TESTS = $(BUILD)/tests/b-tests
TEST_SOURCES = $(wildcard tests/*.cc)
TEST_HEADERS = $(wildcard tests/*.h)
# A locale that groups digits, for the suite: a fresh system has none.
GROUPING_LOCALE = $(BUILD)/locales/de_DE.UTF-8

# The 32-bit guest: Debian 12's 686 kernel, fetched by setup unless
# KERNEL names one, and an archive with the guest's builds, an i386 build
# of the suite and a PID 1 that runs it.
GUEST = $(BUILD)/guest
FETCHED_KERNEL = $(GUEST)/vmlinuz
KERNEL = $(FETCHED_KERNEL)
INITRAMFS = $(GUEST)/initramfs.cpio
GUEST_INIT = $(GUEST)/init
GUEST_HARNESS = $(GUEST)/b-tests
GTEST_SOURCE = /usr/src/googletest/googletest
GTEST_I386 = $(GUEST)/libgtest.a

FLOOR = $(BUILD)/bench/floor
VDSO_FLOOR = $(BUILD)/bench/floor-vdso
BENCH = $(BUILD)/bench/bench

all: $(SHIPPED)

# Only the README's commands and the places of make check install what
# they need: first, and once, since everything built here waits for setup,
# which for any other goal does nothing.  So make, make install and the
# file rules never run apt or reach the network.
SETUP_GROUPS = $(sort $(filter run bench,$(MAKECMDGOALS)) \
	$(if $(filter check check-%,$(MAKECMDGOALS)),check))
setup:
	@$(if $(SETUP_GROUPS),scripts/install-deps $(SETUP_GROUPS),:)
	@if [ -n "$(filter check check-guest,$(MAKECMDGOALS))" ] && \
	    [ "$(KERNEL)" = "$(FETCHED_KERNEL)" ] && [ ! -f "$(KERNEL)" ]; then \
		scripts/fetch-kernel $(GUEST); \
	fi

# Linked through the C driver: the program needs nothing from libstdc++,
# which the g++ driver would add.  What a build must have comes after the
# user's flags, which can add to it but not take it away.
$(BUILD)/%/b: b Makefile | setup
	$(if $($*.PROPERTIES),,$(error $@: the table of builds has no $*.PROPERTIES))
	$(if $($*.TARGET),,$(error $@: the table of builds has no $*.TARGET))
	@mkdir -p $(@D)
	$($*.TARGET)-g++ $(CPPFLAGS) $(CXXFLAGS) $(CXXSTD) $(WARNINGS) $(STRICT) $($*.CXXFLAGS) -c -x c++ b -o $@.o
	$($*.TARGET)-gcc $(LDFLAGS) $($*.LDFLAGS) -static -s -Wl,-z,noexecstack $(STRICT) $@.o -o $@

$(TESTS): $(TEST_SOURCES) $(TEST_HEADERS) | setup
	@mkdir -p $(@D)
	$(CXX) $(CPPFLAGS) $(CXXFLAGS) $(CXXSTD) $(WARNINGS) $(STRICT) $(TEST_SOURCES) -o $@ \
	    $(LDFLAGS) -lgtest -pthread -lutil

$(GROUPING_LOCALE): | setup
	@mkdir -p $(@D)
	localedef -i $(basename $(@F)) -f UTF-8 $@

# Built once: GoogleTest is the slowest thing here to compile (11 s on one
# core of this machine, more on smaller ones).
$(GTEST_I386): tests/guest/gtest-all.cc | setup
	@mkdir -p $(@D)
	$(I386_TARGET)-g++ $(CPPFLAGS) $(CXXFLAGS) $(CXXSTD) -I$(GTEST_SOURCE)/include -I$(GTEST_SOURCE) \
	    -c tests/guest/gtest-all.cc -o $(@D)/gtest-all.o
	ar rcs $@ $(@D)/gtest-all.o

$(GUEST_HARNESS): $(TEST_SOURCES) $(TEST_HEADERS) $(GTEST_I386)
	$(I386_TARGET)-g++ $(CPPFLAGS) $(CXXFLAGS) $(CXXSTD) $(WARNINGS) $(STRICT) -static -s \
	    -I$(GTEST_SOURCE)/include $(TEST_SOURCES) $(GTEST_I386) -o $@ $(LDFLAGS) -pthread -lutil

$(GUEST_INIT): tests/guest/init.cc | setup
	@mkdir -p $(@D)
	$(I386_TARGET)-g++ $(CPPFLAGS) $(CXXFLAGS) $(CXXSTD) $(WARNINGS) $(STRICT) -static -s $< -o $@ $(LDFLAGS)

# No device nodes: PID 1 mounts devtmpfs, so no root is needed here.  Each
# file in runs/ is the environment of one run of the suite.
$(INITRAMFS): $(GUEST_INIT) $(GUEST_HARNESS) $(GUEST_BUILDS:%=$(BUILD)/%/b) $(GROUPING_LOCALE) Makefile
	@rm -rf $(GUEST)/root
	@mkdir -p $(GUEST)/root/tests $(GUEST)/root/runs $(GUEST)/root/locales
	@cp $(GUEST_INIT) $(GUEST)/root/init
	@cp $(GUEST_HARNESS) $(GUEST)/root/tests/b-tests
	@cp -a $(GROUPING_LOCALE) $(GUEST)/root/locales/
	@$(foreach build,$(GUEST_BUILDS),mkdir -p $(GUEST)/root/builds/$(build) && \
	    cp $(BUILD)/$(build)/b $(GUEST)/root/builds/$(build)/b && \
	    printf '%s\n' $(call suite-env,$(build),/builds/$(build)/b,$(GUEST_TESTS),/locales/$(notdir \
	        $(GROUPING_LOCALE))) >$(GUEST)/root/runs/$(build);)
	cd $(GUEST)/root && find . | LC_ALL=C sort | cpio --quiet -o -H newc --owner=0:0 --reproducible >../$(@F)

# The floors: the write and exit system calls and nothing else, made with
# int $$0x80 and through the vDSO.
$(BUILD)/bench/%: bench/%.S | setup
	@mkdir -p $(@D)
	$(I386_TARGET)-gcc -nostdlib -static -no-pie -s -Wl,-z,noexecstack $< -o $@

# The bench counts system calls with the suite's own tracer.
BENCH_SOURCES = bench/bench.cc tests/launch.cc tests/trace.cc
$(BENCH): $(BENCH_SOURCES) tests/budgets.h tests/launch.h tests/trace.h | setup
	@mkdir -p $(@D)
	$(CXX) $(CPPFLAGS) $(CXXFLAGS) $(CXXSTD) $(WARNINGS) $(STRICT) -Itests $(BENCH_SOURCES) -o $@ $(LDFLAGS)

run: $(SHIPPED)
	./$(SHIPPED)

check check-host check-emulated check-guest: STRICT = -Werror -Wl,--fatal-warnings
check: VERDICT = :
check: lint-man reproducible install-round-trip check-host check-emulated check-guest
	@tests/summarize $(HOST_REPORTS) $(EMULATED_REPORTS) $(GUEST_REPORTS)

check-host: $(HOST_BUILDS:%=$(BUILD)/%/b) $(TESTS) $(GROUPING_LOCALE)
	@rm -rf $(REPORTS)/host && mkdir -p $(REPORTS)/host
	@$(foreach build,$(HOST_BUILDS),$(call run-suite,host/$(build),$(build),$(HOST_PLACE),$(HOST_TESTS));)
	@$(VERDICT) $(HOST_REPORTS)

check-emulated: $(EMULATED_BUILDS:%=$(BUILD)/%/b) $(TESTS) $(GROUPING_LOCALE)
	@rm -rf $(REPORTS)/emulated && mkdir -p $(REPORTS)/emulated
	@$(foreach cpu,$(EMULATED_CPUS),$(foreach build,$(EMULATED_BUILDS),$(call run-emulated,$(build),$(cpu));))
	@$(VERDICT) $(EMULATED_REPORTS)

check-guest: $(INITRAMFS)
	@rm -rf $(REPORTS)/guest && mkdir -p $(REPORTS)/guest
	@tests/run-guest "$(KERNEL)" $(INITRAMFS) $(REPORTS)/guest $(GUEST_BUILDS)
	@$(VERDICT) $(GUEST_REPORTS)

lint-man: | setup
	@tests/lint-man b.1

reproducible: | setup
	@tests/reproducible $(SCRATCH) $(SHIPPED:$(BUILD)/%=%)

install-round-trip: $(SHIPPED)
	@tests/install-round-trip $(SCRATCH)

bench: $(FLOOR) $(VDSO_FLOOR) $(BUILDS:%=$(BUILD)/%/b) $(BENCH)
	$(BENCH) --floor $(FLOOR) --vdso-floor $(VDSO_FLOOR) --shipped $(SHIPPED) \
	    --glibc $(BUILD)/i386-glibc/b --native $(BUILD)/x86_64/b $(BENCHFLAGS)

install: $(SHIPPED)
	mkdir -p "$(DESTDIR)$(BINDIR)" "$(DESTDIR)$(MANDIR)/man1"
	install -m 755 $(SHIPPED) "$(DESTDIR)$(BINDIR)/b"
	install -m 644 b.1 "$(DESTDIR)$(MANDIR)/man1/b.1"

uninstall:
	rm -f "$(DESTDIR)$(BINDIR)/b" "$(DESTDIR)$(MANDIR)/man1/b.1"

clean:
	rm -rf $(BUILD)

help:
	@echo "make                the shipped binary, $(SHIPPED)"
	@echo "make run            build it and run it"
	@echo "make check          check the tree, then run the suite in every place;"
	@echo "                    KERNEL=/path/to/vmlinuz boots that kernel as the guest"
	@echo "make check-host     the suite on this machine's kernel"
	@echo "make check-emulated the suite under qemu-i386, as an i486 and a Pentium"
	@echo "make check-guest    the suite on Debian 12's 32-bit kernel"
	@echo "make bench          measure a run against the floor (bench/README.md)"
	@echo "make install        PREFIX=$(PREFIX), DESTDIR; also uninstall"
	@echo "make clean          remove $(BUILD)/"

.PHONY: all setup run check check-host check-emulated check-guest lint-man reproducible \
	install-round-trip bench install uninstall clean help
