// The chat runtime's services filled from the application object.
#pragma once

#include "chat/model_chain.hpp"

namespace corvane::app {

class CorvaneApp;

// Every lookup reads the application's current components when it runs, so a
// restart that replaces them is seen by the next request. The main agent is
// the one the application holds now.
chat::ChatServices make_chat_services(CorvaneApp& app);

// The main agent's execution events of a session as a JSON list (empty
// without a main agent).
Json session_execution_events(CorvaneApp& app, const std::string& session_id);

}  // namespace corvane::app
