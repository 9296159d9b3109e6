// The harness as PID 1 of the 32-bit guest.
#pragma once

// Mounts what the suite needs, runs the harness SELF once for each run in
// /runs, and powers the machine off.
[[noreturn]] void RunTheGuest(const char* self);
