// A run's settings: the file that the Makefile writes for each run, on
// the host and in the guest alike, a NAME=VALUE line each, the value
// running to the end of its line.  launch.h says what each name means.
#pragma once

#include <string>
#include <utility>
#include <vector>

using Settings = std::vector<std::pair<std::string, std::string>>;

// Throws std::runtime_error, naming the file, when it cannot be read or a
// line is not NAME=VALUE.
Settings ReadSettings(const std::string& path);

// NAME's value, empty when the settings have none.
std::string Value(const Settings& settings, const std::string& name);
