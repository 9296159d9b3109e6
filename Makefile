# b: prints -727379968.  make run builds and runs it, make check tests
# it, make help lists the rest.  The release, which names the tarball:
VERSION = 1.1

# PREFIX=DIR: where make install puts b and b.1, default /usr/local.
PREFIX = /usr/local
# DESTDIR=DIR: a staging root in front of PREFIX, as a package's.
DESTDIR =
# BINDIR=DIR: where make install puts b, default PREFIX/bin.
BINDIR = $(PREFIX)/bin
# MANDIR=DIR: where make install puts man1/b.1, default PREFIX/share/man.
MANDIR = $(PREFIX)/share/man

# The user's flags, for b, the suite and the bench; what a build must
# have comes after them.
# CPPFLAGS=FLAGS: the user's flags for the preprocessor.
# CXXFLAGS=FLAGS: the user's flags for the compiler; b gets -Os unless
# they choose a level, and as the last -O wins, a packager appends -Os.
# LDFLAGS=FLAGS: the user's flags for the linker.
OPTIMIZE = $(if $(filter -O%,$(CXXFLAGS)),,-Os)
CXXSTD = -std=c++20
WARNINGS = -Wall -Wextra -Wpedantic
# Warnings are errors, the linker's too, in what make check builds, b's
# in $(CHECKED).
# STRICT=: warnings stay warnings, as in a package's build.
STRICT = -Werror -Wl,--fatal-warnings
# STRIPPED=no: b keeps its symbol table, for a packager's own strip.
STRIPPED = yes

# BUILD=DIR: where everything is built, default build; a path outside
# the tree works too, as the package's tests give it.
BUILD = build
CHECKED = $(BUILD)/checked

# The builds of b, a block each, in $(BUILD)/NAME: TARGET-g++ and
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
# A build's source is b, and it links statically, but for the suite's
# impostors (tests/impostors/), whose SOURCE and LINK may differ.
.SECONDEXPANSION:
build = $(lastword $(subst /, ,$*))
strict-if-checked = $(if $(filter $(CHECKED)/%,$@),$(STRICT))
$(BUILD)/%/b: $$(or $$($$(build).SOURCE),b) Makefile | setup
	$(foreach field,PROPERTIES TARGET,$(if $($(build).$(field)),,$(error $@: no $(build).$(field))))
	@mkdir -p $(@D)
	$(call compile-as,$(build),$<,$@.o,$(strict-if-checked))
	$(call link-as,$(build),$@.o,$@,$(strict-if-checked))
	$($(build).TARGET)-objcopy --remove-section=.comment $@

# A file built as a build of b is, for the suite's own programs that must
# run wherever b does: the user's flags but those the build refuses, then
# the build's own, then EXTRA.  $(call compile-as,BUILD,SOURCE,OBJECT,EXTRA)
# and $(call link-as,BUILD,OBJECT,FILE,EXTRA)
user-flags = $(filter-out $($(1).REFUSED),$(2))
compile-as = $($(1).TARGET)-g++ $(call user-flags,$(1),$(CPPFLAGS) $(OPTIMIZE) $(CXXFLAGS)) $(CXXSTD) \
	$(WARNINGS) $(4) $($(1).CXXFLAGS) -c -x c++ $(2) -o $(3)
link-as = $($(1).TARGET)-gcc $(call user-flags,$(1),$(LDFLAGS)) $($(1).LDFLAGS) $(if $($(1).LINK),,-static) \
	$(if $(filter yes,$(STRIPPED)),-s) -Wl,-z,noexecstack $(4) $(2) -o $(3)

# make run: builds the shipped binary and runs it.
run: $(SHIPPED)
	./$(SHIPPED)

# Every goal but these writes to BUILD, which must take it: a wrong
# setting is said at once, in one line, before anything is built.
WRITES_BUILD = $(filter-out help clean uninstall,$(or $(MAKECMDGOALS),all))
ifneq ($(WRITES_BUILD),)
ifneq ($(shell mkdir -p '$(BUILD)' 2>/dev/null && test -w '$(BUILD)' && echo yes),yes)
$(error BUILD=$(BUILD): cannot make or write that directory)
endif
endif

include tests/suite.mk bench/bench.mk


# make install: b and b.1 under DESTDIR and PREFIX, default /usr/local.
install: $(SHIPPED)
	mkdir -p "$(DESTDIR)$(BINDIR)" "$(DESTDIR)$(MANDIR)/man1"
	install -m 755 $(SHIPPED) "$(DESTDIR)$(BINDIR)/b"
	install -m 644 b.1 "$(DESTDIR)$(MANDIR)/man1/b.1"

