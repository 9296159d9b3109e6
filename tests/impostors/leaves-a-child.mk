leaves-a-child.FAULT = it leaves a child behind, which holds none of its descriptors
leaves-a-child.BUILD = i386
leaves-a-child.RUNS = $(i386-runs)
leaves-a-child.CASES = $(behaviour) OutputTest.RegularFileHoldsExactlyTheLine
