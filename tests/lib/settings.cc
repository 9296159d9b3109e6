#include "settings.h"

#include <fstream>
#include <stdexcept>

Settings ReadSettings(const std::string& path) {
	std::ifstream file(path);
	if (!file)
		throw std::runtime_error(path + ": cannot be read");
	Settings settings;
	int number = 0;
	for (std::string line; std::getline(file, line);) {
		number++;
		size_t equals = line.find('=');
		if (equals == 0 || equals == std::string::npos)
			throw std::runtime_error(path + ":" + std::to_string(number) + ": not NAME=VALUE");
		settings.emplace_back(line.substr(0, equals), line.substr(equals + 1));
	}
	return settings;
}

std::string Value(const Settings& settings, const std::string& name) {
	for (const auto& [setting, value] : settings)
		if (setting == name)
			return value;
	return "";
}
