// The curtain's guardian: puts the saved gamma ramps back when the host dies with the curtain up.
#include "VeltoHost/Platform/X11/X11CurtainGuardian.h"

int main(int argc, char** argv) { return velto::host::X11CurtainGuardian::run(argc, argv); }
