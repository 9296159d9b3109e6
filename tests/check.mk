# make check and its parts: the test matrix, the runs of the suite in its
# rows, the checks of the tree, and the summary.  The Makefile includes
# this file.

# People type make check, so it runs its runs side by side unless told
# otherwise: JOBS at a time (JOBS=1: one), at the top level only, and only
# where the caller gave no -j of its own, which make lets win.
# JOBS=N: make check's runs at a time, default the cores; a -j wins.
JOBS = $(shell nproc)
ifeq ($(MAKELEVEL),0)
ifneq ($(filter check check-%,$(MAKECMDGOALS)),)
MAKEFLAGS += -j$(JOBS)
endif
endif
# Parallel runs print each run whole.
MAKEFLAGS += --output-sync=target

# Each run leaves its TAP stream at $(RESULTS)/RUN and what else it said
# at $(LOGS)/RUN.log, or, a guest row's, under $(LOGS)/ROW; the harness is
# told of it by $(SETTINGS)/RUN.
RESULTS = $(BUILD)/results
LOGS = $(BUILD)/logs
SETTINGS = $(BUILD)/settings
# Scratch space for checks that run what they build: /tmp may be noexec.
SCRATCH = $(BUILD)/tmp

# The rows of the matrix, each a kernel and CPU that the suite runs on,
# with what it proves in words, ABOUT: its KIND, which says how it starts
# (host-kernel: on this machine's kernel, under EMULATOR where the row
# names one; guest-kernel: Debian RELEASE's FLAVOUR kernel, or the row's
# KERNEL where it is given one, booted under qemu-system-i386 as CPU), its
# BUILDS, and the CASES that run there (a GoogleTest filter); a row that
# names no BUILDS or CASES has its kind's.  The file is the same wherever
# it runs, so its facts are read on the host; the other rows run what a
# kernel or a CPU can change.  Under qemu-i386 a tracer would see the
# emulator, so the system calls are left to the kernels.  A guest row's
# kernel must be its own: a release KERNEL_ABI-N-FLAVOUR; a 686-pae row's
# must also use no-execute and fault on code in a user page not mapped
# executable, unless the row declares, in KNOWN_NX_FAULT, what was seen
# instead: that known fault is a TODO while the case sees it, and fails
# the row once the kernel faults as it should.  When the archive stops
# serving a row's release, the row fails and says so: retiring it is
# deleting its block and its name in ROWS.
FILE_CASES = File.*:ShippedFile.*:FileInstructions.*
TRACED_CASES = SystemCalls.*
KERNEL_CASES = Kernel.*
GUEST_CASES = Guest.*
NO_EXECUTE_CASES = Kernel.UsesNoExecute:Kernel.FaultsOnANonExecutablePage
# What the harness itself does on this machine's kernel, with no emulator
# in it, which an emulated CPU cannot change: the host row runs it.
LAUNCH_CASES = EnvironmentLimit.*:Launch/CloseRangeRefusedTest.*:Launch/FailedExecTest.*:Launch.EndsAGrandchildLeftBehind
ROWS = host i486 pentium debian12-686 debian12-686-pae debian11-686-pae

host-kernel.BUILDS = i386
host-kernel.CASES = -$(FILE_CASES):$(TRACED_CASES):$(KERNEL_CASES):$(GUEST_CASES):$(LAUNCH_CASES)
guest-kernel.BUILDS = i386
guest-kernel.CASES = -$(FILE_CASES)

host.KIND = host-kernel
host.ABOUT = This machine's kernel: the whole suite, the files' facts and the \
	system calls among it, but the guests' own cases.
host.BUILDS = $(BUILDS)
host.CASES = -$(KERNEL_CASES):$(GUEST_CASES)

i486.KIND = host-kernel
i486.ABOUT = An emulated i486, under qemu-i386: the behaviour, on the oldest \
	CPU that b must run on.
i486.EMULATOR = qemu-i386 -cpu 486

pentium.KIND = host-kernel
pentium.ABOUT = An emulated Pentium, under qemu-i386: the behaviour, on a CPU \
	without the i686's instructions.
pentium.EMULATOR = qemu-i386 -cpu pentium

# pentium2: the oldest model that the 686 kernel accepts; it needs the
# i686's cmov, and stops at once on a Pentium.  It has no NX.
debian12-686.KIND = guest-kernel
debian12-686.ABOUT = Debian 12's 686 kernel on a Pentium II, under \
	qemu-system-i386: its release and flavour, the behaviour and the system \
	calls, on the platform b is for; the CPU has no NX.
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
debian12-686-pae.ABOUT = Debian 12's 686-pae kernel on a Core Duo: as \
	debian12-686, and what the kernel says of NX and does with it.
debian12-686-pae.RELEASE = bookworm
debian12-686-pae.FLAVOUR = 686-pae
debian12-686-pae.KERNEL_ABI = 6.1.0
debian12-686-pae.CPU = coreduo
debian12-686-pae.KNOWN_NX_FAULT = its kernel says that NX protection is \
	active, yet runs code from a user page mapped read and write only \
	(seen under the emulation of qemu, where the 5.10 of Debian 11 faults)

# The oldest release whose i386 kernels the archive still serves.
debian11-686-pae.KIND = guest-kernel
debian11-686-pae.ABOUT = Debian 11's 686-pae kernel, the oldest release that \
	the archive serves, on a Core Duo: as debian12-686, and that NX is \
	active and faults on code in a user page not mapped executable.
debian11-686-pae.RELEASE = bullseye
debian11-686-pae.FLAVOUR = 686-pae
debian11-686-pae.KERNEL_ABI = 5.10.0
debian11-686-pae.CPU = coreduo

# make installcheck's run, host/installed: the host's cases on the file
# that make install put in place, held to the shipped build's facts.
installed.PROGRAM = $(B)
installed.PROPERTIES = $(i386.PROPERTIES)

space := $(subst ,, )
# TEXT as one word for the shell: $(call quoted,TEXT)
quoted = '$(subst ','\'',$(1))'
# A row's FIELD, or its kind's: $(call field,ROW,FIELD)
field = $(or $($(1).$(2)),$($($(1).KIND).$(2)))

