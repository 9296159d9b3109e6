// The guest runner, which make check starts for each guest run.
//
//   run-guest snapshot --row=ROW ...     makes ROW's snapshot: boots its
//       kernel to the loader's wait, saves the machine and stops it,
//       unless the row has one already
//   run-guest run --run=ROW/BUILD ...    runs the run: restores the row's
//       snapshot, or boots, saving the machine as it waits where it can
//   run-guest files --out=FILE ...       makes a run's archive, or, with
//       --init=FILE, the loader's
//
// A run's stream lands at --result, as it comes; when the guest did not
// finish it, the runner appends the ending that says how the run ended
// (tests/tap/summarize).  Each machine leaves its console, qemu's messages and
// the QMP in --logs, with its record, boot: how it came to be and what its
// time went on, NAME=VALUE lines.  It succeeds whatever the run found: the
// summary judges it.
#include <signal.h>
#include <stdio.h>

#include <stdexcept>
#include <string>

#include "verbs.h"

namespace {

int Usage() {
	fprintf(stderr,
	        "usage: run-guest snapshot --row=ROW --kernel=FILE --cpu=CPU --loader=ARCHIVE --loader-id=FILE\n"
	        "           --run-limit=SECONDS --cache=DIR --logs=DIR [--boot-fresh=yes]\n"
	        "       run-guest run --run=ROW/BUILD --kernel=FILE --cpu=CPU --loader=ARCHIVE --loader-id=FILE\n"
	        "           --files=ARCHIVE --run-limit=SECONDS --cache=DIR --result=FILE --logs=DIR\n"
	        "           [--boot-fresh=yes]\n"
	        "           [--row=ROW, when the run's name does not begin with it]\n"
	        "       run-guest files --out=FILE --harness=FILE --witness=FILE --locale=DIR --program=FILE\n"
	        "           --settings=FILE\n"
	        "       run-guest files --out=FILE --init=FILE\n");
	return 2;
}

}  // namespace

int main(int argc, char** argv) {
	// A qemu that has gone must show up as its end, not end the runner.
	signal(SIGPIPE, SIG_IGN);
	if (argc < 2)
		return Usage();
	Options options;
	for (int i = 2; i < argc; i++) {
		std::string option = argv[i];
		size_t equals = option.find('=');
		if (option.rfind("--", 0) != 0 || equals == std::string::npos)
			return Usage();
		options.given[option.substr(2, equals - 2)] = option.substr(equals + 1);
	}
	std::string verb = argv[1];
	try {
		if (verb == "snapshot" || verb == "run")
			UseCache(options["cache"]);
		if (verb == "snapshot")
			return Snapshot(options);
		if (verb == "run")
			return Run(options);
		if (verb == "files")
			return Files(options);
	} catch (const std::invalid_argument& error) {
		fprintf(stderr, "run-guest: %s\n", error.what());
		return Usage();
	} catch (const std::exception& error) {
		fprintf(stderr, "run-guest: %s\n", error.what());
		return 1;
	}
	return Usage();
}
