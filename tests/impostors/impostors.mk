# The impostors, tests/impostors/: b with one fault each, a row each in
# NAME.mk, built as the build it stands for, NAME.BUILD, but for that
# fault, which is one of these:
#   NAME.patch beside the row: b's source with that patch applied;
#   NAME.LINK = dynamic: its flags with that one change;
#   NAME.FROM = BUILD and NAME.RECIPE: a recipe, run on that build's file.
# Each goes through RUNS, every run where its fault can show, and
# ELSEWHERE says which not, and why; each of its CASES must fail in each
# of its runs, and pass with the real b there (ROW.CASES, in ROW
# instead).  Each is one result of the summary, ok when it was caught, in
# a run of its own for each kind of row that it goes through:
# impostors-host/NAME in make check, impostors-emulated/NAME and
# impostors-guest/NAME in make check-impostors.  An impostor whose bytes
# are its build's is an error in its row.  Adding one is adding its row,
# and its patch where it has one.
IMPOSTOR_ROWS = $(filter-out tests/impostors/impostors.mk,$(wildcard tests/impostors/*.mk))
IMPOSTORS = $(basename $(notdir $(IMPOSTOR_ROWS)))
# What the rows name: every run of BUILD, $(call runs-of-build,BUILD).
runs-of-build = $(filter %/$(1),$(call runs-of,$(ROWS)))
i386-runs = $(call runs-of-build,i386)
traced-i386-runs = $(filter host/% $(addsuffix /%,$(guest-rows)),$(i386-runs))
behaviour = OutputTest.PipeGetsTheLineOnceThenEndOfFile
include $(IMPOSTOR_ROWS)

IMPOSTOR_BUILDS = $(CHECKED)/impostors
# Each impostor's own runs' streams, which its judge reads.
IMPOSTOR_STREAMS = $(BUILD)/impostors
impostor-group = $(if $(filter guest-kernel,$($(1).KIND)),guest,$(if $($(1).EMULATOR),emulated,host))
# An impostor's runs in a kind of row: $(call impostor-runs,NAME,GROUP)
impostor-runs = $(strip $(foreach run,$($(1).RUNS),$(if $(filter $(2),$(call impostor-group,$(call row-of,$(run)))),$(run))))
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
$(if $(wildcard tests/impostors/$(1).patch),$(1).SOURCE = $(IMPOSTOR_BUILDS)/$(1)/b.cc)
$(if $($(1).FROM),$(IMPOSTOR_BUILDS)/$(1)/b: $(CHECKED)/$($(1).FROM)/b tests/impostors/$(1).mk
	@mkdir -p $$(@D)
	$$($(1).RECIPE))
endef
$(foreach name,$(IMPOSTORS),$(eval $(call impostor-build,$(name))))

.PRECIOUS: $(IMPOSTOR_BUILDS)/%/b.cc
$(IMPOSTOR_BUILDS)/%/b.cc: b tests/impostors/%.patch | tools
	@mkdir -p $(@D)
	patch --quiet --reject-file=- -o $@ b tests/impostors/$*.patch

# The cases that must catch NAME in ROW: $(call impostor-cases,NAME,ROW)
impostor-cases = $(or $($(1).$(2).CASES),$($(1).CASES))
# An impostor's run, RUN, ROW/BUILD, is the row's own run, by the row's
# kind's rules, of the cases that must catch it, of those the row runs,
# on the impostor in the build's place; its stream lands at
# $(IMPOSTOR_STREAMS)/NAME/RUN.  $(call impostor-run,NAME,RUN)
define impostor-run
$(SETTINGS)/impostors/$(1)/$(2): FORCE
	@$$(call write-changed,$$@,$$(call settings-of,$(call row-of,$(2)),$(call build-of,$(2)),$(abspath \
	    $(IMPOSTOR_BUILDS)/$(1)/b),$(subst $(space),:,$(strip $(call impostor-cases,$(1),$(call \
	    row-of,$(2)))))$(filter -%,$(call field,$(call row-of,$(2)),CASES))))

$(if $(filter guest-kernel,$($(call row-of,$(2)).KIND)),$(call impostor-guest-run,$(1),$(2)),$(call \
    host-run,$(2),$(IMPOSTOR_BUILDS)/$(1)/b,$(SETTINGS)/impostors/$(1)/$(2),$(IMPOSTOR_STREAMS)/$(1),$(LOGS)/impostors/$(1)))
endef
define impostor-guest-run
$(GUEST)/impostors/$(1)/$(2)/files.cpio: $(guest-files-needs) $(GUEST_HARNESS) $(IMPOSTOR_BUILDS)/$(1)/b $(SETTINGS)/$(2)
	@mkdir -p $$(@D)
	$(call guest-files,$$@,$(GUEST_HARNESS),$(IMPOSTOR_BUILDS)/$(1)/b,$(SETTINGS)/$(2))

$(call guest-run,$(2),$(GUEST)/impostors/$(1)/$(2)/files.cpio,$(IMPOSTOR_STREAMS)/$(1)/$(2),$(LOGS)/impostors/$(1)/$(2))
endef
$(foreach name,$(IMPOSTORS),$(foreach run,$($(name).RUNS),$(eval $(call impostor-run,$(name),$(run)))))

# The judge of an impostor's runs in a kind of row, GROUP, whose stem is
# GROUP/NAME: each run's stream, and the real b's run beside it.
judged-group = $(firstword $(subst /, ,$*))
judged-name = $(lastword $(subst /, ,$*))
judged-runs = $(call impostor-runs,$(judged-name),$(judged-group))
$(RESULTS)/impostors-%: $$(addprefix $(IMPOSTOR_STREAMS)/$$(judged-name)/,$$(judged-runs)) \
    $$(addprefix $(RESULTS)/,$$(judged-runs)) $(IMPOSTOR_BUILDS)/$$(judged-name)/b FORCE
	@$(call write-changed,$(SETTINGS)/impostors-$*,'impostor=$(judged-name)' \
	    'row=tests/impostors/$(judged-name).mk' $(call quoted,fault=$($(judged-name).FAULT)) \
	    'program=$(IMPOSTOR_BUILDS)/$(judged-name)/b' 'real=$(CHECKED)/$($(judged-name).BUILD)/b' \
	    $(if $($(judged-name).ELSEWHERE),$(call quoted,elsewhere=$($(judged-name).ELSEWHERE))) \
	    $(foreach run,$(judged-runs),'run=$(run) $(call impostor-cases,$(judged-name),$(call row-of,$(run)))'))
	@tests/tap/run $(RESULTS) $(LOGS) impostors-$* tests/impostors/judge $(SETTINGS)/impostors-$* \
	    $(IMPOSTOR_STREAMS)/$(judged-name) $(RESULTS)
