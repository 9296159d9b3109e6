// A command as exec takes it, and the file that PATH names for it: the
// harness's launch, the runner, the tables and the bench start programs
// alike.
#pragma once

#include <string>
#include <vector>

// WORDS as exec and posix_spawn take them, ended by a null pointer; they
// point into WORDS, which must outlive them.
std::vector<char*> Pointers(const std::vector<std::string>& words);

// The file that runs COMMAND: COMMAND itself when it names a directory,
// else the first executable file of that name in the directories of
// PATH (/usr/bin:/bin without one), an empty entry being the working
// directory; empty when there is none.  Looked up here, since execvp
// would run a file that the kernel cannot as a shell script.
std::string OnPath(const std::string& command);

// NAME's value in this process's environment, empty when it has none: for
// a child that must be handed what this process was, such as PATH.
std::string Inherited(const char* name);
