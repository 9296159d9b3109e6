# The suite's checks of itself, tests/suite-checks/, the run tree/self:
# the poll loop's line reader, and the streams' form as the tree's
# scripts read and write it, with prove's verdicts beside the summary's.
SELF = $(BUILD)/tests/self-tests
$(SELF): $(call table-objects,suite-checks)
	$(CXX) $(SUITE_FLAGS) $^ -o $@ $(LDFLAGS) -lgtest -pthread

# And the summary's verdicts of streams broken the ways that streams
# break, made from a seed, judged all at once:
# BROKEN_STREAMS=N: how many broken streams tree/self judges, default 300.
BROKEN_STREAMS = 300
# BROKEN_STREAMS_SEED=N: the seed that makes them, default 1, so that
# each make check judges the same ones.
BROKEN_STREAMS_SEED = 1
SELF_ABOUT = the suite's own machinery: its line reader, the streams' form, and $(BROKEN_STREAMS) broken \
	streams from seed $(BROKEN_STREAMS_SEED)
$(SETTINGS)/tree/self: FORCE | $(SCRATCH)
	@$(call write-changed,$@,'B_SCRIPTS=$(abspath tests)' 'B_SCRATCH=$(abspath $(SCRATCH))' \
	    'B_BROKEN_STREAMS=$(BROKEN_STREAMS)' 'B_BROKEN_STREAMS_SEED=$(BROKEN_STREAMS_SEED)' \
	    $(call quoted,B_ABOUT=$(SELF_ABOUT)))

$(RESULTS)/tree/self: $(SELF) $(SETTINGS)/tree/self FORCE
	@tests/tap/run $(RESULTS) $(LOGS) tree/self $(SELF) $(SETTINGS)/tree/self
