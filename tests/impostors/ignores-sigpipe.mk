ignores-sigpipe.FAULT = it ignores SIGPIPE, so a reader that has gone does not end it
ignores-sigpipe.BUILD = i386
ignores-sigpipe.RUNS = $(i386-runs)
ignores-sigpipe.CASES = WriteError/SignalTest.EndsTheProcessSilently/GoneReader
