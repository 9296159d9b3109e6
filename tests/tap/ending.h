// A stream's ending, its last line, in the form that tests/tap/summarize
// states, for the harness and for the runners that append one.
#pragma once

#include <string>
#include <string_view>

// TEXT on one line: blanks, line ends among them, as single spaces.
std::string OneLine(const std::string& text);

// The ending line of RUN's stream, HOW after SECONDS; cut when it follows
// a last line that lost its end.  WHY goes on one line.
std::string Ending(const std::string& run, const std::string& how, double seconds, bool cut,
                   const std::string& why);

// Whether LINE, without its LF, is an ending.
bool IsEnding(const std::string& line);

// A stream on its way, byte for byte: what it holds of a line not yet
// ended, and whether its last whole line is an ending.
class StreamTail {
public:
	// The bytes that BYTES ends whole lines with, to be passed on now.
	std::string Take(std::string_view bytes);
	// The line that lost its end, when the stream ends here.
	const std::string& Held() const { return held_; }
	// Whether the stream, ended here, has its ending.
	bool Ended() const { return held_.empty() && ended_; }

private:
	std::string held_;
	bool ended_ = false;
};
