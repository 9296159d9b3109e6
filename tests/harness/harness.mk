# The harness, tests/harness/, on the cases, tests/cases/: its build for
# this machine, the witness and the locale that the cases use, and the
# runs of the rows that start it on this machine's kernel.
HARNESS = $(BUILD)/tests/b-tests
HARNESS_SOURCES = $(wildcard tests/cases/*.cc tests/lib/*.cc) tests/harness/main.cc tests/harness/tap.cc \
	tests/tap/ending.cc tests/guest/guest.cc
$(HARNESS): $(HARNESS_SOURCES:tests/%.cc=$(BUILD)/tests/%.o)
	$(CXX) $(SUITE_FLAGS) $^ -o $@ $(LDFLAGS) -lgtest -pthread -lutil

# A table of the suite's own cases, tests/NAME/, on the harness's
# machinery and a main of their own: $(call table-objects,NAME)
table-objects = $(patsubst tests/%.cc,$(BUILD)/tests/%.o,$(wildcard tests/$(1)/*.cc) tests/harness/table_main.cc) \
	$(addprefix $(BUILD)/tests/,harness/tap.o tap/ending.o lib/command.o lib/launch.o lib/loop.o lib/trace.o lib/settings.o)

# The witness, by the harness's compiler where the harness starts it on
# its own kernel, and, where it runs behind an emulator or in a guest, as
# the shipped build is, so that it runs wherever that one does.
WITNESS = $(BUILD)/tests/witness
STATIC_WITNESS = $(BUILD)/tests/static/witness
witness-of = $(if $($(1).EMULATOR),$(STATIC_WITNESS),$(WITNESS))
$(WITNESS): tests/harness/witness.cc | tools
	@mkdir -p $(@D)
	$(CXX) $(SUITE_FLAGS) -x c++ $< -o $@ $(LDFLAGS)

$(STATIC_WITNESS): tests/harness/witness.cc | tools
	@mkdir -p $(@D)
	$(call compile-as,i386,$<,$@.o,$(STRICT))
	$(call link-as,i386,$@.o,$@,$(STRICT))

# A locale that groups digits, for the suite: a fresh system has none.
GROUPING_LOCALE = $(BUILD)/locales/de_DE.UTF-8
$(GROUPING_LOCALE): | tools
	@mkdir -p $(@D)
	localedef -i $(basename $(@F)) -f UTF-8 $@

# A run, RUN, ROW/BUILD, of the harness on this machine's kernel, on
# PROGRAM with SETTINGS, its stream at RESULTS/RUN and its log under LOGS;
# an impostor's run is one too.  Always run anew, its rule succeeds
# whatever the run found, so that make goes on to the summary.
# $(call host-run,RUN,PROGRAM,SETTINGS,RESULTS,LOGS)
define host-run
$(4)/$(1): $(2) $(HARNESS) $(call witness-of,$(call row-of,$(1))) $(GROUPING_LOCALE) $(3) FORCE | $(SCRATCH)
	@tests/tap/run $(4) $(5) $(1) $(HARNESS) $(3)
endef
$(foreach run,$(call runs-of,$(call rows-of-kind,host-kernel)),$(eval $(call \
    host-run,$(run),$(CHECKED)/$(call build-of,$(run))/b,$(SETTINGS)/$(run),$(RESULTS),$(LOGS))))

# make installcheck's run, host/installed: the host's cases on the file
# that make install put in place, held to the shipped build's facts, of a
# B given anew each time, which no archive is made of.
installed.PROGRAM = $(B)
installed.PROPERTIES = $(i386.PROPERTIES)
$(SETTINGS)/host/installed: FORCE
	@$(call write-changed,$@,$(call settings-of,host,installed))

$(RESULTS)/host/installed: $(HARNESS) $(WITNESS) $(GROUPING_LOCALE) $(SETTINGS)/host/installed FORCE | $(SCRATCH)
	@tests/tap/run $(RESULTS) $(LOGS) host/installed $(HARNESS) $(SETTINGS)/host/installed
