// What the host's runner (tests/runner/), the guest's loader
// (tests/guest/loader.cc) and the guest's PID 1 (tests/guest/guest.cc) say to
// each other.  Only
// constants, and no header of its own: the loader is built on musl with C
// headers only.
#pragma once

namespace protocol {

// The files that the runner hands the machine through qemu's fw_cfg.
// The run: a line "SEED-HEX SECONDS" (the guest's seed and time), then
// the machine's account of itself, NAME=VALUE lines for /booted.
inline constexpr char kRunFile[] = "opt/b/run";
// The run's archive, laid out as below.
inline constexpr char kFilesFile[] = "opt/b/files";
// Present only when the machine is to be saved as its loader waits.
inline constexpr char kHoldFile[] = "opt/b/hold";

// The console's lines that matter to the runner: a tag, then fields split
// at spaces, then, for a failure, words for people.
//   "b-loader waiting BUILD-ID UPTIME"     the loader waits for a run
//   "b-loader took BUILD-ID UPTIME"        it took one; UPTIME is its boot's
//                                          when it began to wait
//   "b-loader failed: WHAT: WHY"           it failed, and waits for ever
//   "b-tests started BUILD"                PID 1 starts the run
inline constexpr char kLoaderWaiting[] = "b-loader waiting";
inline constexpr char kLoaderTook[] = "b-loader took";
inline constexpr char kLoaderFailed[] = "b-loader failed: ";
inline constexpr char kHarnessStarted[] = "b-tests started";
// And one for whoever reads the console, which the runner does not, as
// it judges the run by its stream:
//   "b-tests ended BUILD HOW"              PID 1 saw the run end so
inline constexpr char kHarnessEnded[] = "b-tests ended";
// A loader that waits to be saved takes the runner's next line on the
// console, one NAME=VALUE line, kSaved or kSaveFailed, into /booted.

// The loader's archive holds only its init; the run's archive, these.
inline constexpr char kLoaderInit[] = "init";
inline constexpr char kHarness[] = "/b-tests";
inline constexpr char kWitness[] = "/witness";
inline constexpr char kLocales[] = "/locales";  // a compiled locale a directory
inline constexpr char kBuilds[] = "/builds";    // /builds/BUILD/b
inline constexpr char kProgram[] = "b";
inline constexpr char kSettings[] = "/settings";
// What the loader leaves for PID 1: the run file's account, the save's
// word, and its own clock.
inline constexpr char kBooted[] = "/booted";
// PID 1 writes the run's stream here; ttyS0 is the console.
inline constexpr char kStreamPort[] = "/dev/ttyS1";

// The names of /booted, which the runner's record of a guest run shares.
inline constexpr char kMachine[] = "machine";  // kRestored or kBooted
inline constexpr char kRestored[] = "restored";
inline constexpr char kBootedAnew[] = "booted";
inline constexpr char kSnapshot[] = "snapshot";        // its key, in hex
inline constexpr char kSavedAt[] = "saved_at";         // restored: when, in seconds since 1970
inline constexpr char kBootedBecause[] = "booted_because";  // booted: one of the reasons below
inline constexpr char kOtherSnapshot[] = "other_snapshot";  // other-snapshot: its key
inline constexpr char kOtherMadeOf[] = "other_made_of";     // what it had that this has not, a word each
inline constexpr char kRestoreFailed[] = "restore_failed";  // restore-failed: why, in words
inline constexpr char kRestoreEnded[] = "restore_ended";    // and how it ended, a HOW below
inline constexpr char kVerdict[] = "verdict";               // restoring-off: the file that says so
inline constexpr char kCache[] = "cache";                   // cache-unwritable: where
inline constexpr char kSaved[] = "saved";                   // booted: the key it was saved as
inline constexpr char kSaveFailed[] = "save_failed";        // booted: why it was not
inline constexpr char kWaitedAt[] = "waited_at";            // the loader's boot uptime as it waited
inline constexpr char kTakenAt[] = "taken_at";              // its uptime as it took the run

// Why a machine was booted for its run rather than restored.
inline constexpr char kNoSnapshot[] = "no-snapshot";
inline constexpr char kOtherSnapshotMade[] = "other-snapshot";
inline constexpr char kSnapshotFailed[] = "restore-failed";
inline constexpr char kBootFresh[] = "boot-fresh";
inline constexpr char kRestoringOff[] = "restoring-off";
inline constexpr char kCacheUnwritable[] = "cache-unwritable";

}  // namespace protocol
