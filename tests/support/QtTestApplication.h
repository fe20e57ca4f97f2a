#pragma once
// The one Qt application of a test process that needs widgets or the main-thread executor. It
// runs offscreen: windows made by tests never cover a display that other tests read.

#include <QApplication>

namespace velto::testing {

// None when another Qt application without widgets already runs in this process.
inline QApplication* offscreenApplication() {
    static QApplication* app = [] {
        if (QCoreApplication::instance()) return qobject_cast<QApplication*>(QCoreApplication::instance());
        static int argc = 3;
        static char arg0[] = "velto_tests", arg1[] = "-platform", arg2[] = "offscreen";
        static char* argv[] = {arg0, arg1, arg2, nullptr};
        return new QApplication(argc, argv);
    }();
    return app;
}

}  // namespace velto::testing
