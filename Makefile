# b: prints -727379968.  `make run` builds and runs it, `make check` tests
# it, `make help` lists the rest.

# The release; the tarball is named after it, and the README names it.
VERSION = 1.1

PREFIX = /usr/local
DESTDIR =
BINDIR = $(PREFIX)/bin
MANDIR = $(PREFIX)/share/man

# CPPFLAGS, CXXFLAGS and LDFLAGS are the user's, from the environment or
# the command line, and come first; what a build must have comes after
# them, which they can add to but not take away.  -Os unless they choose
# a level: the last -O wins, so a packager keeps -Os after their -O2 by
# appending it.
OPTIMIZE = $(if $(filter -O%,$(CXXFLAGS)),,-Os)
CXXSTD = -std=c++20
WARNINGS = -Wall -Wextra -Wpedantic
# What make check builds it builds with warnings as errors, the linker's
# too, b's builds in a tree of their own, so that no new warning passes
# by there; a package build may turn them off: STRICT=.
STRICT = -Werror -Wl,--fatal-warnings
# STRIPPED=no links b with its symbol table, for a packager's own strip.
STRIPPED = yes

BUILD = build
CHECKED = $(BUILD)/checked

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
# so only reading the file shows it; for the same reason the compiler
# refuses -fcf-protection with -march=i486, and it is taken out of the
# user's flags.  Two segments, code and data, instead of four: the other
# two cost two page faults a run, about 6% of its time; nothing in a
# static musl program makes its RELRO region read-only, so norelro loses
# nothing.
i386.TARGET = $(I386_TARGET)
i386.CXXFLAGS = -march=i486 -specs=$(MUSL_SPECS) -fno-pie
i386.LDFLAGS = -specs=$(MUSL_SPECS) -no-pie -Wl,-z,norelro -Wl,-z,noseparate-code
i386.REFUSED = -fcf-protection%
i386.PROPERTIES = B_SHIPPED=yes B_MACHINE=i386 B_LIBC=musl

# The same source on glibc.
i386-glibc.TARGET = $(I386_TARGET)
i386-glibc.PROPERTIES = B_SHIPPED=no B_MACHINE=i386 B_LIBC=glibc

# glibc, where long is 64 bits wide: the line must not change.
x86_64.TARGET = x86_64-linux-gnu
x86_64.PROPERTIES = B_SHIPPED=no B_MACHINE=x86_64 B_LIBC=glibc

# The shipped binary.
all: $(SHIPPED)

.SECONDEXPANSION:

# Only the README's two commands, and make bench, install what they
# need: first, and once, since everything built here waits for setup,
# which for any other goal does nothing.  So make, make install, make
# check-host and the file rules never run apt or reach the network.
SETUP_GROUPS = $(sort $(filter run check bench,$(MAKECMDGOALS)))
setup:
	@$(if $(SETUP_GROUPS),scripts/install-deps $(SETUP_GROUPS),:)

# Linked through the C driver: the program needs nothing from libstdc++,
# which the g++ driver would add.  Without .comment, where each object
# names the compiler package that built it, a native and a cross compiler
# of one version build the same bytes.  $(BUILD)/NAME/b is the user's,
# $(CHECKED)/NAME/b make check's.
build = $(lastword $(subst /, ,$*))
user-flags = $(filter-out $($(build).REFUSED),$(1))
strict-if-checked = $(if $(filter $(CHECKED)/%,$@),$(STRICT))
$(BUILD)/%/b: b Makefile | setup
	$(if $($(build).PROPERTIES),,$(error $@: the table of builds has no $(build).PROPERTIES))
	$(if $($(build).TARGET),,$(error $@: the table of builds has no $(build).TARGET))
	@mkdir -p $(@D)
	$($(build).TARGET)-g++ $(call user-flags,$(CPPFLAGS) $(OPTIMIZE) $(CXXFLAGS)) $(CXXSTD) \
	    $(WARNINGS) $(strict-if-checked) $($(build).CXXFLAGS) -c -x c++ b -o $@.o
	$($(build).TARGET)-gcc $(call user-flags,$(LDFLAGS)) $($(build).LDFLAGS) -static \
	    $(if $(filter yes,$(STRIPPED)),-s) -Wl,-z,noexecstack $(strict-if-checked) $@.o -o $@
	$($(build).TARGET)-objcopy --remove-section=.comment $@

# Build the shipped binary and run it.
run: $(SHIPPED)
	./$(SHIPPED)

include tests/check.mk bench/bench.mk

install: $(SHIPPED)
	mkdir -p "$(DESTDIR)$(BINDIR)" "$(DESTDIR)$(MANDIR)/man1"
	install -m 755 $(SHIPPED) "$(DESTDIR)$(BINDIR)/b"
	install -m 644 b.1 "$(DESTDIR)$(MANDIR)/man1/b.1"

uninstall:
	rm -f "$(DESTDIR)$(BINDIR)/b" "$(DESTDIR)$(MANDIR)/man1/b.1"

# The suite on this machine's kernel against an installed b, or B=PATH.
B = $(DESTDIR)$(BINDIR)/b
installcheck: $(RESULTS)/host/installed
	@tests/summarize $(RESULTS) host/installed

# The release tarball, from the committed tree only: a release is
# exactly a commit.
DIST = $(BUILD)/b-$(VERSION).tar.gz
dist:
	@scripts/dist $(VERSION) $(DIST)

# The release must build and pass from its tarball alone, without git.
DISTCHECK = $(BUILD)/distcheck
distcheck: dist
	@rm -rf $(DISTCHECK)
	@mkdir -p $(DISTCHECK)
	tar -x -z -f $(DIST) -C $(DISTCHECK)
	$(MAKE) -C $(DISTCHECK)/b-$(VERSION) check
	@rm -rf $(DISTCHECK)
	@echo "distcheck: $(DIST) builds and passes make check"

clean:
	rm -rf $(BUILD)

help:
	@echo "b $(VERSION)"
	@echo "make                the shipped binary, $(SHIPPED)"
	@echo "make run            build it and run it"
	$(check-help)
	@echo "make bench          measure a run against the floor (bench/README.md)"
	@echo "make install        PREFIX=$(PREFIX), DESTDIR, STRIPPED=no; also uninstall"
	@echo "make installcheck   the suite against the installed b, or B=/path/to/b"
	@echo "make dist           the release tarball $(DIST), from the commit checked out"
	@echo "make distcheck      make dist, then make check from the tarball alone"
	@echo "make clean          remove $(BUILD)/"
	@echo
	@echo "The builds (the Makefile's rows):"
	@$(foreach build,$(BUILDS),echo "  $(build): $($(build).TARGET), $($(build).PROPERTIES)";)
	$(check-matrix-help)

FORCE:

.PHONY: all setup run install uninstall installcheck dist distcheck clean help FORCE
