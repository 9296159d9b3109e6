// What one run of the shipped build may cost.  The suite holds it to the
// budgets that repeat exactly on every machine and kernel of the matrix;
// make bench reports them all.
#pragma once

#include <string>
#include <vector>

constexpr unsigned long kBudgetBytes = 32 * 1024;
// Code and data: two more segments would cost two page faults a run.
constexpr unsigned kBudgetLoadSegments = 2;
// musl's start-up sets the thread pointer and the thread's ID address;
// then the line leaves in one write, and the process ends.
inline const std::vector<std::string> kBudgetSystemCalls = {"set_thread_area",
                                                            "set_tid_address", "writev",
                                                            "exit_group"};
constexpr unsigned long kBudgetInstructions = 2500;
// Wall time, which differs from machine to machine (runs of one binary
// land between 1.06 and 1.11 here): what make bench prints b's ratio to
// the int $0x80 floor against, a figure with its spread, which neither
// the bench nor a test judges.
constexpr double kTargetFloorRatio = 1.10;
