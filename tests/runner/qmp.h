// QMP, qemu's machine protocol, spoken as JSON on the loop: commands
// answered in order, each with an id of its own, and events.  Each line
// sent and received goes to a log, as it went.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "lib/loop.h"

// An object of these members.
Json::Value JsonObject(std::initializer_list<std::pair<const char*, Json::Value>> members);
// NAME's member of VALUE, null where VALUE is no object or has none.
const Json::Value& Member(const Json::Value& value, const char* name);
// NAME's member of VALUE as text, empty where it is none.
std::string Text(const Json::Value& value, const char* name);

class Qmp {
public:
	// A command's return, or its error's description, "" when it has none.
	using Reply = std::function<void(const Json::Value& result, const std::string& error)>;

	// Speaks over FD, a socket to the monitor, on LOOP; EVENT is given
	// each event, GONE is called once the monitor closes.
	Qmp(Loop& loop, int fd, std::ostream& log, std::function<void(const Json::Value& event)> event,
	    std::function<void()> gone = {});
	// Sends NAME with ARGUMENTS once the monitor has greeted, PASSED, a
	// descriptor, going with it.
	void Execute(const std::string& name, Json::Value arguments = Json::Value(Json::objectValue), Reply reply = {},
	             int passed = -1);

private:
	struct Command {
		std::string line;
		int passed;
	};
	Loop& loop_;
	int fd_;
	std::ostream& log_;
	std::function<void(const Json::Value&)> event_;
	std::unique_ptr<Json::CharReader> reader_;
	Json::StreamWriterBuilder writer_;
	bool greeted_ = false;
	std::vector<Command> unsent_;
	std::map<Json::Int64, Reply> waiting_;
	Json::Int64 next_id_ = 0;

	std::string Line(const Json::Value& message) const;
	void Take(const std::string& line);
	void Send(const Command& command);
};
