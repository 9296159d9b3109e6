// The harness as PID 1 of the 32-bit guest.
#pragma once

// Mounts what the suite needs, runs the harness SELF on the run that
// /settings describes, and powers the machine off.
[[noreturn]] void RunTheGuest(const char* self);
