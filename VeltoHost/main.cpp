#include "VeltoHost/App/HostApplication.h"

int main(int argc, char** argv) {
    using namespace velto::host;
    if (isRunningUnderTests()) return runTestHostApplication(argc, argv);
    return runHostApplication(argc, argv);
}
