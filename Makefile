# b: prints -727379968.  `make run` builds and runs it, `make check` tests
# it, `make help` lists the rest.

# The release; the tarball is named after it, and the README names it.
VERSION = 1.0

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
# What make check builds and runs it builds with warnings as errors, the
# linker's too, b's builds in a tree of their own: a new warning must not
# pass by there, whatever a plain make left behind.  A user's plain make
# only shows them.
STRICT = -Werror -Wl,--fatal-warnings
BENCHFLAGS =

# Parallel runs (make -j) print each run whole.
MAKEFLAGS += --output-sync=target

BUILD = build
CHECKED = $(BUILD)/checked
# Each run of make check leaves its TAP stream at $(RESULTS)/RUN and what
# else it said under $(LOGS)/RUN.
RESULTS = $(BUILD)/results
LOGS = $(BUILD)/logs
# Scratch space for checks that run what they build: /tmp may be noexec.
SCRATCH = $(BUILD)/tmp

# The builds of b, one row each, each in its own directory under
# $(BUILD): TARGET names its compilers, TARGET-g++ and TARGET-gcc (the
# machine's own on its architecture, a cross compiler on the other, so a
# build is the same program on an amd64 and an i386 machine); CXXFLAGS
# and LDFLAGS are its own; PROPERTIES is what the suite is told of it, and
# a build missing here fails the suite instead of passing it by.
BUILDS = i386 i386-glibc x86_64
SHIPPED = $(BUILD)/i386/b
I386_TARGET = i686-linux-gnu
MUSL_SPECS = /usr/lib/i386-linux-musl/musl-gcc.specs

# The shipped binary: musl, static, for the i486.  Debian's i686
# compiler, for which its musl is built: an amd64 machine's own 32-bit
# libgcc and start files hold endbr32, a Pentium Pro hint NOP that faults
# on an i486 or a Pentium, and that qemu runs as a NOP on every CPU model,
# so only reading the file shows it.  Two segments, code and data, instead
# of four: the other two cost two page faults a run, about 6% of its
# time; nothing in a static musl program makes its RELRO region
# read-only, so norelro loses nothing.
i386.TARGET = $(I386_TARGET)
i386.CXXFLAGS = -march=i486 -specs=$(MUSL_SPECS) -fno-pie
i386.LDFLAGS = -specs=$(MUSL_SPECS) -no-pie -Wl,-z,norelro -Wl,-z,noseparate-code
i386.PROPERTIES = B_SHIPPED=yes B_MACHINE=i386 B_LIBC=musl

# The same source on glibc.
i386-glibc.TARGET = $(I386_TARGET)
i386-glibc.PROPERTIES = B_SHIPPED=no B_MACHINE=i386 B_LIBC=glibc

# glibc, where long is 64 bits wide: the line must not change.
x86_64.TARGET = x86_64-linux-gnu
x86_64.PROPERTIES = B_SHIPPED=no B_MACHINE=x86_64 B_LIBC=glibc

# The places where the suite runs, one row each: its KIND, which says how
# it starts (host-kernel: on this machine's kernel, under EMULATOR where
# the row names one; guest-kernel: Debian RELEASE's FLAVOUR kernel, or the
# row's KERNEL where it is given one, booted under qemu-system-i386 as
# CPU), its BUILDS, and the CASES that run there (a GoogleTest filter);
# a row that names no BUILDS or CASES has its kind's.  The file is the
# same wherever it runs, so its facts are read on the host; the other
# places run what a kernel or a CPU can change.  Under qemu-i386 a tracer
# would see the emulator, so the system calls are left to the kernels.
# A guest row's kernel must be its own: a release KERNEL_ABI-N-FLAVOUR;
# a 686-pae row's must also use no-execute.  When the archive stops
# serving a row's release, the row fails and says so: retiring it is
# deleting its block.
FILE_CASES = File.*:ShippedFile.*:FileInstructions.*
TRACED_CASES = SystemCalls.*
KERNEL_CASES = Kernel.*
NO_EXECUTE_CASES = Kernel.UsesNoExecute
PLACES = host i486 pentium debian12-686 debian12-686-pae debian11-686-pae

host-kernel.BUILDS = i386
host-kernel.CASES = -$(FILE_CASES):$(TRACED_CASES):$(KERNEL_CASES)
guest-kernel.BUILDS = i386
guest-kernel.CASES = -$(FILE_CASES)

host.KIND = host-kernel
host.BUILDS = $(BUILDS)
host.CASES = -$(KERNEL_CASES)

i486.KIND = host-kernel
i486.EMULATOR = qemu-i386 -cpu 486

pentium.KIND = host-kernel
pentium.EMULATOR = qemu-i386 -cpu pentium

