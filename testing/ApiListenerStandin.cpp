/*
 * Builds a background listener whose answer function reads one notice, records it in the events
 * file and then replies or drops the connection.
 */
#include "testing/ApiListenerStandin.h"

#include "runtime/stream/ZqStream.h"

namespace standin {

ApiListener::ApiListener(const std::string &address, int port, Mode mode,
                         const std::string &eventsPath) {
    Listener l;
    l.role = "api";
    l.port = port;
    // Mode and path are captured by value because the function runs after the constructor has
    // returned. An incomplete notice is dropped without a record.
    l.answer = [mode, eventsPath](ConnectionStream &c, int) {
        string jobId, stepId;
        c.decode();
        if (!c.route(jobId) || !c.route(stepId) || !readToEnd(c)) return false;
        if (mode == Refuse) {
            record(eventsPath, std::string("refused ") + stepId.c_str());
            return false;
        }
        record(eventsPath, std::string("notice ") + jobId.c_str() + " " + stepId.c_str());
        return answerInts(c, {1});
    };
    listener_ = std::make_unique<BackgroundListener>(address, l, eventsPath);
}

}  // namespace standin
