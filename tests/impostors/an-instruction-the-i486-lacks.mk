an-instruction-the-i486-lacks.FAULT = it runs cmov, which came with the i686
an-instruction-the-i486-lacks.BUILD = i386
an-instruction-the-i486-lacks.RUNS = $(filter host/% $(addsuffix /%,$(emulated-rows)),$(i386-runs))
an-instruction-the-i486-lacks.ELSEWHERE = not in the guests, whose CPUs, a Pentium II and a Core Duo, have the i686's \
	instructions
an-instruction-the-i486-lacks.CASES = $(behaviour)
an-instruction-the-i486-lacks.host.CASES = FileInstructions.AreAllI486Ones
