// run-guest files: a run's archive, laid out as the guest expects it.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tap/ending.h"
#include "guest/protocol.h"
#include "verbs.h"

namespace fs = std::filesystem;

#include "archive.h"

namespace {

// ARCHIVE at OUT, whole or not at all.
void WriteArchive(const Archive& archive, const std::string& out) {
	std::string partial = out + ".partial";
	std::ofstream(partial, std::ios::binary | std::ios::trunc) << archive.Bytes();
	fs::rename(partial, out);
}

}  // namespace

// The run's archive, laid out as the guest expects it, with the run's
// settings and where the archive puts what they name; or, with --init,
// the loader's, which holds only it, as /init.
int Files(const Options& options) {
	if (options.given.count("init")) {
		Archive loader;
		loader.Copy(protocol::kLoaderInit, options["init"]);
		WriteArchive(loader, options["out"]);
		return 0;
	}
	std::string settings_path = options["settings"], locale = options["locale"];
	Settings settings = ReadSettings(settings_path);
	for (const char* placed : {"B", "B_WITNESS", "B_GROUPING_LOCALE"})
		if (!Value(settings, placed).empty())
			throw std::invalid_argument(settings_path + " names " + placed + ", which the archive places");
	std::string build = Value(settings, "B_BUILD");
	std::string locale_name = fs::path(locale).filename();
	std::string builds = std::string(protocol::kBuilds) + "/" + build;
	std::string program = builds + "/" + protocol::kProgram;
	auto relative = [](const std::string& absolute) { return absolute.substr(1); };
	Archive archive;
	archive.Copy(relative(protocol::kHarness), options["harness"]);
	archive.Copy(relative(protocol::kWitness), options["witness"]);
	archive.Directory(relative(protocol::kLocales));
	archive.Copy(relative(protocol::kLocales) + "/" + locale_name, locale);
	archive.Directory(relative(protocol::kBuilds));
	archive.Directory(relative(builds));
	archive.Copy(relative(program), options["program"]);
	archive.File(relative(protocol::kSettings),
	             ReadWhole(settings_path) + "B=" + program + "\nB_WITNESS=" + protocol::kWitness +
	                 "\nB_GROUPING_LOCALE=" + protocol::kLocales + "/" + locale_name + "\n",
	             0644);
	WriteArchive(archive, options["out"]);
	return 0;
}