# The checks of the tree, each a run of its own.
TREE_CHECKS = lint-man version reproducible install-round-trip self
# The pages, each for a reader of its own, which name the release; a
# release tarball has no debian/.
PAGES = README.md tests/README.md RELEASING.md bench/README.md $(wildcard debian/README.source)

# A run is named by where its stream lands: ROW/BUILD, or tree/CHECK.
runs-of = $(foreach row,$(1),$(addprefix $(row)/,$(call field,$(row),BUILDS)))
rows-of-kind = $(foreach row,$(ROWS),$(if $(filter $(1),$($(row).KIND)),$(row)))
emulated-rows = $(foreach row,$(ROWS),$(if $($(row).EMULATOR),$(row)))
guest-rows = $(call rows-of-kind,guest-kernel)
# make check-host tests the builds that this machine has the compilers for.
makeable = $(foreach candidate,$(1),$(if $(shell command -v $($(candidate).TARGET)-g++),$(candidate)))
# What each check target runs and sums up.
check.RUNS = $(TREE_CHECKS:%=tree/%) $(call runs-of,$(ROWS))
# What make starts first, as it takes longest: the guests' snapshots,
# GoogleTest for the guest, the slowest compile, and the guests' runs;
# make starts its jobs in the order of the prerequisites.
check.FIRST = $(guest-rows:%=$(GUEST)/%/snapshot) $(GTEST_I386) $(addprefix $(RESULTS)/,$(call runs-of,$(guest-rows)))
check-host.RUNS = $(addprefix host/,$(call makeable,$(host.BUILDS)))
check-emulated.RUNS = $(call runs-of,$(emulated-rows))
check-guest.RUNS = $(call runs-of,$(guest-rows))
# In the rules for $(RESULTS)/ROW/BUILD and $(SETTINGS)/ROW/BUILD,
# whose stem is ROW/BUILD:
row = $(firstword $(subst /, ,$*))

HARNESS = $(BUILD)/tests/b-tests
WITNESS = $(BUILD)/tests/witness
# The witness by the shipped build's flags, static for the i486: behind
# the emulators and in the guests, where the harness's own could not run.
STATIC_WITNESS = $(BUILD)/tests/static/witness
witness-of = $(if $($(1).EMULATOR),$(STATIC_WITNESS),$(WITNESS))
TEST_SOURCES = $(wildcard tests/cases/*.cc tests/lib/*.cc) tests/harness/main.cc tests/harness/tap.cc \
	tests/tap/ending.cc tests/guest/guest.cc
TEST_HEADERS = $(wildcard tests/*/*.h)
# A locale that groups digits, for the suite: a fresh system has none.
GROUPING_LOCALE = $(BUILD)/locales/de_DE.UTF-8