# pentium2: the oldest model that the 686 kernel accepts; it needs the
# i686's cmov, and stops at once on a Pentium.  It has no NX.
debian12-686.KIND = guest-kernel
debian12-686.RELEASE = bookworm
debian12-686.FLAVOUR = 686
debian12-686.KERNEL_ABI = 6.1.0
debian12-686.CPU = pentium2
debian12-686.BUILDS = i386 i386-glibc
debian12-686.CASES = -$(FILE_CASES):$(NO_EXECUTE_CASES)

# The flavour that Debian's installer gives every CPU with PAE, here on a
# Core Duo: 32-bit only, with PAE and NX, so that the kernel uses
# no-execute.
debian12-686-pae.KIND = guest-kernel
debian12-686-pae.RELEASE = bookworm
debian12-686-pae.FLAVOUR = 686-pae
debian12-686-pae.KERNEL_ABI = 6.1.0
debian12-686-pae.CPU = coreduo

# The oldest release whose i386 kernels the archive still serves.
debian11-686-pae.KIND = guest-kernel
debian11-686-pae.RELEASE = bullseye
debian11-686-pae.FLAVOUR = 686-pae
debian11-686-pae.KERNEL_ABI = 5.10.0
debian11-686-pae.CPU = coreduo

# A place's FIELD, or its kind's: $(call row,PLACE,FIELD)
row = $(or $($(1).$(2)),$($($(1).KIND).$(2)))

# The checks of the tree, each a run of its own.
TREE_CHECKS = lint-man version reproducible install-round-trip

# A run is named by where its stream lands: PLACE/BUILD, or tree/CHECK.
runs-of = $(foreach place,$(1),$(addprefix $(place)/,$(call row,$(place),BUILDS)))
places-of-kind = $(foreach place,$(PLACES),$(if $(filter $(1),$($(place).KIND)),$(place)))
emulated-places = $(foreach place,$(PLACES),$(if $($(place).EMULATOR),$(place)))
# What each check target runs and sums up.
check.RUNS = $(TREE_CHECKS:%=tree/%) $(call runs-of,$(PLACES))
check-host.RUNS = $(call runs-of,host)
check-emulated.RUNS = $(call runs-of,$(emulated-places))
check-guest.RUNS = $(call runs-of,$(call places-of-kind,guest-kernel))
# In the rules for $(RESULTS)/PLACE/BUILD, whose stem is PLACE/BUILD, and
# for $(BUILD)/BUILD/b and $(CHECKED)/BUILD/b:
place = $(firstword $(subst /, ,$*))
build = $(lastword $(subst /, ,$*))
# What the suite is told of a run: $(call suite-env,BUILD,PROGRAM,CASES,LOCALE)
suite-env = B=$(2) B_BUILD=$(1) $($(1).PROPERTIES) GTEST_FILTER='$(3)' B_GROUPING_LOCALE='$(4)'

