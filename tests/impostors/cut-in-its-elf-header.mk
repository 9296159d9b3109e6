cut-in-its-elf-header.FAULT = the i386 build, cut inside its ELF header
cut-in-its-elf-header.BUILD = i386
cut-in-its-elf-header.FROM = i386
cut-in-its-elf-header.RECIPE = head -c 40 $< >$@ && chmod 755 $@
cut-in-its-elf-header.RUNS = $(i386-runs)
cut-in-its-elf-header.CASES = $(behaviour)
cut-in-its-elf-header.host.CASES = File.ClassAndMachineAreTheBuilds $(behaviour)
