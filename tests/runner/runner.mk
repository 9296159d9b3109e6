# The guest runner, tests/runner/, built for this machine from sources of
# its own and the library's poll loop and settings, with TAP's endings.
RUNNER = $(BUILD)/tests/run-guest
RUNNER_SOURCES = $(wildcard tests/runner/*.cc)
RUNNER_OBJECTS = $(RUNNER_SOURCES:tests/%.cc=$(BUILD)/tests/%.o) \
	$(addprefix $(BUILD)/tests/,lib/command.o lib/loop.o tap/ending.o lib/settings.o)

# Debian's jsoncpp, for the runner's QMP; it compiles in a fraction of the
# time that a header-only JSON library takes, on a first run's way.  And
# Debian's nettle, for the snapshots' keys: as fast as libcrypto here, in
# a quarter of its package's size.
$(BUILD)/tests/runner/%.o: INCLUDES = -I/usr/include/jsoncpp

$(RUNNER): $(RUNNER_OBJECTS)
	$(CXX) $(SUITE_FLAGS) $^ -o $@ $(LDFLAGS) -ljsoncpp -lnettle
