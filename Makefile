# b: prints -727379968.  make run builds and runs it, make check tests
# it, make help lists the rest.  The release, which names the tarball:
VERSION = 1.1

PREFIX = /usr/local
DESTDIR =
BINDIR = $(PREFIX)/bin
MANDIR = $(PREFIX)/share/man

# CPPFLAGS, CXXFLAGS and LDFLAGS are the user's, from the environment or
# the command line; what a build must have comes after them.  -Os unless
# they choose a level: the last -O wins, so a packager appends -Os.
OPTIMIZE = $(if $(filter -O%,$(CXXFLAGS)),,-Os)
CXXSTD = -std=c++20
WARNINGS = -Wall -Wextra -Wpedantic
# Warnings are errors, the linker's too, in what make check builds, b's
# in $(CHECKED); a package build may say STRICT=.
STRICT = -Werror -Wl,--fatal-warnings
# STRIPPED=no links b with its symbol table, for a packager's own strip.
STRIPPED = yes

BUILD = build
CHECKED = $(BUILD)/checked

# The builds of b, a row each, in $(BUILD)/NAME: TARGET-g++ and
# TARGET-gcc compile it (the machine's own or a cross compiler, so that
# amd64 and i386 build alike); CXXFLAGS and LDFLAGS are its own, REFUSED
# what it takes out of the user's; PROPERTIES what the suite must know.
BUILDS = i386 i386-glibc x86_64
SHIPPED = $(BUILD)/i386/b
I386_TARGET = i686-linux-gnu
MUSL_SPECS = /usr/lib/i386-linux-musl/musl-gcc.specs

# The shipped binary: musl, static, for the i486, by Debian's i686
# compiler, as an amd64 machine's own 32-bit libgcc holds endbr32, which
# faults on an i486 (so -march=i486 refuses -fcf-protection).  Not PIE,
# which would relocate itself at each start; two segments, as two more
# cost 6% of a run; RELRO and -z now mean nothing to static musl.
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

# make: the shipped binary, build/i386/b.
all: $(SHIPPED)

# Only the README's two commands, and make bench, install what they need,
# first; for any other goal setup does nothing, and nothing runs apt.
SETUP_GROUPS = $(sort $(filter run check bench,$(MAKECMDGOALS)))
setup:
	@$(if $(SETUP_GROUPS),scripts/install-deps $(SETUP_GROUPS),:)

# Linked by the C driver: b needs nothing of libstdc++.  Without .comment,
# which names the compiler's package, native and cross builds are alike.
build = $(lastword $(subst /, ,$*))
user-flags = $(filter-out $($(build).REFUSED),$(1))
strict-if-checked = $(if $(filter $(CHECKED)/%,$@),$(STRICT))
$(BUILD)/%/b: b Makefile | setup
	$(foreach field,PROPERTIES TARGET,$(if $($(build).$(field)),,$(error $@: no $(build).$(field))))
	@mkdir -p $(@D)
	$($(build).TARGET)-g++ $(call user-flags,$(CPPFLAGS) $(OPTIMIZE) $(CXXFLAGS)) $(CXXSTD) \
	    $(WARNINGS) $(strict-if-checked) $($(build).CXXFLAGS) -c -x c++ b -o $@.o
	$($(build).TARGET)-gcc $(call user-flags,$(LDFLAGS)) $($(build).LDFLAGS) -static \
	    $(if $(filter yes,$(STRIPPED)),-s) -Wl,-z,noexecstack $(strict-if-checked) $@.o -o $@
	$($(build).TARGET)-objcopy --remove-section=.comment $@

# make run: builds the shipped binary and runs it.
run: $(SHIPPED)
	./$(SHIPPED)

include tests/check.mk bench/bench.mk

# make install: b and b.1 under DESTDIR and PREFIX, default /usr/local.
install: $(SHIPPED)
	mkdir -p "$(DESTDIR)$(BINDIR)" "$(DESTDIR)$(MANDIR)/man1"
	install -m 755 $(SHIPPED) "$(DESTDIR)$(BINDIR)/b"
	install -m 644 b.1 "$(DESTDIR)$(MANDIR)/man1/b.1"

# make uninstall: takes away what make install put there.
uninstall:
	rm -f "$(DESTDIR)$(BINDIR)/b" "$(DESTDIR)$(MANDIR)/man1/b.1"

B = $(DESTDIR)$(BINDIR)/b
# make installcheck: the suite against the installed b, or B=/path/to/b.
installcheck: $(RESULTS)/host/installed
	@tests/summarize $(RESULTS) host/installed

# make dist: the release tarball build/b-VERSION.tar.gz, of a commit only.
DIST = $(BUILD)/b-$(VERSION).tar.gz
dist:
	@scripts/dist $(VERSION) $(DIST)

# make distcheck: make dist, then make check from the tarball alone.
DISTCHECK = $(BUILD)/distcheck
distcheck: dist
	@rm -rf $(DISTCHECK) && mkdir -p $(DISTCHECK)
	tar -x -z -f $(DIST) -C $(DISTCHECK)
	$(MAKE) -C $(DISTCHECK)/b-$(VERSION) check
	@rm -rf $(DISTCHECK) && echo "distcheck: $(DIST) builds and passes make check"

# make clean: removes build/.
clean:
	rm -rf $(BUILD)

# make help: these lines, the version and the test matrix.
help:
	@echo "b $(VERSION)"
	@awk '/^# make( [a-z-]+)?: / { sub(/^# /, ""); at = index($$0, ": "); \
	    printf "%-19s %s\n", substr($$0, 1, at - 1), substr($$0, at + 2) }' $(MAKEFILE_LIST)
	@echo "The builds (the Makefile's rows):"
	@$(foreach build,$(BUILDS),echo "  $(build): $($(build).TARGET), $($(build).PROPERTIES)";)
	$(check-matrix-help)

.PHONY: all setup run install uninstall installcheck dist distcheck clean help
