x86_64-in-i386s-place.FAULT = the x86_64 build, in the i386 build's place
x86_64-in-i386s-place.BUILD = i386
x86_64-in-i386s-place.FROM = x86_64
x86_64-in-i386s-place.RECIPE = cp $< $@
x86_64-in-i386s-place.RUNS = $(i386-runs)
x86_64-in-i386s-place.CASES = $(behaviour)
x86_64-in-i386s-place.host.CASES = File.ClassAndMachineAreTheBuilds
