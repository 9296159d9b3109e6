# The guest rows' parts, tests/guest/: GoogleTest and the harness for
# the guest, the kernels, the loader, each run's archive, and the rows'
# snapshots and runs, which the runner (tests/runner/) starts.
#
# A guest row boots the loader, whose archive is the same for every row:
# the loader is the guest's first PID 1, which takes the run's files, an
# archive that holds an i386 build of the harness, the run's build and
# its settings, through qemu's fw_cfg, and execs the harness as PID 1
# (tests/guest/loader.cc).  The runner makes a row's snapshot, the
# machine saved as its loader waits, as soon as qemu, the loader and the
# row's kernel are there, and each run restores it.  A row's kernel is
# fetched unless the row is given one, a bzImage or an ELF image with a
# PVH entry:
# ROW.KERNEL=FILE: a guest row boots that kernel instead of Debian's.
GUEST = $(BUILD)/guest
kernel-of = $(or $($(1).KERNEL),$(GUEST)/$(1)/kernel)
kernel-needed = $(if $($(1).KERNEL),,$(GUEST)/$(1)/kernel)
GUEST_HARNESS = $(GUEST)/b-tests
LOADER_ARCHIVE = $(GUEST)/loader.cpio
# The loader's build ID, which a restored loader must name.
LOADER_ID = $(GUEST)/loader.id
# BOOT_FRESH=yes: each guest run boots its kernel, and neither restores a
# saved machine nor saves one.
BOOT_FRESH =
GTEST_SOURCE = /usr/src/googletest/googletest
GTEST_I386 = $(GUEST)/libgtest.a
# The guest's PID 1 gives each run this many seconds; the runner gives
# it one more such share, and a boot as much.
GUEST_RUN_LIMIT = 60

# Built once: GoogleTest is the slowest thing here to compile (11 s on one
# core of this machine, more on smaller ones).
$(GTEST_I386): tests/guest/gtest-all.cc | tools
	@mkdir -p $(@D)
	$(I386_TARGET)-g++ $(CPPFLAGS) $(OPTIMIZE) $(CXXFLAGS) $(CXXSTD) -I$(GTEST_SOURCE)/include \
	    -I$(GTEST_SOURCE) -c tests/guest/gtest-all.cc -o $(@D)/gtest-all.o
	ar rcs $@ $(@D)/gtest-all.o

# The harness for the guest, static: $(call guest-compile,SOURCE,OBJECT[,DEFINES])
guest-compile = $(I386_TARGET)-g++ $(SUITE_FLAGS) $(3) -Itests -I$(GTEST_SOURCE)/include -c $(1) -o $(2)
guest-link = $(I386_TARGET)-g++ $(SUITE_FLAGS) -static -s $(1) -o $(2) $(LDFLAGS) -pthread -lutil
$(GUEST)/tests/%.o: tests/%.cc $(SUITE_HEADERS) | tools
	@mkdir -p $(@D)
	$(call guest-compile,$<,$@)

$(GUEST_HARNESS): $(GTEST_I386) $(HARNESS_SOURCES:tests/%.cc=$(GUEST)/tests/%.o)
	$(call guest-link,$(filter-out $<,$^) $<,$@)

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
	@scripts/fetch-kernel --cache=$(CACHE) fetch $(@D) $* $(call kernel-flavours,$*) 2>$(@D)/fetch.log && touch $@ || true

$(GUEST)/%/kernel: $(GUEST)/releases/$$($$*.RELEASE)/fetched | tools
	@mkdir -p $(@D)
	@scripts/fetch-kernel --cache=$(CACHE) extract $(@D) $(GUEST)/releases/$($*.RELEASE)/$($*.FLAVOUR) 2>$@.log || true

