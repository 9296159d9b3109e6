// QMP, qemu's machine protocol, spoken as JSON on the loop: commands
// answered in order, each with an id of its own, and events.  Each line
// sent and received goes to a log, as it went.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "loop.h"

class Qmp {
public:
	using Json = nlohmann::json;
	// A command's return, or its error's description, "" when it has none.
	using Reply = std::function<void(const Json& result, const std::string& error)>;

	// Speaks over FD, a socket to the monitor, on LOOP; EVENT is given
	// each event, GONE is called once the monitor closes.
	Qmp(Loop& loop, int fd, std::ostream& log, std::function<void(const Json& event)> event,
	    std::function<void()> gone = {});
	// Sends NAME with ARGUMENTS once the monitor has greeted, PASSED, a
	// descriptor, going with it.
	void Execute(const std::string& name, Json arguments = Json::object(), Reply reply = {}, int passed = -1);

private:
	struct Command {
		std::string line;
		int passed;
	};
	Loop& loop_;
	int fd_;
	std::ostream& log_;
	std::function<void(const Json&)> event_;
	bool greeted_ = false;
	std::vector<Command> unsent_;
	std::map<long, Reply> waiting_;
	long next_id_ = 0;

	void Take(const std::string& line);
	void Send(const Command& command);
};
