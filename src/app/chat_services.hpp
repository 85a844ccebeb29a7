// The chat runtime's services filled from the application object.
#pragma once

#include "chat/model_chain.hpp"

namespace corvane::app {

class CorvaneApp;

// Every lookup reads the application's current components when it runs, so a
// restart that replaces them is seen by the next request. The main agent is
// the one the application holds now.
chat::ChatServices make_chat_services(CorvaneApp& app);

}  // namespace corvane::app
