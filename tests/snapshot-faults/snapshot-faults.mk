# The table of the snapshots' faults, tests/snapshot-faults/, a run each,
# snapshots/FAULT, side by side, on the first guest row's first build;
# the rows are the table's own, as it lists them.  What a fault needs of
# another build it has from the real sources, with a define that only
# the table uses.
FAULTS = $(BUILD)/tests/snapshot-faults/table
FAULTS_ROW = $(firstword $(guest-rows))
FAULTS_RUN = $(FAULTS_ROW)/$(firstword $(call field,$(FAULTS_ROW),BUILDS))
FAULTS_LIST = $(BUILD)/tests/snapshot-faults/table.mk
FAULTS_GUEST = $(GUEST)/snapshot-faults
FAULTS_OBJECTS = $(call table-objects,snapshot-faults) $(addprefix $(BUILD)/tests/,runner/cache.o runner/sha256.o)
ifneq ($(filter check-snapshots,$(MAKECMDGOALS)),)
include $(FAULTS_LIST)
endif
check-snapshots.RUNS = $(SNAPSHOT_FAULTS:%=snapshots/%)

$(FAULTS): $(FAULTS_OBJECTS)
	$(CXX) $(SUITE_FLAGS) $^ -o $@ $(LDFLAGS) -lgtest -pthread -lnettle

$(FAULTS_LIST): $(FAULTS)
	@$(FAULTS) /dev/null --gtest_list_tests | sed -n 's|^  GivesItsVerdict/\([^ ]*\).*|SNAPSHOT_FAULTS += \1|p' >$@

$(eval $(call loader-build,$(FAULTS_GUEST)/keeps-iopl,-DB_LOADER_KEEPS_IOPL))
$(eval $(call loader-build,$(FAULTS_GUEST)/hanging,-DB_LOADER_HANGS_WHEN_RESTORED))

# A PID 1 that ends itself a few lines into the stream, which panics
# the guest's kernel.
$(FAULTS_GUEST)/guest.o: tests/guest/guest.cc $(SUITE_HEADERS) | tools
	@mkdir -p $(@D)
	$(call guest-compile,$<,$@,-DB_PID1_PANICS_AFTER_LINES=6)

$(FAULTS_GUEST)/b-tests: $(filter-out $(GUEST)/tests/guest/guest.o,$(HARNESS_SOURCES:tests/%.cc=$(GUEST)/tests/%.o)) \
    $(FAULTS_GUEST)/guest.o $(GTEST_I386)
	$(call guest-link,$^,$@)

$(FAULTS_GUEST)/files.cpio: $(guest-files-needs) $(FAULTS_GUEST)/b-tests \
    $(CHECKED)/$(call build-of,$(FAULTS_RUN))/b $(SETTINGS)/$(FAULTS_RUN)
	$(call guest-files,$@,$(FAULTS_GUEST)/b-tests,$(CHECKED)/$(call build-of,$(FAULTS_RUN))/b,$(SETTINGS)/$(FAULTS_RUN))

# The row's snapshot that each fault starts from, in a cache of the
# table's own, so that whatever the user's cache holds, the table gives
# the same verdicts.
FAULTS_SEED = $(FAULTS_GUEST)/seed
$(FAULTS_SEED)/snapshot: $(call guest-run-needs,$(FAULTS_ROW)) FORCE
	@$(RUNNER) snapshot --row=$(FAULTS_ROW) $(call guest-options,$(FAULTS_ROW),$(abspath $(FAULTS_SEED)/cache)) \
	    --logs=$(FAULTS_SEED)/logs

$(SETTINGS)/snapshots: FORCE
	@$(call write-changed,$@,'B_RUNNER=$(abspath $(RUNNER))' 'B_RUN_OF_ROW=$(FAULTS_RUN)' \
	    'B_KERNEL=$(abspath $(call kernel-of,$(FAULTS_ROW)))' 'B_CPU=$($(FAULTS_ROW).CPU)' \
	    'B_LOADER=$(abspath $(LOADER_ARCHIVE))' 'B_LOADER_ID=$(abspath $(LOADER_ID))' \
	    'B_FILES=$(abspath $(GUEST)/$(FAULTS_RUN)/files.cpio)' 'B_RUN_LIMIT=$(GUEST_RUN_LIMIT)' \
	    'B_SNAPSHOT_RECORD=$(abspath $(FAULTS_SEED)/logs/boot)' 'B_SEED_CACHE=$(abspath $(FAULTS_SEED)/cache)' \
	    'B_KEEPS_IOPL_LOADER=$(abspath $(FAULTS_GUEST)/keeps-iopl/loader.cpio)' \
	    'B_KEEPS_IOPL_LOADER_ID=$(abspath $(FAULTS_GUEST)/keeps-iopl/loader.id)' \
	    'B_HANGING_LOADER=$(abspath $(FAULTS_GUEST)/hanging/loader.cpio)' \
	    'B_HANGING_LOADER_ID=$(abspath $(FAULTS_GUEST)/hanging/loader.id)' \
	    'B_PANICKING_FILES=$(abspath $(FAULTS_GUEST)/files.cpio)' \
	    'B_SCRATCH=$(abspath $(SCRATCH)/snapshots)' 'B_SCRIPTS=$(abspath tests)' \
	    "B_ABOUT=the snapshots' faults$(comma) each planted in a scratch cache for one guest run")

$(RESULTS)/snapshots/%: $(FAULTS) $(SETTINGS)/snapshots $(call guest-run-needs,$(FAULTS_ROW)) $(FAULTS_SEED)/snapshot \
    $(GUEST)/$(FAULTS_RUN)/files.cpio $(FAULTS_GUEST)/keeps-iopl/loader.cpio $(FAULTS_GUEST)/hanging/loader.cpio \
    $(FAULTS_GUEST)/files.cpio FORCE
	@tests/tap/run $(RESULTS) $(LOGS) snapshots/$* $(FAULTS) $(SETTINGS)/snapshots '--gtest_filter=*/$*'