HARNESS = $(BUILD)/tests/b-tests
TEST_SOURCES = $(wildcard tests/*.cc)
TEST_HEADERS = $(wildcard tests/*.h)
# A locale that groups digits, for the suite: a fresh system has none.
GROUPING_LOCALE = $(BUILD)/locales/de_DE.UTF-8

# A guest place boots an archive of its own, with its builds, an i386
# build of the suite and a PID 1 that runs it.  Its kernel is fetched
# unless the row is given one: make check ROW.KERNEL=/path/to/vmlinuz.
GUEST = $(BUILD)/guest
kernel-of = $(or $($(1).KERNEL),$(GUEST)/$(1)/vmlinuz)
GUEST_INIT = $(GUEST)/init
GUEST_HARNESS = $(GUEST)/b-tests
GTEST_SOURCE = /usr/src/googletest/googletest
GTEST_I386 = $(GUEST)/libgtest.a

# The release tarball, and where distcheck unpacks it to run make check.
DIST = $(BUILD)/b-$(VERSION).tar.gz
DISTCHECK = $(BUILD)/distcheck

FLOOR = $(BUILD)/bench/floor
VDSO_FLOOR = $(BUILD)/bench/floor-vdso
BENCH = $(BUILD)/bench/bench

all: $(SHIPPED)

.SECONDEXPANSION:

# Only the README's commands, the runs of make check and distcheck
# install what they need: first, and once, since everything built here
# waits for setup, which for any other goal does nothing.  So make, make
# install and the file rules never run apt or reach the network.
SETUP_GROUPS = $(sort $(filter run bench,$(MAKECMDGOALS)) \
	$(if $(filter check check-% distcheck $(RESULTS)/%,$(MAKECMDGOALS)),check))
setup:
	@$(if $(SETUP_GROUPS),scripts/install-deps $(SETUP_GROUPS),:)

# Linked through the C driver: the program needs nothing from libstdc++,
# which the g++ driver would add.  Without .comment, where each object
# names the compiler package that built it, a native and a cross compiler
# of one version build the same bytes.  What a build must have comes
# after the user's flags, which can add to it but not take it away.
# $(BUILD)/NAME/b is the user's, $(CHECKED)/NAME/b make check's.
strict-if-checked = $(if $(filter $(CHECKED)/%,$@),$(STRICT))
$(BUILD)/%/b: b Makefile | setup
	$(if $($(build).PROPERTIES),,$(error $@: the table of builds has no $(build).PROPERTIES))
	$(if $($(build).TARGET),,$(error $@: the table of builds has no $(build).TARGET))
	@mkdir -p $(@D)
	$($(build).TARGET)-g++ $(CPPFLAGS) $(CXXFLAGS) $(CXXSTD) $(WARNINGS) $(strict-if-checked) \
	    $($(build).CXXFLAGS) -c -x c++ b -o $@.o
	$($(build).TARGET)-gcc $(LDFLAGS) $($(build).LDFLAGS) -static -s -Wl,-z,noexecstack \
	    $(strict-if-checked) $@.o -o $@
	$($(build).TARGET)-objcopy --remove-section=.comment $@

$(HARNESS): $(TEST_SOURCES) $(TEST_HEADERS) | setup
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

# A fetch that fails leaves no kernel, only its log, for the row's runs to
# report; the next make check tries again.
$(GUEST)/%/vmlinuz: | setup
	@mkdir -p $(@D)
	@scripts/fetch-kernel $(@D) $($*.RELEASE) $($*.FLAVOUR) 2>$@.log || true

# No device nodes: PID 1 mounts devtmpfs, so no root is needed here.  Each
# file in runs/ is the environment of one run of the suite.
$(GUEST)/%/initramfs.cpio: $(GUEST_INIT) $(GUEST_HARNESS) $(GROUPING_LOCALE) Makefile \
    $$(addprefix $(CHECKED)/,$$(addsuffix /b,$$(call row,$$*,BUILDS)))
	@rm -rf $(@D)/root
	@mkdir -p $(@D)/root/tests $(@D)/root/runs $(@D)/root/locales
	@cp $(GUEST_INIT) $(@D)/root/init
	@cp $(GUEST_HARNESS) $(@D)/root/tests/b-tests
	@cp -a $(GROUPING_LOCALE) $(@D)/root/locales/
	@$(foreach build,$(call row,$*,BUILDS),mkdir -p $(@D)/root/builds/$(build) && \
	    cp $(CHECKED)/$(build)/b $(@D)/root/builds/$(build)/b && \
	    printf '%s\n' $(call suite-env,$(build),/builds/$(build)/b,$(call row,$*,CASES),/locales/$(notdir \
	        $(GROUPING_LOCALE))) B_KERNEL_RELEASE='$($*.KERNEL_ABI)-*-$($*.FLAVOUR)' \
	        >$(@D)/root/runs/$(build);)
	cd $(@D)/root && find . | LC_ALL=C sort | cpio --quiet -o -H newc --owner=0:0 --reproducible >../$(@F)

# One run of the suite, on one build in one place, or of a check of the
# tree; always run anew.  Its rule succeeds whatever the run found, so
# that make goes on to the summary.
$(addprefix $(RESULTS)/,$(call runs-of,$(call places-of-kind,host-kernel))): $(RESULTS)/%: \
    $(CHECKED)/$$(build)/b $(HARNESS) $(GROUPING_LOCALE) FORCE
	@$(call suite-env,$(build),$(CHECKED)/$(build)/b,$(call row,$(place),CASES),$(CURDIR)/$(GROUPING_LOCALE)) \
	    B_EMULATOR='$($(place).EMULATOR)' tests/run $@ $(LOGS)/$*.log $(HARNESS)

$(addprefix $(RESULTS)/,$(call runs-of,$(call places-of-kind,guest-kernel))): $(RESULTS)/%: \
    $(GUEST)/$$(place)/initramfs.cpio $$(if $$($$(place).KERNEL),,$(GUEST)/$$(place)/vmlinuz) FORCE
	@tests/run-guest $@ $(LOGS)/$* $(place) "$(call kernel-of,$(place))" $($(place).CPU) \
	    $(GUEST)/$(place)/initramfs.cpio $(build)

$(RESULTS)/tree/lint-man: FORCE | setup
	@tests/run $@ $(LOGS)/tree/lint-man.log tests/lint-man b.1

$(RESULTS)/tree/version: FORCE
	@tests/run $@ $(LOGS)/tree/version.log tests/lint-version $(VERSION) README.md

$(RESULTS)/tree/reproducible: $(SHIPPED) $(CHECKED)/i386/b FORCE
	@MAKE='$(MAKE)' tests/run $@ $(LOGS)/tree/reproducible.log \
	    tests/reproducible $(SCRATCH) $(BUILD) $(SHIPPED:$(BUILD)/%=%) $(CHECKED)/i386/b

$(RESULTS)/tree/install-round-trip: $(SHIPPED) FORCE
	@MAKE='$(MAKE)' tests/run $@ $(LOGS)/tree/install-round-trip.log \
	    tests/install-round-trip $(SCRATCH)

# The floors: the write and exit system calls and nothing else, made with
# int $$0x80 and through the vDSO.
$(BUILD)/bench/%: bench/%.S | setup
	@mkdir -p $(@D)
	$(I386_TARGET)-gcc -nostdlib -static -no-pie -s -Wl,-z,noexecstack $< -o $@

# The bench counts system calls with the suite's own tracer.
BENCH_SOURCES = bench/bench.cc tests/launch.cc tests/trace.cc
$(BENCH): $(BENCH_SOURCES) tests/budgets.h tests/launch.h tests/trace.h | setup
	@mkdir -p $(@D)
	$(CXX) $(CPPFLAGS) $(CXXFLAGS) $(CXXSTD) $(WARNINGS) -Itests $(BENCH_SOURCES) -o $@ $(LDFLAGS)

run: $(SHIPPED)
	./$(SHIPPED)

check check-host check-emulated check-guest: %: $$(addprefix $(RESULTS)/,$$($$*.RUNS))
	@tests/summarize $(RESULTS) $($*.RUNS)

bench: $(FLOOR) $(VDSO_FLOOR) $(BUILDS:%=$(BUILD)/%/b) $(BENCH)
	$(BENCH) --floor $(FLOOR) --vdso-floor $(VDSO_FLOOR) --shipped $(SHIPPED) \
	    --glibc $(BUILD)/i386-glibc/b --native $(BUILD)/x86_64/b $(BENCHFLAGS)

# From the committed tree only: a release is exactly a commit.
dist:
	@scripts/dist $(VERSION) $(DIST)

# The release must build and pass from its tarball alone, without git.
distcheck: dist
	@rm -rf $(DISTCHECK)
	@mkdir -p $(DISTCHECK)
	tar -x -z -f $(DIST) -C $(DISTCHECK)
	$(MAKE) -C $(DISTCHECK)/b-$(VERSION) check
	@rm -rf $(DISTCHECK)
	@echo "distcheck: $(DIST) builds and passes make check"

install: $(SHIPPED)
	mkdir -p "$(DESTDIR)$(BINDIR)" "$(DESTDIR)$(MANDIR)/man1"
	install -m 755 $(SHIPPED) "$(DESTDIR)$(BINDIR)/b"
	install -m 644 b.1 "$(DESTDIR)$(MANDIR)/man1/b.1"

uninstall:
	rm -f "$(DESTDIR)$(BINDIR)/b" "$(DESTDIR)$(MANDIR)/man1/b.1"

clean:
	rm -rf $(BUILD)

how-it-starts = $(or $($(1).EMULATOR),$(if $(filter guest-kernel,$($(1).KIND)),Debian \
	$($(1).RELEASE)'s $($(1).FLAVOUR) kernel under qemu-system-i386 -cpu $($(1).CPU)),this machine's kernel)
help:
	@echo "b $(VERSION)"
	@echo "make                the shipped binary, $(SHIPPED)"
	@echo "make run            build it and run it"
	@echo "make check          check the tree and run the suite in every place;"
	@echo "                    ROW.KERNEL=/path/to/vmlinuz boots that kernel in a guest row"
	@echo "make check-host     the suite on this machine's kernel"
	@echo "make check-emulated the suite under qemu-i386, in the places that name an emulator"
	@echo "make check-guest    the suite on a 32-bit kernel, booted under qemu-system-i386"
	@echo "make bench          measure a run against the floor (bench/README.md)"
	@echo "make install        PREFIX=$(PREFIX), DESTDIR; also uninstall"
	@echo "make dist           the release tarball $(DIST), from the commit checked out"
	@echo "make distcheck      make dist, then make check from the tarball alone"
	@echo "make clean          remove $(BUILD)/"
	@echo
	@echo "The builds (the Makefile's rows):"
	@$(foreach build,$(BUILDS),echo "  $(build): $($(build).TARGET), $($(build).PROPERTIES)";)
	@echo "The places, each with its builds and cases (make $(RESULTS)/PLACE/BUILD runs one):"
	@$(foreach place,$(PLACES),echo "  $(place): $(call how-it-starts,$(place));" \
	    "builds $(call row,$(place),BUILDS); cases $(call row,$(place),CASES)";)

FORCE:

.PHONY: all setup run check check-host check-emulated check-guest bench dist distcheck \
	install uninstall clean help FORCE