# make uninstall: takes away what make install put there.
uninstall:
	rm -f "$(DESTDIR)$(BINDIR)/b" "$(DESTDIR)$(MANDIR)/man1/b.1"

# B=FILE: the b that make installcheck tests, default the installed one.
B = $(DESTDIR)$(BINDIR)/b
ifneq ($(filter installcheck,$(MAKECMDGOALS)),)
ifneq ($(shell test -f '$(B)' && echo yes),yes)
$(error B=$(B): no such file, for make installcheck to test)
endif
endif
# make installcheck: the suite on the installed b, or on B, unbuilt.
installcheck: $(RESULTS)/host/installed
	@tests/tap/summarize $(RESULTS) host/installed

# make dist: the release tarball, build/b-VERSION.tar.gz, of a commit.
DIST = $(BUILD)/b-$(VERSION).tar.gz
dist:
	@scripts/dist $(VERSION) $(DIST)

# make distcheck: make dist, then make check from the tarball alone,
# with what make check installed: it installs nothing.
DISTCHECK = $(BUILD)/distcheck
distcheck: dist
	@rm -rf $(DISTCHECK) && mkdir -p $(DISTCHECK)
	tar -x -z -f $(DIST) -C $(DISTCHECK)
	$(MAKE) -C $(DISTCHECK)/b-$(VERSION) SETUP_GROUPS= check
	@rm -rf $(DISTCHECK) && echo "distcheck: $(DIST) builds and passes make check"

# make clean: removes build/.
clean:
	rm -rf $(BUILD)

# make help: these lines: the goals, the settings, the builds and rows.
HELP_GOALS = make run check check-host check-emulated check-guest check-snapshots check-impostors bench install \
	uninstall installcheck dist distcheck clean help
HELP_SETTINGS = PREFIX DESTDIR BINDIR MANDIR CPPFLAGS CXXFLAGS LDFLAGS BUILD JOBS STRICT \
	STRIPPED B ROW.KERNEL BOOT_FRESH BROKEN_STREAMS BROKEN_STREAMS_SEED BENCHFLAGS
# Prints NAME and TEXT, TEXT wrapped within 80 columns.
help-show = function show(name, text,   words, count, i, line) { \
	count = split(text, words, " "); line = sprintf("  %-19s", name); \
	for (i = 1; i <= count; i++) { \
		if (length(line) + length(words[i]) >= 80 && line ~ /[^ ]$$/) { \
			print line; line = sprintf("%21s", "") } \
		line = line (line ~ / $$/ ? "" : " ") words[i] } \
	print line }
help:
	@echo "b $(VERSION).  The goals, in the order they are used:"
	@awk -v goals='$(HELP_GOALS)' -v settings='$(HELP_SETTINGS)' '$(help-show) \
	    /^# make( [a-z-]+)?: / { at = index($$0, ": "); key = substr($$0, 3, at - 3); \
	        said[key] = substr($$0, at + 2); next } \
	    /^# [A-Z][A-Z._]*=[^:]*: / { at = index($$0, ": "); name = substr($$0, 3, at - 3); \
	        key = substr(name, 1, index(name, "=") - 1); said[key] = name ": " substr($$0, at + 2); next } \
	    /^# / && key != "" { said[key] = said[key] " " substr($$0, 3); next } \
	    { key = "" } \
	    END { count = split(goals, goal, " "); for (i = 1; i <= count; i++) \
	        show(goal[i] == "make" ? "make" : "make " goal[i], said[goal[i] == "make" ? "make" : "make " goal[i]]); \
	    print "The settings, NAME=VALUE after make or in the environment:"; \
	    count = split(settings, setting, " "); for (i = 1; i <= count; i++) { \
	        split(said[setting[i]], parts, ": "); show(parts[1], substr(said[setting[i]], length(parts[1]) + 3)) } \
	    print "The builds:"; \
	    $(foreach build,$(BUILDS),show("$(build)", "$($(build).TARGET)-g++; $($(build).PROPERTIES)");) \
	    print "The rows of make check, each ROW/BUILD a run, make build/results/ROW/BUILD:"; \
	    $(foreach row,$(ROWS),show("$(row)", "$(subst ','\'',$($(row).ABOUT)$(if $($(row).KNOWN_NX_FAULT), \
	        Its known fault that its case reports as a TODO: $($(row).KNOWN_NX_FAULT).)) Builds: $(call field,$(row),BUILDS).");) \
	    }' $(MAKEFILE_LIST)

# A recipe that fails leaves no target half-written for the next make to
# take as made.
.DELETE_ON_ERROR:

.PHONY: all setup run install uninstall installcheck dist distcheck clean help
