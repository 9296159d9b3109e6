// What one run of the shipped build may cost.  The suite holds it to the
// budgets that repeat exactly on any machine; make bench reports them all.
#pragma once

constexpr unsigned long kBudgetBytes = 32 * 1024;
constexpr unsigned long kBudgetSystemCalls = 5;
constexpr unsigned long kBudgetInstructions = 2500;
// Wall time, which no test may judge: the bench's goal, on the median of
// its rounds, over the int $0x80 floor.
constexpr double kGoalFloorRatio = 1.10;
