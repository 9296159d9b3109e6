#include "settings.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

Settings ReadSettings(const std::string& path) {
	std::ifstream file(path);
	if (!file)
		throw std::runtime_error(path + ": cannot be read");
	Settings settings;
	int number = 0;
	for (std::string line; std::getline(file, line);) {
		number++;
		size_t equals = line.find('=');
		if (equals == 0 || equals == std::string::npos)
			throw std::runtime_error(path + ":" + std::to_string(number) + ": not NAME=VALUE");
		settings.emplace_back(line.substr(0, equals), line.substr(equals + 1));
	}
	return settings;
}

std::string Value(const Settings& settings, const std::string& name) {
	for (const auto& [setting, value] : settings)
		if (setting == name)
			return value;
	return "";
}

namespace {

const struct {
	const char* name;
	std::string RunSettings::*field;
} kRunSettings[] = {
    {"B", &RunSettings::program},
    {"B_BUILD", &RunSettings::build},
    {"B_SHIPPED", &RunSettings::shipped},
    {"B_STRIPPED", &RunSettings::stripped},
    {"B_MACHINE", &RunSettings::machine},
    {"B_LIBC", &RunSettings::libc},
    {"B_EMULATOR", &RunSettings::emulator},
    {"B_GROUPING_LOCALE", &RunSettings::grouping_locale},
    {"B_WITNESS", &RunSettings::witness},
    {"B_SCRATCH", &RunSettings::scratch},
    {"B_RUN", &RunSettings::run},
    {"B_CASES", &RunSettings::cases},
    {"B_ABOUT", &RunSettings::about},
    {"B_VIRTUAL_MACHINE", &RunSettings::virtual_machine},
    {"B_KERNEL_RELEASE", &RunSettings::kernel_release},
    {"B_KNOWN_NX_FAULT", &RunSettings::known_nx_fault},
    {"B_TIME_LIMIT", &RunSettings::time_limit},
    {"B_SCRIPTS", &RunSettings::scripts},
    {"B_BROKEN_STREAMS", &RunSettings::broken_streams},
    {"B_BROKEN_STREAMS_SEED", &RunSettings::broken_streams_seed},
    {"B_RUNNER", &RunSettings::runner},
    {"B_RUN_OF_ROW", &RunSettings::run_of_row},
    {"B_KERNEL", &RunSettings::kernel},
    {"B_CPU", &RunSettings::cpu},
    {"B_LOADER", &RunSettings::loader},
    {"B_LOADER_ID", &RunSettings::loader_id},
    {"B_FILES", &RunSettings::files},
    {"B_RUN_LIMIT", &RunSettings::run_limit},
    {"B_SNAPSHOT_RECORD", &RunSettings::snapshot_record},
    {"B_SEED_CACHE", &RunSettings::seed_cache},
    {"B_KEEPS_IOPL_LOADER", &RunSettings::keeps_iopl_loader},
    {"B_KEEPS_IOPL_LOADER_ID", &RunSettings::keeps_iopl_loader_id},
    {"B_HANGING_LOADER", &RunSettings::hanging_loader},
    {"B_HANGING_LOADER_ID", &RunSettings::hanging_loader_id},
    {"B_PANICKING_FILES", &RunSettings::panicking_files},
};

RunSettings the_run;

}  // namespace

const char* NameOf(std::string RunSettings::*field) {
	for (const auto& setting : kRunSettings)
		if (setting.field == field)
			return setting.name;
	return "a setting without a name";
}

RunSettings ReadRunSettings(const std::string& path) {
	RunSettings settings;
	for (const auto& [name, value] : ReadSettings(path)) {
		auto known = std::find_if(std::begin(kRunSettings), std::end(kRunSettings),
		                          [&name](const auto& setting) { return name == setting.name; });
		if (known == std::end(kRunSettings))
			throw std::runtime_error(path + ": " + name + " is no setting of the suite's (tests/lib/settings.h)");
		settings.*(known->field) = value;
	}
	return settings;
}

void TakeRunSettings(const std::string& path) {
	the_run = ReadRunSettings(path);
	if (const char* run = getenv("B_RUN"); the_run.run.empty() && run != nullptr)
		the_run.run = run;
}

const RunSettings& TheRun() { return the_run; }
