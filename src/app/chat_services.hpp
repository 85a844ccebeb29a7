// The chat runtime's services filled from the application object.
#pragma once

#include <memory>

#include "chat/model_chain.hpp"

namespace corvane::org {
class OrgServices;
}

namespace corvane::app {

class CorvaneApp;

// Every lookup reads the application's current components when it runs, so a
// restart that replaces them is seen by the next request. The main agent is
// the one the application holds now. `org`: the organisation services the
// agents' chat contexts are built over (their knowledge index cache); null:
// services of their own.
chat::ChatServices make_chat_services(CorvaneApp& app, std::shared_ptr<org::OrgServices> org = nullptr);

}  // namespace corvane::app
