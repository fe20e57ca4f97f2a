/*
 * Runs a dbus-daemon on a socket in a fresh temporary folder, taking the address the daemon
 * reports, and on destruction stops it before deleting that folder.
 */
#include "doubles/PrivateDBus.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "doubles/ReportingChild.h"

namespace velto::testing {

std::unique_ptr<PrivateDBus> PrivateDBus::start(std::string* whyNot) {
    char pattern[] = "/tmp/velto-bus.XXXXXX";
    if (!mkdtemp(pattern)) {
        *whyNot = "no temporary folder for a private bus";
        return nullptr;
    }
    std::string folder = pattern;
    std::string config = folder + "/bus.conf";
    {
        // The block closes the file, which flushes it before the daemon reads it.
        std::ofstream out(config);
        out << "<busconfig><type>session</type><listen>unix:path=" << folder << "/socket</listen>"
            << "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
            << "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow receive_sender=\"*\"/></policy></busconfig>";
    }
    // --nofork keeps the daemon in the spawned process, so the id kept here is the one to stop; 3
    // is the descriptor ReportingChild listens on.
    auto child = ReportingChild::start({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=3"}, whyNot);
    if (!child) {
        std::filesystem::remove_all(folder);
        return nullptr;
    }
    return std::unique_ptr<PrivateDBus>(new PrivateDBus(child->pid, folder, child->report));
}

PrivateDBus::~PrivateDBus() {
    ReportingChild::stop(pid_);
    std::error_code ignored;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(folder_, ignored);
}

}  // namespace velto::testing
