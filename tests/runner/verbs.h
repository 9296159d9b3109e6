// The runner's verbs, a file each, as main calls them.
#pragma once

#include "row.h"

// run-guest snapshot: makes a row's snapshot (snapshot.cc).
int Snapshot(const Options& options);
// run-guest run: runs a run in its row's machine (run.cc).
int Run(const Options& options);
// run-guest files: makes a run's archive, or the loader's (files.cc).
int Files(const Options& options);