# A guest row boots the loader, whose archive is the same for every row:
# the loader is the guest's first PID 1, which takes the run's files, an
# archive that holds an i386 build of the harness, the run's build and
# its settings, through qemu's fw_cfg, and execs the harness as PID 1
# (tests/guest/loader.cc).  The runner (tests/runner/) makes a row's
# snapshot, the machine saved as its loader waits, as soon as qemu, the
# loader and the row's kernel are there, and each run restores it.  A
# row's kernel is fetched unless the row is given one, a bzImage or an
# ELF image with a PVH entry:
# ROW.KERNEL=FILE: a guest row boots that kernel instead of Debian's.
GUEST = $(BUILD)/guest
kernel-of = $(or $($(1).KERNEL),$(GUEST)/$(1)/kernel)
kernel-needed = $(if $($(1).KERNEL),,$(GUEST)/$(1)/kernel)
GUEST_HARNESS = $(GUEST)/b-tests
LOADER = $(GUEST)/loader
LOADER_ARCHIVE = $(GUEST)/loader.cpio
# The loader's build ID, which a restored loader must name.
LOADER_ID = $(GUEST)/loader.id
# The runner, built for this machine from sources of its own and the
# harness's poll loop, settings and endings.
RUNNER = $(BUILD)/tests/run-guest
RUNNER_SOURCES = $(wildcard tests/runner/*.cc)
RUNNER_OBJECTS = $(RUNNER_SOURCES:tests/%.cc=$(BUILD)/tests/%.o) $(addprefix $(BUILD)/tests/,lib/loop.o tap/ending.o lib/settings.o)
# BOOT_FRESH=yes: each guest run boots its kernel, and neither restores a
# saved machine nor saves one.
BOOT_FRESH =
GTEST_SOURCE = /usr/src/googletest/googletest
GTEST_I386 = $(GUEST)/libgtest.a
# The guest's PID 1 gives each run this many seconds; the runner gives
# it one more such share, and a boot as much.
GUEST_RUN_LIMIT = 60
# What the harness is told of a run, a setting a word (tests/lib/launch.h);
# in a guest, the runner adds where the run's archive puts the program,
# the witness and the locale: $(call settings-of,ROW,BUILD)
# $(call settings-of,ROW,BUILD[,PROGRAM,CASES]): PROGRAM an impostor in the
# build's place, CASES the cases that it runs instead of the row's.
settings-of = B_BUILD=$(2) $($(2).PROPERTIES) B_STRIPPED=$(STRIPPED) 'B_CASES=$(or $(4),$(call field,$(1),CASES))' \
	$(call $($(1).KIND).SETTINGS,$(1),$(2),$(3))
host-kernel.SETTINGS = 'B=$(or $(3),$($(2).PROGRAM),$(CHECKED)/$(2)/b)' 'B_SCRATCH=$(abspath $(SCRATCH))' \
	'B_GROUPING_LOCALE=$(abspath $(GROUPING_LOCALE))' 'B_WITNESS=$(abspath $(call witness-of,$(1)))' \
	$(if $($(1).EMULATOR),'B_EMULATOR=$($(1).EMULATOR)')
guest-kernel.SETTINGS = $(if $($(1).KNOWN_NX_FAULT),'B_KNOWN_NX_FAULT=$($(1).KNOWN_NX_FAULT)') \
	'B_VIRTUAL_MACHINE=qemu-system-i386 -cpu $($(1).CPU)' \
	'B_KERNEL_RELEASE=$($(1).KERNEL_ABI)-*-$($(1).FLAVOUR)' \
	B_RUN=$(1)/$(2) B_TIME_LIMIT=$(GUEST_RUN_LIMIT) B_SCRATCH=/tmp

# Goals that set nothing up name what is missing, with its package,
# before a compiler stumbles on it; make installcheck builds no b.
tools: | setup
	@scripts/install-deps --verify $(if $(filter check check-emulated check-guest,$(MAKECMDGOALS)),check,$(if \
	    $(filter-out installcheck,$(MAKECMDGOALS)),host,suite))

# The harness, on this machine and for the guest, from one object a
# source, so that its sources compile side by side.
HARNESS_FLAGS = $(CPPFLAGS) $(OPTIMIZE) $(CXXFLAGS) $(CXXSTD) $(WARNINGS) $(STRICT)
$(BUILD)/tests/%.o: tests/%.cc $(TEST_HEADERS) | tools
	@mkdir -p $(@D)
	$(CXX) $(HARNESS_FLAGS) -Itests $(INCLUDES) -c $< -o $@

# Debian's jsoncpp, for the runner's QMP; it compiles in a fraction of the
# time that a header-only JSON library takes, on a first run's way.  And
# Debian's nettle, for the snapshots' keys: as fast as libcrypto here, in
# a quarter of its package's size.
$(BUILD)/tests/runner/%.o: INCLUDES = -I/usr/include/jsoncpp

$(HARNESS): $(TEST_SOURCES:tests/%.cc=$(BUILD)/tests/%.o)
	$(CXX) $(HARNESS_FLAGS) $^ -o $@ $(LDFLAGS) -lgtest -pthread -lutil

$(RUNNER): $(RUNNER_OBJECTS)
	$(CXX) $(HARNESS_FLAGS) $^ -o $@ $(LDFLAGS) -ljsoncpp -lnettle

# A table of the suite's own cases, tests/NAME/, on the harness's
# machinery and a main of their own: $(call table-objects,NAME)
table-objects = $(patsubst tests/%.cc,$(BUILD)/tests/%.o,$(wildcard tests/$(1)/*.cc) tests/harness/table_main.cc) \
	$(addprefix $(BUILD)/tests/,harness/tap.o tap/ending.o lib/launch.o lib/loop.o lib/trace.o lib/settings.o)
# The suite's own machinery, tests/suite-checks/: its line reader, and the
# streams' form as the tree's scripts read and write it, with prove's
# verdicts beside the summary's.
SELF = $(BUILD)/tests/self-tests
$(SELF): $(call table-objects,suite-checks)
	$(CXX) $(HARNESS_FLAGS) $^ -o $@ $(LDFLAGS) -lgtest -pthread

# And the summary's verdicts of streams broken the ways that streams
# break, made from a seed, judged all at once:
# BROKEN_STREAMS=N: how many broken streams tree/self judges, default 300.
BROKEN_STREAMS = 300
# BROKEN_STREAMS_SEED=N: the seed that makes them, default 1, so that
# each make check judges the same ones.
BROKEN_STREAMS_SEED = 1
$(SETTINGS)/tree/self: FORCE | $(SCRATCH)
	@mkdir -p $(@D)
	@printf '%s\n' 'B_SCRIPTS=$(abspath tests)' 'B_SCRATCH=$(abspath $(SCRATCH))' \
	    'B_BROKEN_STREAMS=$(BROKEN_STREAMS)' 'B_BROKEN_STREAMS_SEED=$(BROKEN_STREAMS_SEED)' \
	    "B_ABOUT=the suite's own machinery: its line reader, the streams' form, and $(BROKEN_STREAMS) broken streams from seed $(BROKEN_STREAMS_SEED)" >$@.new
	@if cmp -s $@.new $@; then rm $@.new; else mv $@.new $@; fi

# The witness, by the harness's compiler where the harness starts it on
# its own kernel, and, where it runs behind an emulator or in a guest, as
# the shipped build is, so that it runs wherever that one does.
$(WITNESS): tests/harness/witness.cc | tools
	@mkdir -p $(@D)
	$(CXX) $(HARNESS_FLAGS) -x c++ $< -o $@ $(LDFLAGS)

$(STATIC_WITNESS): tests/harness/witness.cc | tools
	@mkdir -p $(@D)
	$(I386_TARGET)-g++ -Os $(CXXSTD) $(WARNINGS) $(STRICT) $(i386.CXXFLAGS) -c -x c++ $< -o $@.o
	$(I386_TARGET)-gcc $(i386.LDFLAGS) -static -s $@.o -o $@

$(GROUPING_LOCALE): | tools
	@mkdir -p $(@D)
	localedef -i $(basename $(@F)) -f UTF-8 $@

# Each run's settings, $(SETTINGS)/ROW/BUILD, are written as make reads
# this file, and only when they change, so that a guest's archive is made
# again only then: were they a rule's, make -n, which cannot know that the
# rule would leave them as they were, would list the archive anew.  Only
# the goals that may run the suite write them.
ifneq ($(filter check check-% $(BUILD)/%,$(MAKECMDGOALS)),)
settings-written := $(shell $(foreach run,$(call runs-of,$(ROWS)),mkdir -p $(dir $(SETTINGS)/$(run)) && \
    new=$$(printf '%s\n' $(call settings-of,$(firstword $(subst /, ,$(run))),$(lastword $(subst /, ,$(run))))) && \
    { [ "$$new" = "$$(cat $(SETTINGS)/$(run) 2>/dev/null)" ] || { printf '%s\n' "$$new" >$(SETTINGS)/$(run).new && \
    mv $(SETTINGS)/$(run).new $(SETTINGS)/$(run); }; };) :)
endif

# make installcheck's, of a B given anew each time, which no archive is
# made of.
$(SETTINGS)/host/installed: FORCE
	@mkdir -p $(@D)
	@printf '%s\n' $(call settings-of,host,installed) >$@.new
	@if cmp -s $@.new $@; then rm $@.new; else mv $@.new $@; fi

# Built once: GoogleTest is the slowest thing here to compile (11 s on one
# core of this machine, more on smaller ones).
$(GTEST_I386): tests/guest/gtest-all.cc | tools
	@mkdir -p $(@D)
	$(I386_TARGET)-g++ $(CPPFLAGS) $(OPTIMIZE) $(CXXFLAGS) $(CXXSTD) -I$(GTEST_SOURCE)/include \
	    -I$(GTEST_SOURCE) -c tests/guest/gtest-all.cc -o $(@D)/gtest-all.o
	ar rcs $@ $(@D)/gtest-all.o

$(GUEST)/tests/%.o: tests/%.cc $(TEST_HEADERS) | tools
	@mkdir -p $(@D)
	$(I386_TARGET)-g++ $(HARNESS_FLAGS) -Itests -I$(GTEST_SOURCE)/include -c $< -o $@

$(GUEST_HARNESS): $(GTEST_I386) $(TEST_SOURCES:tests/%.cc=$(GUEST)/tests/%.o)
	$(I386_TARGET)-g++ $(HARNESS_FLAGS) -static -s $(filter-out $<,$^) $< -o $@ $(LDFLAGS) -pthread -lutil

# The guests' kernels, a fetch a release for all its rows' flavours,
# which needs nothing that the set-up installs, so that make starts it
# beside the set-up; a row's kernel is taken from its package once the
# tools for that are there.  A fetch that fails leaves no kernel, only
# its log, for the row's runs to report; the next make check tries again.
# $(call kernel-flavours,RELEASE): the flavours whose kernel it fetches
kernel-flavours = $(sort $(foreach row,$(guest-rows),$(if $(and $(filter $(1),$($(row).RELEASE)),$(if \
    $($(row).KERNEL),,fetched)),$($(row).FLAVOUR))))
.PRECIOUS: $(GUEST)/releases/%/fetched
$(GUEST)/releases/%/fetched:
	@mkdir -p $(@D)
	@scripts/fetch-kernel fetch $(@D) $* $(call kernel-flavours,$*) 2>$(@D)/fetch.log && touch $@ || true

$(GUEST)/%/kernel: $(GUEST)/releases/$$($$*.RELEASE)/fetched | tools
	@mkdir -p $(@D)
	@scripts/fetch-kernel extract $(@D) $(GUEST)/releases/$($*.RELEASE)/$($*.FLAVOUR) 2>$@.log || true

# The loader by the shipped build's flags: it is small, and needs nothing
# of glibc.  Its build ID is a hash of its bytes, which it reads of
# itself.  Its archive, which the runner makes as it makes a run's, holds
# it as /init: no device nodes, as each PID 1 mounts devtmpfs, so no root
# is needed here; the same bytes from the same loader, so that another
# clone's snapshots are this one's.  A loader in DIR, with DEFINES:
# $(call loader-build,DIR,DEFINES)
define loader-build
$(1)/loader $(1)/loader.id &: tests/guest/loader.cc tests/guest/protocol.h | tools
	@mkdir -p $(1)
	$(I386_TARGET)-g++ -Os $(CXXSTD) $(WARNINGS) $(STRICT) $(i386.CXXFLAGS) $(2) -c -x c++ $$< -o $(1)/loader.o
	$(I386_TARGET)-gcc $(i386.LDFLAGS) -Wl,--build-id=sha1 -static -s $(1)/loader.o -o $(1)/loader
	@$(I386_TARGET)-readelf -n $(1)/loader | sed -n 's/^ *Build ID: //p' >$(1)/loader.id

$(1)/loader.cpio: $(1)/loader $(RUNNER)
	$(RUNNER) files --out=$$@ --init=$(1)/loader
endef
$(eval $(call loader-build,$(GUEST),))

# A guest run's files, whose stem is ROW/BUILD, laid out by the runner.
$(GUEST)/%/files.cpio: $(RUNNER) $(GUEST_HARNESS) $(STATIC_WITNESS) $(GROUPING_LOCALE) $(CHECKED)/$$(build)/b $(SETTINGS)/%
	@mkdir -p $(@D)
	$(RUNNER) files --out=$@ --harness=$(GUEST_HARNESS) --witness=$(STATIC_WITNESS) \
	    --locale=$(GROUPING_LOCALE) --program=$(CHECKED)/$(build)/b --settings=$(SETTINGS)/$*

# One run of the suite, on one build in one row, or of a check of the
# tree; always run anew.  Its rule succeeds whatever the run found, so
# that make goes on to the summary.
$(addprefix $(RESULTS)/,$(call runs-of,$(call rows-of-kind,host-kernel))): $(RESULTS)/%: \
    $(CHECKED)/$$(build)/b $(HARNESS) $$(call witness-of,$$(row)) $(GROUPING_LOCALE) $(SETTINGS)/% FORCE | $(SCRATCH)
	@tests/tap/run $(RESULTS) $(LOGS) $* $(HARNESS) $(SETTINGS)/$*

$(RESULTS)/host/installed: $(HARNESS) $(WITNESS) $(GROUPING_LOCALE) $(SETTINGS)/host/installed FORCE | $(SCRATCH)
	@tests/tap/run $(RESULTS) $(LOGS) host/installed $(HARNESS) $(SETTINGS)/host/installed

$(SCRATCH):
	@mkdir -p $@

# What the runner is told of a guest row: $(call guest-options,ROW)
guest-options = '--kernel=$(call kernel-of,$(1))' --cpu=$($(1).CPU) --loader=$(LOADER_ARCHIVE) \
	--loader-id=$(LOADER_ID) --run-limit=$(GUEST_RUN_LIMIT) --boot-fresh=$(BOOT_FRESH)

# A guest row's snapshot, made unless the cache has it; its record is
# $(LOGS)/ROW/snapshot/boot.
define guest-snapshot
$(GUEST)/$(1)/snapshot: $(call kernel-needed,$(1)) $(RUNNER) $(LOADER_ARCHIVE) $(LOADER_ID) FORCE
	@$(RUNNER) snapshot --row=$(1) $(call guest-options,$(1)) --logs=$(LOGS)/$(1)/snapshot
endef
$(foreach row,$(guest-rows),$(eval $(call guest-snapshot,$(row))))

# A guest run, ROW/BUILD, restores its row's machine, or boots it.
define guest-run
$(RESULTS)/$(1): $(RUNNER) $(LOADER_ARCHIVE) $(LOADER_ID) $(GUEST)/$(1)/files.cpio $(GUEST)/$(2)/snapshot \
    $(call kernel-needed,$(2)) FORCE
	@$(RUNNER) run --run=$(1) $(call guest-options,$(2)) --files=$(GUEST)/$(1)/files.cpio \
	    --result=$(RESULTS)/$(1) --logs=$(LOGS)/$(1)
endef
$(foreach run,$(call runs-of,$(guest-rows)),$(eval $(call guest-run,$(run),$(firstword $(subst /, ,$(run))))))

$(RESULTS)/tree/self: $(SELF) $(SETTINGS)/tree/self FORCE
	@tests/tap/run $(RESULTS) $(LOGS) tree/self $(SELF) $(SETTINGS)/tree/self

$(RESULTS)/tree/lint-man: FORCE | tools
	@tests/tap/run $(RESULTS) $(LOGS) tree/lint-man tests/tree/lint-man b.1

$(RESULTS)/tree/version: FORCE
	@tests/tap/run $(RESULTS) $(LOGS) tree/version tests/tree/lint-version $(VERSION) $(PAGES) \
	    $(wildcard debian/changelog)

# The checks that run make themselves name $(MAKE), so that their makes
# share this one's jobs; make -n runs such a line too, as a recursive
# make's, and the check would then judge a make that only printed: under
# -n, the line is only said.
unless-dry-run = $(if $(findstring n,$(firstword -$(MAKEFLAGS))),:)
$(RESULTS)/tree/reproducible: $(SHIPPED) $(CHECKED)/i386/b FORCE
	@$(unless-dry-run) MAKE='$(MAKE)' tests/tap/run $(RESULTS) $(LOGS) tree/reproducible \
	    tests/tree/reproducible $(SCRATCH) $(BUILD) $(SHIPPED:$(BUILD)/%=%) $(CHECKED)/i386/b

$(RESULTS)/tree/install-round-trip: $(SHIPPED) FORCE
	@$(unless-dry-run) MAKE='$(MAKE)' tests/tap/run $(RESULTS) $(LOGS) tree/install-round-trip \
	    tests/tree/install-round-trip $(SCRATCH)

# The impostors: b with one fault each, built as the build it stands for,
# BUILD, but for that fault: made of b's source with one change, EDIT, a
# sed script; of its flags with one, LINK=dynamic; or of a build's file,
# FROM, cut to CUT bytes where it says.  Each goes through RUNS, every run
# where its fault can show, and ELSEWHERE says which not, and why;
# each of its CASES must fail in each of its runs, and pass with the real
# b there (ROW.CASES, in ROW instead).  Each is one result of the summary,
# ok when it was caught, in a run of its own for each kind of row that it
# goes through: impostors-host/NAME in make check, impostors-emulated/NAME
# and impostors-guest/NAME in make check-impostors.  An impostor whose
# bytes are its build's is an error in the table.
IMPOSTORS = wrong-number two-writes succeeds-after-a-failed-write exits-3-when-lang-is-set \
	x86_64-in-i386s-place cut-in-its-elf-header linked-dynamically an-instruction-the-i486-lacks \
	ignores-sigpipe leaves-a-child
# Every run of BUILD: $(call runs-of-build,BUILD)
runs-of-build = $(filter %/$(1),$(call runs-of,$(ROWS)))
i386-runs = $(call runs-of-build,i386)
traced-i386-runs = $(filter host/% $(addsuffix /%,$(guest-rows)),$(i386-runs))
behaviour = OutputTest.PipeGetsTheLineOnceThenEndOfFile

wrong-number.FAULT = it writes -727379967, one more
wrong-number.BUILD = i386
wrong-number.EDIT = s/0xD4A51000/0xD4A51001/
wrong-number.RUNS = $(i386-runs)
wrong-number.CASES = $(behaviour) OutputTest.RegularFileHoldsExactlyTheLine Output/ArgumentsTest.AreIgnored/Help

two-writes.FAULT = it writes the digits and the line feed in two writes
two-writes.BUILD = i386
two-writes.EDIT = s/printf("%ld\\n", static_cast<long>(number)) < 0/printf("%ld", static_cast<long>(number)) < 0 || fflush(stdout) == EOF || printf("\\n") < 0/
two-writes.RUNS = $(traced-i386-runs)
two-writes.ELSEWHERE = not behind the emulators, where a tracer would see the emulator's system calls
two-writes.CASES = SystemCalls.WriteTheLineOnce SystemCalls.MatchTheBudget

succeeds-after-a-failed-write.FAULT = it exits with status 0 when the line cannot be written
succeeds-after-a-failed-write.BUILD = i386
succeeds-after-a-failed-write.EDIT = s/return 1;/return 0;/
succeeds-after-a-failed-write.RUNS = $(i386-runs)
succeeds-after-a-failed-write.CASES = WriteError/WriteFailureTest.IsReportedAndFails/Closed \
	WriteError/WriteFailureTest.IsReportedAndFails/FullDevice

exits-3-when-lang-is-set.FAULT = it reads LANG, and exits with status 3 when it is set
exits-3-when-lang-is-set.BUILD = i386
exits-3-when-lang-is-set.EDIT = s/^\#include <errno.h>$$/\#include <errno.h>\n\#include <stdlib.h>/; \
	s/^\tsetvbuf(/\tif (getenv("LANG") != nullptr)\n\t\treturn 3;\n\tsetvbuf(/
exits-3-when-lang-is-set.RUNS = $(i386-runs)
exits-3-when-lang-is-set.CASES = Output/EnvironmentTest.ChangesNothing/Login \
	Output/EnvironmentTest.ChangesNothing/GroupingLocale

x86_64-in-i386s-place.FAULT = the x86_64 build, in the i386 build's place
x86_64-in-i386s-place.BUILD = i386
x86_64-in-i386s-place.FROM = x86_64
x86_64-in-i386s-place.RUNS = $(i386-runs)
x86_64-in-i386s-place.CASES = $(behaviour)
x86_64-in-i386s-place.host.CASES = File.ClassAndMachineAreTheBuilds

cut-in-its-elf-header.FAULT = the i386 build, cut inside its ELF header
cut-in-its-elf-header.BUILD = i386
cut-in-its-elf-header.FROM = i386
cut-in-its-elf-header.CUT = 40
cut-in-its-elf-header.RUNS = $(i386-runs)
cut-in-its-elf-header.CASES = $(behaviour)
cut-in-its-elf-header.host.CASES = File.ClassAndMachineAreTheBuilds $(behaviour)

linked-dynamically.FAULT = the glibc build, linked dynamically
linked-dynamically.BUILD = i386-glibc
linked-dynamically.LINK = dynamic
linked-dynamically.RUNS = $(call runs-of-build,i386-glibc)
linked-dynamically.ELSEWHERE = not behind the emulators, which run only the shipped build
linked-dynamically.CASES = $(behaviour)
linked-dynamically.host.CASES = File.IsStaticallyLinked

an-instruction-the-i486-lacks.FAULT = it runs cmov, which came with the i686
an-instruction-the-i486-lacks.BUILD = i386
an-instruction-the-i486-lacks.EDIT = s/^\tsetvbuf(/\t__asm__ volatile("cmovne %eax, %eax");\n\tsetvbuf(/
an-instruction-the-i486-lacks.RUNS = $(filter host/% $(addsuffix /%,$(emulated-rows)),$(i386-runs))
an-instruction-the-i486-lacks.ELSEWHERE = not in the guests, whose CPUs, a Pentium II and a Core Duo, have the i686's \
	instructions
an-instruction-the-i486-lacks.CASES = $(behaviour)
an-instruction-the-i486-lacks.host.CASES = FileInstructions.AreAllI486Ones

ignores-sigpipe.FAULT = it ignores SIGPIPE, so a reader that has gone does not end it
ignores-sigpipe.BUILD = i386
ignores-sigpipe.EDIT = s/^\#include <errno.h>$$/\#include <errno.h>\n\#include <signal.h>/; \
	s/^\tsetvbuf(/\tsignal(SIGPIPE, SIG_IGN);\n\tsetvbuf(/
ignores-sigpipe.RUNS = $(i386-runs)
ignores-sigpipe.CASES = WriteError/SignalTest.EndsTheProcessSilently/GoneReader

leaves-a-child.FAULT = it leaves a child behind, which holds none of its descriptors
leaves-a-child.BUILD = i386
leaves-a-child.EDIT = s/^\#include <errno.h>$$/\#include <errno.h>\n\#include <unistd.h>/; \
	s/^\tsetvbuf(/\tif (fork() == 0) {\n\t\tclose(0);\n\t\tclose(1);\n\t\tclose(2);\n\t\tpause();\n\t}\n\tsetvbuf(/
leaves-a-child.RUNS = $(i386-runs)
leaves-a-child.CASES = $(behaviour) OutputTest.RegularFileHoldsExactlyTheLine

IMPOSTOR_BUILDS = $(CHECKED)/impostors
EVIDENCE = $(BUILD)/impostors
impostor-group = $(if $(filter guest-kernel,$($(1).KIND)),guest,$(if $($(1).EMULATOR),emulated,host))
# An impostor's runs in a kind of row: $(call impostor-runs,NAME,GROUP)
impostor-runs = $(strip $(foreach run,$($(1).RUNS),$(if $(filter $(2),$(call impostor-group,$(firstword $(subst /, ,$(run))))),$(run))))
impostor-judged = $(foreach name,$(IMPOSTORS),$(if $(call impostor-runs,$(name),$(1)),impostors-$(1)/$(name)))
check.RUNS += $(call impostor-judged,host)
check-impostors.RUNS = $(call impostor-judged,emulated) $(call impostor-judged,guest)

# An impostor, NAME, is a build of its own: $(call impostor-build,NAME)
define impostor-build
$(1).TARGET = $$($$($(1).BUILD).TARGET)
$(1).CXXFLAGS = $$($$($(1).BUILD).CXXFLAGS)
$(1).LDFLAGS = $$($$($(1).BUILD).LDFLAGS)
$(1).REFUSED = $$($$($(1).BUILD).REFUSED)
$(1).PROPERTIES = $$($$($(1).BUILD).PROPERTIES)
$(if $($(1).EDIT),$(1).SOURCE = $(IMPOSTOR_BUILDS)/$(1)/b.cc)
$(if $($(1).FROM),$(IMPOSTOR_BUILDS)/$(1)/b: $(CHECKED)/$($(1).FROM)/b
	@mkdir -p $$(@D)
	$(if $($(1).CUT),head -c $($(1).CUT) $$< >$$@ && chmod 755 $$@,cp $$< $$@))
endef
$(foreach name,$(IMPOSTORS),$(eval $(call impostor-build,$(name))))

.PRECIOUS: $(IMPOSTOR_BUILDS)/%/b.cc
$(IMPOSTOR_BUILDS)/%/b.cc: b tests/check.mk
	@mkdir -p $(@D)
	sed -e '$($*.EDIT)' b >$@

# The cases that must catch NAME in ROW: $(call impostor-cases,NAME,ROW)
impostor-cases = $(or $($(1).$(2).CASES),$($(1).CASES))
# An impostor's run, ROW/BUILD, with its evidence at $(EVIDENCE)/NAME/ROW/BUILD:
# the cases that must catch it, of those the row runs, on the impostor in
# the build's place.  $(call impostor-run,NAME,ROW/BUILD,ROW,BUILD)
define impostor-run
$(SETTINGS)/impostors/$(1)/$(2): FORCE
	@mkdir -p $$(@D)
	@printf '%s\n' $$(call settings-of,$(3),$(4),$(abspath $(IMPOSTOR_BUILDS)/$(1)/b),$(subst \
	    $(space),:,$(strip $(call impostor-cases,$(1),$(3))))$(filter -%,$(call field,$(3),CASES))) >$$@.new
	@if cmp -s $$@.new $$@; then rm $$@.new; else mv $$@.new $$@; fi

$(if $(filter guest-kernel,$($(3).KIND)),$(call impostor-guest-run,$(1),$(2),$(3),$(4)),$(call impostor-host-run,$(1),$(2),$(3),$(4)))
endef
define impostor-host-run
$(EVIDENCE)/$(1)/$(2): $(IMPOSTOR_BUILDS)/$(1)/b $(HARNESS) $(call witness-of,$(3)) $(GROUPING_LOCALE) \
    $(SETTINGS)/impostors/$(1)/$(2) FORCE | $(SCRATCH)
	@tests/tap/run $(EVIDENCE)/$(1) $(LOGS)/impostors/$(1) $(2) $(HARNESS) $(SETTINGS)/impostors/$(1)/$(2)
endef
define impostor-guest-run
$(GUEST)/impostors/$(1)/$(2)/files.cpio: $(RUNNER) $(GUEST_HARNESS) $(STATIC_WITNESS) $(GROUPING_LOCALE) \
    $(IMPOSTOR_BUILDS)/$(1)/b $(SETTINGS)/$(2)
	@mkdir -p $$(@D)
	$(RUNNER) files --out=$$@ --harness=$(GUEST_HARNESS) --witness=$(STATIC_WITNESS) \
	    --locale=$(GROUPING_LOCALE) --program=$(IMPOSTOR_BUILDS)/$(1)/b --settings=$(SETTINGS)/$(2)

$(EVIDENCE)/$(1)/$(2): $(RUNNER) $(LOADER_ARCHIVE) $(LOADER_ID) $(GUEST)/impostors/$(1)/$(2)/files.cpio \
    $(GUEST)/$(3)/snapshot $(call kernel-needed,$(3)) FORCE
	@$(RUNNER) run --row=$(3) --run=$(2) $(call guest-options,$(3)) \
	    --files=$(GUEST)/impostors/$(1)/$(2)/files.cpio --result=$$@ --logs=$(LOGS)/impostors/$(1)/$(2)
endef
$(foreach name,$(IMPOSTORS),$(foreach run,$($(name).RUNS),$(eval $(call impostor-run,$(name),$(run),$(firstword \
    $(subst /, ,$(run))),$(lastword $(subst /, ,$(run)))))))

# The judge of an impostor's runs in a kind of row, GROUP, whose stem is
# GROUP/NAME: each run's evidence, and the real b's run beside it.
judged-group = $(firstword $(subst /, ,$*))
judged-name = $(lastword $(subst /, ,$*))
judged-runs = $(call impostor-runs,$(judged-name),$(judged-group))
$(RESULTS)/impostors-%: $$(addprefix $(EVIDENCE)/$$(judged-name)/,$$(judged-runs)) \
    $$(addprefix $(RESULTS)/,$$(judged-runs)) $(IMPOSTOR_BUILDS)/$$(judged-name)/b FORCE
	@mkdir -p $(SETTINGS)/impostors-$(judged-group)
	@printf '%s\n' 'impostor=$(judged-name)' $(call quoted,fault=$($(judged-name).FAULT)) \
	    'program=$(IMPOSTOR_BUILDS)/$(judged-name)/b' 'real=$(CHECKED)/$($(judged-name).BUILD)/b' \
	    $(if $($(judged-name).ELSEWHERE),$(call quoted,elsewhere=$($(judged-name).ELSEWHERE))) \
	    $(foreach run,$(judged-runs),'run=$(run) $(call impostor-cases,$(judged-name),$(firstword $(subst /, ,$(run))))') \
	    >$(SETTINGS)/impostors-$*.new
	@if cmp -s $(SETTINGS)/impostors-$*.new $(SETTINGS)/impostors-$*; then rm $(SETTINGS)/impostors-$*.new; \
	    else mv $(SETTINGS)/impostors-$*.new $(SETTINGS)/impostors-$*; fi
	@tests/tap/run $(RESULTS) $(LOGS) impostors-$* tests/impostors/judge $(SETTINGS)/impostors-$* $(EVIDENCE)/$(judged-name) \
	    $(RESULTS)

# The table of the snapshots' faults (tests/snapshot-faults/), a run each, side by
# side, on the first guest row's first build; the rows are the table's
# own, as it lists them.  What a fault needs of another build it has from
# the real sources, with a define that only the table uses.
BREAKS = $(BUILD)/tests/snapshot-breaks
BREAKS_ROW = $(firstword $(guest-rows))
BREAKS_RUN = $(BREAKS_ROW)/$(firstword $(call field,$(BREAKS_ROW),BUILDS))
BREAKS_LIST = $(BUILD)/tests/snapshot-breaks.mk
BREAKS_GUEST = $(GUEST)/breaks
BREAKS_OBJECTS = $(call table-objects,snapshot-faults) $(addprefix $(BUILD)/tests/,runner/cache.o runner/sha256.o)
ifneq ($(filter check-snapshots,$(MAKECMDGOALS)),)
include $(BREAKS_LIST)
endif
check-snapshots.RUNS = $(SNAPSHOT_BREAKS:%=snapshots/%)

$(BREAKS): $(BREAKS_OBJECTS)
	$(CXX) $(HARNESS_FLAGS) $^ -o $@ $(LDFLAGS) -lgtest -pthread -lnettle

$(BREAKS_LIST): $(BREAKS)
	@$(BREAKS) /dev/null --gtest_list_tests | sed -n 's|^  GivesItsVerdict/\([^ ]*\).*|SNAPSHOT_BREAKS += \1|p' >$@

$(eval $(call loader-build,$(BREAKS_GUEST)/keeps-iopl,-DB_LOADER_KEEPS_IOPL))
$(eval $(call loader-build,$(BREAKS_GUEST)/hanging,-DB_LOADER_HANGS_WHEN_RESTORED))

# A PID 1 that ends itself a few lines into the stream, which panics
# the guest's kernel.
$(BREAKS_GUEST)/guest.o: tests/guest/guest.cc $(TEST_HEADERS) | tools
	@mkdir -p $(@D)
	$(I386_TARGET)-g++ $(HARNESS_FLAGS) -DB_PID1_PANICS_AFTER_LINES=6 -Itests -I$(GTEST_SOURCE)/include -c $< -o $@

$(BREAKS_GUEST)/b-tests: $(filter-out $(GUEST)/tests/guest/guest.o,$(TEST_SOURCES:tests/%.cc=$(GUEST)/tests/%.o)) \
    $(BREAKS_GUEST)/guest.o $(GTEST_I386)
	$(I386_TARGET)-g++ $(HARNESS_FLAGS) -static -s $^ -o $@ $(LDFLAGS) -pthread -lutil

$(BREAKS_GUEST)/files.cpio: $(RUNNER) $(BREAKS_GUEST)/b-tests $(STATIC_WITNESS) $(GROUPING_LOCALE) \
    $(CHECKED)/$(lastword $(subst /, ,$(BREAKS_RUN)))/b $(SETTINGS)/$(BREAKS_RUN)
	$(RUNNER) files --out=$@ --harness=$(BREAKS_GUEST)/b-tests --witness=$(STATIC_WITNESS) \
	    --locale=$(GROUPING_LOCALE) --program=$(CHECKED)/$(lastword $(subst /, ,$(BREAKS_RUN)))/b \
	    --settings=$(SETTINGS)/$(BREAKS_RUN)

# The row's snapshot that each fault starts from, in a cache of the
# table's own, so that whatever the user's cache holds, the table gives
# the same verdicts.
BREAKS_SEED = $(BREAKS_GUEST)/seed
$(BREAKS_SEED)/snapshot: $(call kernel-needed,$(BREAKS_ROW)) $(RUNNER) $(LOADER_ARCHIVE) $(LOADER_ID) FORCE
	@XDG_CACHE_HOME=$(abspath $(BREAKS_SEED)/cache) $(RUNNER) snapshot --row=$(BREAKS_ROW) \
	    $(call guest-options,$(BREAKS_ROW)) --logs=$(BREAKS_SEED)/logs

$(SETTINGS)/snapshots: FORCE
	@mkdir -p $(@D)
	@printf '%s\n' 'B_RUNNER=$(abspath $(RUNNER))' 'B_RUN_OF_ROW=$(BREAKS_RUN)' \
	    'B_KERNEL=$(abspath $(call kernel-of,$(BREAKS_ROW)))' 'B_CPU=$($(BREAKS_ROW).CPU)' \
	    'B_LOADER=$(abspath $(LOADER_ARCHIVE))' 'B_LOADER_ID=$(abspath $(LOADER_ID))' \
	    'B_FILES=$(abspath $(GUEST)/$(BREAKS_RUN)/files.cpio)' 'B_RUN_LIMIT=$(GUEST_RUN_LIMIT)' \
	    'B_SNAPSHOT_RECORD=$(abspath $(BREAKS_SEED)/logs/boot)' 'B_SEED_CACHE=$(abspath $(BREAKS_SEED)/cache/b)' \
	    'B_KEEPS_IOPL_LOADER=$(abspath $(BREAKS_GUEST)/keeps-iopl/loader.cpio)' \
	    'B_KEEPS_IOPL_LOADER_ID=$(abspath $(BREAKS_GUEST)/keeps-iopl/loader.id)' \
	    'B_HANGING_LOADER=$(abspath $(BREAKS_GUEST)/hanging/loader.cpio)' \
	    'B_HANGING_LOADER_ID=$(abspath $(BREAKS_GUEST)/hanging/loader.id)' \
	    'B_PANICKING_FILES=$(abspath $(BREAKS_GUEST)/files.cpio)' \
	    'B_SCRATCH=$(abspath $(SCRATCH)/snapshots)' 'B_SCRIPTS=$(abspath tests)' \
	    "B_ABOUT=the snapshots' faults, each planted in a scratch cache for one guest run" >$@.new
	@if cmp -s $@.new $@; then rm $@.new; else mv $@.new $@; fi

$(RESULTS)/snapshots/%: $(BREAKS) $(SETTINGS)/snapshots $(RUNNER) $(LOADER_ARCHIVE) $(LOADER_ID) \
    $(call kernel-needed,$(BREAKS_ROW)) $(BREAKS_SEED)/snapshot $(GUEST)/$(BREAKS_RUN)/files.cpio \
    $(BREAKS_GUEST)/keeps-iopl/loader.cpio $(BREAKS_GUEST)/hanging/loader.cpio $(BREAKS_GUEST)/files.cpio FORCE
	@tests/tap/run $(RESULTS) $(LOGS) snapshots/$* $(BREAKS) $(SETTINGS)/snapshots '--gtest_filter=*/$*'

# make check: checks the tree and runs the suite in every row, JOBS at a time.
# make check-host: the suite on this machine's kernel, offline, as a
# package's build runs it.
# make check-emulated: the suite in the rows behind an emulator.
# make check-guest: the suite in the rows that boot Debian's 32-bit kernels.
# make check-snapshots: the snapshots' faults, a row each, each planted
# in a scratch cache for one guest run, and the verdict each must give.
# make check-impostors: the impostors behind the emulators and in the
# guests, each caught by the cases that must catch it.
check check-host check-emulated check-guest check-snapshots check-impostors: %: \
    $$($$*.FIRST) $$(addprefix $(RESULTS)/,$$($$*.RUNS))
	@$(if $(filter check-host,$@),$(foreach build,$(filter-out $(call makeable,$(host.BUILDS)),$(host.BUILDS)), \
	    echo "check-host: no $($(build).TARGET)-g++ here, so the $(build) build is not tested";))
	@tests/tap/summarize $(RESULTS) $($*.RUNS)

FORCE:

.PHONY: tools check check-host check-emulated check-guest check-snapshots check-impostors FORCE
