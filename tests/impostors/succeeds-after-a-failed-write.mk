succeeds-after-a-failed-write.FAULT = it exits with status 0 when the line cannot be written
succeeds-after-a-failed-write.BUILD = i386
succeeds-after-a-failed-write.RUNS = $(i386-runs)
succeeds-after-a-failed-write.CASES = WriteError/WriteFailureTest.IsReportedAndFails/Closed \
	WriteError/WriteFailureTest.IsReportedAndFails/FullDevice
