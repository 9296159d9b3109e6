# make check and its parts: the driver, the helpers that every room's
# rules share, each run's settings, and the goals with their summary.
# The rows are tests/rows.mk; each room's rules are its own ROOM.mk.  The
# Makefile includes this file.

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
# What the suite keeps for every tree of the user, between runs: the
# kernels' packages, the rows' snapshots, the runner's verdicts and memos.
CACHE = $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/b
# Scratch space for checks that run what they build: /tmp may be noexec.
SCRATCH = $(BUILD)/tmp
$(SCRATCH):
	@mkdir -p $@

include tests/rows.mk

space := $(subst ,, )
comma := ,
# TEXT as one word for the shell: $(call quoted,TEXT)
quoted = '$(subst ','\'',$(1))'
# A row's FIELD, or its kind's: $(call field,ROW,FIELD)
field = $(or $($(1).$(2)),$($($(1).KIND).$(2)))
# A run is named by where its stream lands: ROW/BUILD, or tree/CHECK.
runs-of = $(foreach row,$(1),$(addprefix $(row)/,$(call field,$(row),BUILDS)))
rows-of-kind = $(foreach row,$(ROWS),$(if $(filter $(1),$($(row).KIND)),$(row)))
emulated-rows = $(foreach row,$(ROWS),$(if $($(row).EMULATOR),$(row)))
guest-rows = $(call rows-of-kind,guest-kernel)
# The row and the build of a run: $(call row-of,ROW/BUILD), $(call build-of,ROW/BUILD)
row-of = $(firstword $(subst /, ,$(1)))
build-of = $(lastword $(subst /, ,$(1)))
# make check-host tests the builds that this machine has the compilers for.
makeable = $(foreach candidate,$(1),$(if $(shell command -v $($(candidate).TARGET)-g++),$(candidate)))
# A shell command that writes LINES, a word each, to FILE only when they
# are not what it holds, so that what is made of FILE is made again only
# then; as make reads its files too, when it touches nothing, not even
# FILE's folder: $(call write-changed,FILE,LINES)
write-changed = mkdir -p $(dir $(1)) && new=$$(printf '%s\n' $(2)) && { [ "$$new" = "$$(cat $(1) 2>/dev/null)" ] || \
	{ printf '%s\n' "$$new" >$(1).new && mv $(1).new $(1); }; }

# What the harness is told of a run, a setting a word (tests/lib/settings.h);
# in a guest, the runner adds where the run's archive puts the program,
# the witness and the locale.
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

# The suite's programs for this machine, from one object a source, so
# that their sources compile side by side; each includes a room's header
# by its room, as tests/rooms allows.
SUITE_FLAGS = $(CPPFLAGS) $(OPTIMIZE) $(CXXFLAGS) $(CXXSTD) $(WARNINGS) $(STRICT)
SUITE_HEADERS = $(wildcard tests/*/*.h)
$(BUILD)/tests/%.o: tests/%.cc $(SUITE_HEADERS) | tools
	@mkdir -p $(@D)
	$(CXX) $(SUITE_FLAGS) -Itests $(INCLUDES) -c $< -o $@

# What each goal runs and sums up; a room adds its own runs.
check.RUNS = $(TREE_CHECKS:%=tree/%) $(call runs-of,$(ROWS))
include tests/harness/harness.mk tests/runner/runner.mk tests/guest/guest.mk tests/tree/tree.mk \
	tests/suite-checks/suite-checks.mk tests/impostors/impostors.mk tests/snapshot-faults/snapshot-faults.mk

# What make starts first, as it takes longest: the guests' snapshots,
# GoogleTest for the guest, the slowest compile, and the guests' runs;
# make starts its jobs in the order of the prerequisites.
check.FIRST = $(guest-rows:%=$(GUEST)/%/snapshot) $(GTEST_I386) $(addprefix $(RESULTS)/,$(call runs-of,$(guest-rows)))
check-host.RUNS = $(addprefix host/,$(call makeable,$(host.BUILDS)))
check-emulated.RUNS = $(call runs-of,$(emulated-rows))
check-guest.RUNS = $(call runs-of,$(guest-rows))

# Each run's settings, $(SETTINGS)/ROW/BUILD, are written as make reads
# the rooms' files, and only when they change, so that a guest's archive
# is made again only then: were they a rule's, make -n, which cannot know
# that the rule would leave them as they were, would list the archive
# anew.  Only the goals that may run the suite write them.
ifneq ($(filter check check-% $(BUILD)/%,$(MAKECMDGOALS)),)
settings-written := $(shell $(foreach run,$(call runs-of,$(ROWS)),$(call write-changed,$(SETTINGS)/$(run),$(call \
    settings-of,$(call row-of,$(run)),$(call build-of,$(run))));) :)
endif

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

