#include "qmp.h"

Qmp::Qmp(Loop& loop, int fd, std::ostream& log, std::function<void(const Json& event)> event,
         std::function<void()> gone)
    : loop_(loop), fd_(fd), log_(log), event_(std::move(event)) {
	loop_.ReadLines(
	    fd_, [this](const std::string& line) { Take(line); },
	    [this, gone](const std::string&) {
		    log_ << "# the monitor closed\n" << std::flush;
		    if (gone)
			    gone();
	    });
}

void Qmp::Execute(const std::string& name, Json arguments, Reply reply, int passed) {
	long id = next_id_++;
	Json command = {{"execute", name}, {"arguments", std::move(arguments)}, {"id", id}};
	if (reply)
		waiting_[id] = std::move(reply);
	Command sent = {command.dump() + "\n", passed};
	if (greeted_)
		Send(sent);
	else
		unsent_.push_back(std::move(sent));
}

void Qmp::Send(const Command& command) {
	log_ << "> " << command.line << std::flush;
	loop_.Write(fd_, command.line, command.passed);
}

void Qmp::Take(const std::string& line) {
	log_ << "< " << line << "\n" << std::flush;
	Json message = Json::parse(line, nullptr, false);
	if (!message.is_object())
		return;
	if (message.contains("QMP")) {
		// Nothing but this is taken before it.
		Send({Json({{"execute", "qmp_capabilities"}}).dump() + "\n", -1});
		greeted_ = true;
		for (const Command& command : unsent_)
			Send(command);
		unsent_.clear();
		return;
	}
	if (message.contains("event")) {
		event_(message);
		return;
	}
	if (!message.contains("id") || !message["id"].is_number_integer())
		return;
	auto waiting = waiting_.find(message["id"].get<long>());
	if (waiting == waiting_.end())
		return;
	Reply reply = std::move(waiting->second);
	waiting_.erase(waiting);
	if (message.contains("error"))
		reply(Json(), message["error"].value("desc", std::string("an error without a description")));
	else
		reply(message.value("return", Json()), "");
}
