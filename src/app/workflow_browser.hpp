#pragma once
// Workflow browser steps over the controlled browser's pool: browser-open
// takes the profile's pooled browser for the run's agent, starts it for the
// steps when needed (headless Chromium on a host without a display; never the
// remote desktop's Firefox, which the steps cannot work with), navigates, and
// the run's page reads, captures and scripts that browser's tab. Closing the
// page releases the browser to the pool (it is never quit by a run).

#include "workflow/workflow_engine.hpp"

namespace corvane::browser {
class BrowserPool;
}

namespace corvane::app {

// The opener over one pool; the pool must outlive it. The service installs
// the one over its own pool (platform::ProcessView<workflow::BrowserOpener>).
workflow::BrowserOpener workflow_browser_opener(browser::BrowserPool& pool);

}  // namespace corvane::app
