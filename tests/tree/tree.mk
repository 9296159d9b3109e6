# The checks of the tree, tests/tree/, each a run of its own, tree/CHECK;
# tree/self is the suite's own (tests/suite-checks/).
TREE_CHECKS = lint-man version paths rooms endings reproducible install-round-trip self
# The pages, each for a reader of its own, which name the release; a
# release tarball has no debian/.
PAGES = README.md tests/README.md RELEASING.md bench/README.md FIGURES.md $(wildcard debian/README.source)

$(RESULTS)/tree/lint-man: FORCE | tools
	@tests/tap/run $(RESULTS) $(LOGS) tree/lint-man tests/tree/lint-man b.1

# The paths that the pages and the rooms' READMEs name.
$(RESULTS)/tree/paths: FORCE
	@tests/tap/run $(RESULTS) $(LOGS) tree/paths tests/tree/paths $(PAGES) $(wildcard tests/*/README.md)

# Which rooms each room's sources may include: tests/rooms.
$(RESULTS)/tree/rooms: FORCE
	@tests/tap/run $(RESULTS) $(LOGS) tree/rooms tests/tree/rooms tests/rooms \
	    $(wildcard tests/*/*.cc tests/*/*.h bench/*.cc)

# An ending's beginnings, in the three languages that write or read one.
$(RESULTS)/tree/endings: FORCE
	@tests/tap/run $(RESULTS) $(LOGS) tree/endings tests/tree/endings tests/tap/ending.h tests/tap/tap.sh \
	    tests/tap/summarize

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
