#include "ending.h"

#include <stdio.h>


std::string OneLine(const std::string& text) {
	std::string line;
	for (char c : text) {
		bool blank = c == '\n' || c == '\t' || c == ' ';
		if (blank && (line.empty() || line.back() == ' '))
			continue;
		line += blank ? ' ' : c;
	}
	while (!line.empty() && line.back() == ' ')
		line.pop_back();
	return line;
}

std::string Ending(const std::string& run, const std::string& how, double seconds, bool cut,
                   const std::string& why) {
	char took[32];
	snprintf(took, sizeof took, "%.2f", seconds);
	std::string prefix = how == ending::kFinished ? ending::kFinishedPrefix : ending::kBailOutPrefix;
	return prefix + run + " " + how + " " + took + (cut ? " cut" : " whole") +
	       (why.empty() ? "" : "; " + OneLine(why)) + "\n";
}

bool IsEnding(const std::string& line) {
	return line.rfind(ending::kFinishedPrefix, 0) == 0 || line.rfind(ending::kBailOutPrefix, 0) == 0;
}

std::string StreamTail::Take(std::string_view bytes) {
	held_.append(bytes);
	size_t end = held_.rfind('\n');
	if (end == std::string::npos)
		return "";
	size_t start = end == 0 ? std::string::npos : held_.rfind('\n', end - 1);
	start = start == std::string::npos ? 0 : start + 1;
	ended_ = IsEnding(held_.substr(start, end - start));
	std::string whole = held_.substr(0, end + 1);
	held_.erase(0, end + 1);
	return whole;
}
