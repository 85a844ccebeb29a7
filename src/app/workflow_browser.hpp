#pragma once
// Workflow browser steps over the controlled browser's pool: browser-open
// takes the profile's pooled browser for the run's agent, navigates, and the
// run's page reads, captures and scripts that browser's tab. Closing the page
// releases the browser to the pool (it is never quit by a run).

namespace corvane::app {

void install_workflow_browser();

}  // namespace corvane::app
