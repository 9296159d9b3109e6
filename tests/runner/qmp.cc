#include "qmp.h"

Json::Value JsonObject(std::initializer_list<std::pair<const char*, Json::Value>> members) {
	Json::Value object(Json::objectValue);
	for (const auto& [name, value] : members)
		object[name] = value;
	return object;
}

const Json::Value& Member(const Json::Value& value, const char* name) {
	static const Json::Value none;
	if (!value.isObject() || !value.isMember(name))
		return none;
	return value[name];
}

std::string Text(const Json::Value& value, const char* name) {
	const Json::Value& member = Member(value, name);
	return member.isString() ? member.asString() : "";
}

Qmp::Qmp(Loop& loop, int fd, std::ostream& log, std::function<void(const Json::Value& event)> event,
         std::function<void()> gone)
    : loop_(loop), fd_(fd), log_(log), event_(std::move(event)),
      reader_(Json::CharReaderBuilder().newCharReader()) {
	writer_["indentation"] = "";
	loop_.ReadLines(
	    fd_, [this](const std::string& line) { Take(line); },
	    [this, gone](const std::string&) {
		    log_ << "# the monitor closed\n" << std::flush;
		    if (gone)
			    gone();
	    });
}

std::string Qmp::Line(const Json::Value& message) const { return Json::writeString(writer_, message) + "\n"; }

void Qmp::Execute(const std::string& name, Json::Value arguments, Reply reply, int passed) {
	Json::Int64 id = next_id_++;
	if (reply)
		waiting_[id] = std::move(reply);
	Command sent = {Line(JsonObject({{"execute", name}, {"arguments", std::move(arguments)}, {"id", id}})), passed};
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
	Json::Value message;
	std::string unread;
	if (!reader_->parse(line.data(), line.data() + line.size(), &message, &unread) || !message.isObject())
		return;
	if (message.isMember("QMP")) {
		// Nothing but this is taken before it.
		Send({Line(JsonObject({{"execute", "qmp_capabilities"}})), -1});
		greeted_ = true;
		for (const Command& command : unsent_)
			Send(command);
		unsent_.clear();
		return;
	}
	if (message.isMember("event")) {
		event_(message);
		return;
	}
	if (!Member(message, "id").isIntegral())
		return;
	auto waiting = waiting_.find(message["id"].asInt64());
	if (waiting == waiting_.end())
		return;
	Reply reply = std::move(waiting->second);
	waiting_.erase(waiting);
	if (message.isMember("error")) {
		std::string description = Text(message["error"], "desc");
		reply(Json::Value(), description.empty() ? "an error without a description" : description);
	} else {
		reply(Member(message, "return"), "");
	}
}
