#pragma once

namespace velto::host {

// True when the process runs as the host of an automated test run: the environment holds
// "XCTestConfigurationFilePath", whatever its value. Read once.
bool isRunningUnderTests();

// The empty test application: builds nothing and opens no socket; it stays idle until asked
// to end (SIGTERM, SIGINT or SIGHUP) and then ends at once with 0.
int runTestHostApplication(int argc, char** argv);

// The host application: chooses the desktop's backend, builds the app model, starts it and
// runs the event loop until the ordered shut-down has finished. SIGTERM, SIGINT, SIGHUP, the
// desktop session's logout and the tray's Quit all end it the same way.
int runHostApplication(int argc, char** argv);

}  // namespace velto::host
