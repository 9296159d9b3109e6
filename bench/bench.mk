FLOOR = $(BUILD)/bench/floor
VDSO_FLOOR = $(BUILD)/bench/floor-vdso
BENCH = $(BUILD)/bench/bench
# BENCHFLAGS=--long: make bench's options: --long runs more rounds.
BENCHFLAGS =
BENCH_OPTIONS = --long
# The figures, as the table prints them, NAME=VALUE a line.
BENCH_FIGURES = $(BUILD)/bench/figures
# An option that the bench does not know is said before anything is built.
ifneq ($(filter bench,$(MAKECMDGOALS)),)
ifneq ($(filter-out $(BENCH_OPTIONS),$(BENCHFLAGS)),)
$(error BENCHFLAGS=$(BENCHFLAGS): make bench knows only $(BENCH_OPTIONS))
endif
endif

# The floors: the write and exit system calls and nothing else, made with
# int $$0x80 and through the vDSO.
$(BUILD)/bench/%: bench/%.S | setup
	@mkdir -p $(@D)
	$(I386_TARGET)-gcc -nostdlib -static -no-pie -s -Wl,-z,noexecstack $< -o $@

# The bench counts system calls with the suite's own tracer.
BENCH_SOURCES = bench/bench.cc tests/lib/command.cc tests/lib/launch.cc tests/lib/loop.cc tests/lib/settings.cc \
	tests/lib/trace.cc
$(BENCH): $(BENCH_SOURCES) tests/lib/budgets.h tests/lib/command.h tests/lib/launch.h tests/lib/loop.h tests/lib/settings.h \
    tests/lib/trace.h | setup
	@mkdir -p $(@D)
	$(CXX) $(CPPFLAGS) $(OPTIMIZE) $(CXXFLAGS) $(CXXSTD) $(WARNINGS) -Itests $(BENCH_SOURCES) -o $@ \
	    $(LDFLAGS)

# make bench: a run's cost against the floor, as bench/README.md reads it;
# fails when a verdict is missed or cannot be measured.
bench: $(FLOOR) $(VDSO_FLOOR) $(BUILDS:%=$(BUILD)/%/b) $(BENCH) | $(SCRATCH)
	$(BENCH) --floor $(FLOOR) --vdso-floor $(VDSO_FLOOR) --shipped $(SHIPPED) \
	    --glibc $(BUILD)/i386-glibc/b --native $(BUILD)/x86_64/b --scratch $(SCRATCH) \
	    --figures $(BENCH_FIGURES) $(BENCHFLAGS)

.PHONY: bench
