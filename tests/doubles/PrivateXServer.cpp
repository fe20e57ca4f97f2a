/*
 * Starts an Xvfb that picks a free display number itself and reports it on descriptor 3, so a
 * report of "99" becomes ":99".
 */
#include "doubles/PrivateXServer.h"

#include "doubles/ReportingChild.h"

namespace velto::testing {

std::unique_ptr<PrivateXServer> PrivateXServer::start(std::string* whyNot, const std::string& screen) {
    // -noreset keeps the server's state when its last client disconnects.
    auto child = ReportingChild::start(
        {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, whyNot);
    if (!child) return nullptr;
    return std::unique_ptr<PrivateXServer>(new PrivateXServer(child->pid, ":" + child->report));
}

PrivateXServer::~PrivateXServer() { ReportingChild::stop(pid_); }

}  // namespace velto::testing
