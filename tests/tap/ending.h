// A stream's ending, its last line, in the form that tests/tap/summarize
// states, for the harness and for the runners that append one.
#pragma once

#include <string>
#include <string_view>

namespace ending {

// A stream's last line is its ending, "PREFIX RUN HOW SECONDS LAST; WHY"
// (tests/tap/summarize states the form): the harness's own when it finished,
// otherwise a runner's, which fails the run for any reader of TAP.
inline constexpr char kFinishedPrefix[] = "# ended: ";
inline constexpr char kBailOutPrefix[] = "Bail out! ended: ";
// HOW: the harness's two, then a runner's, each "=N" where it has a number.
inline constexpr char kFinished[] = "finished";
inline constexpr char kNoCases[] = "no-cases";
inline constexpr char kExit[] = "exit=";
inline constexpr char kSignal[] = "signal=";
inline constexpr char kTimeLimit[] = "time-limit";
inline constexpr char kNotStarted[] = "not-started";
inline constexpr char kNoKernel[] = "no-kernel";
inline constexpr char kQemuFailed[] = "qemu-failed=";
inline constexpr char kInternalError[] = "internal-error";
inline constexpr char kPoweredOff[] = "powered-off";
inline constexpr char kReset[] = "reset";
inline constexpr char kPanicked[] = "panicked";
// Each, as a stream gives it, "=1" where it has a number.
inline constexpr const char* kEveryHow[] = {
    kFinished, "exit=1", "signal=9", kTimeLimit, kNotStarted, kNoKernel, "qemu-failed=1",
    kInternalError, kPoweredOff, kReset, kPanicked, kNoCases,
};

}  // namespace ending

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
