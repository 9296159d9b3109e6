two-writes.FAULT = it writes the digits and the line feed in two writes
two-writes.BUILD = i386
two-writes.RUNS = $(traced-i386-runs)
two-writes.ELSEWHERE = not behind the emulators, where a tracer would see the emulator's system calls
two-writes.CASES = SystemCalls.WriteTheLineOnce SystemCalls.MatchTheBudget
