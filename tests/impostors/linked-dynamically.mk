linked-dynamically.FAULT = the glibc build, linked dynamically
linked-dynamically.BUILD = i386-glibc
linked-dynamically.LINK = dynamic
linked-dynamically.RUNS = $(call runs-of-build,i386-glibc)
linked-dynamically.ELSEWHERE = not behind the emulators, which run only the shipped build
linked-dynamically.CASES = $(behaviour)
linked-dynamically.host.CASES = File.IsStaticallyLinked
