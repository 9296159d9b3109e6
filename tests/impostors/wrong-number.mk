wrong-number.FAULT = it writes -727379967, one more
wrong-number.BUILD = i386
wrong-number.RUNS = $(i386-runs)
wrong-number.CASES = $(behaviour) OutputTest.RegularFileHoldsExactlyTheLine Output/ArgumentsTest.AreIgnored/Help