# The loader as the shipped build is: it is small, and needs nothing of
# glibc.  Its build ID is a hash of its bytes, which it reads of itself.
# Its archive, which the runner makes as it makes a run's, holds it as
# its init: no device nodes, as each PID 1 mounts devtmpfs, so no root is
# needed here; the same bytes from the same loader, so that another
# clone's snapshots are this one's.  A loader in DIR, with DEFINES:
# $(call loader-build,DIR,DEFINES)
LOADER_ID_FLAGS = -Wl,--build-id=sha1
define loader-build
$(1)/loader $(1)/loader.id &: tests/guest/loader.cc tests/guest/protocol.h | tools
	@mkdir -p $(1)
	$$(call compile-as,i386,$$<,$(1)/loader.o,$$(STRICT) $(2))
	$$(call link-as,i386,$(1)/loader.o,$(1)/loader,$$(STRICT) $$(LOADER_ID_FLAGS))
	@$(I386_TARGET)-readelf -n $(1)/loader | sed -n 's/^ *Build ID: //p' >$(1)/loader.id

$(1)/loader.cpio: $(1)/loader $(RUNNER)
	$(RUNNER) files --out=$$@ --init=$(1)/loader
endef
$(eval $(call loader-build,$(GUEST),))

# A run's archive at FILE, laid out by the runner, of a guest HARNESS, a
# PROGRAM and the run's SETTINGS: $(call guest-files,FILE,HARNESS,PROGRAM,SETTINGS),
# which needs $(guest-files-needs) beside them.
guest-files = $(RUNNER) files --out=$(1) --harness=$(2) --witness=$(STATIC_WITNESS) --locale=$(GROUPING_LOCALE) \
	--program=$(3) --settings=$(4)
guest-files-needs = $(RUNNER) $(STATIC_WITNESS) $(GROUPING_LOCALE)

# A guest run's files, whose stem is ROW/BUILD.
$(GUEST)/%/files.cpio: $(guest-files-needs) $(GUEST_HARNESS) $(CHECKED)/$$(build)/b $(SETTINGS)/%
	@mkdir -p $(@D)
	$(call guest-files,$@,$(GUEST_HARNESS),$(CHECKED)/$(build)/b,$(SETTINGS)/$*)

# What the runner is told of a guest row, and the cache that it keeps,
# CACHE's unless given: $(call guest-options,ROW[,CACHE])
guest-options = '--kernel=$(call kernel-of,$(1))' --cpu=$($(1).CPU) --loader=$(LOADER_ARCHIVE) \
	--loader-id=$(LOADER_ID) --run-limit=$(GUEST_RUN_LIMIT) --boot-fresh=$(BOOT_FRESH) '--cache=$(or $(2),$(CACHE))'
# What a guest run needs of its row, ROW, beside its files.
guest-run-needs = $(RUNNER) $(LOADER_ARCHIVE) $(LOADER_ID) $(call kernel-needed,$(1))

# A guest row's snapshot, made unless the cache has it; its record is
# $(LOGS)/ROW/snapshot/boot.
define guest-snapshot
$(GUEST)/$(1)/snapshot: $(call guest-run-needs,$(1)) FORCE
	@$(RUNNER) snapshot --row=$(1) $(call guest-options,$(1)) --logs=$(LOGS)/$(1)/snapshot
endef
$(foreach row,$(guest-rows),$(eval $(call guest-snapshot,$(row))))

# A guest run, RUN, ROW/BUILD, with FILES, its stream at RESULT and its
# logs at LOGS, restores its row's machine, or boots it; an impostor's
# run is one too.  $(call guest-run,RUN,FILES,RESULT,LOGS)
define guest-run
$(3): $(call guest-run-needs,$(call row-of,$(1))) $(2) $(GUEST)/$(call row-of,$(1))/snapshot FORCE
	@$(RUNNER) run --run=$(1) $(call guest-options,$(call row-of,$(1))) --files=$(2) --result=$$@ --logs=$(4)
endef
$(foreach run,$(call runs-of,$(guest-rows)),$(eval $(call \
    guest-run,$(run),$(GUEST)/$(run)/files.cpio,$(RESULTS)/$(run),$(LOGS)/$(run))))
