// The host's own X connections in a process that also runs Qt's xcb plugin, as the host does:
// the plugin puts process-wide X error handlers of its own in place when the Qt application
// connects. The host's requests must still report their errors to the host (a refused key
// grab, a refused gamma write), the loss of a host's connection must not end the process, and
// Qt's handler stays Qt's.
#include "VeltoHost/Platform/X11/X11Connection.h"
#include "VeltoHost/Platform/X11/X11GammaRamps.h"
#include "VeltoHost/Platform/X11/X11KeyGrab.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include <QGuiApplication>

#include "doubles/PrivateXServer.h"

// Last: Xlib's macros break the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

using namespace velto::host;

namespace {

// The file of the shared object a function lives in.
std::string objectOf(void* function) {
    Dl_info info{};
    return dladdr(function, &info) && info.dli_fname ? info.dli_fname : "";
}

// The process-wide protocol-error handler now in place, left in place.
XErrorHandler currentErrorHandler() {
    auto handler = XSetErrorHandler(nullptr);
    XSetErrorHandler(handler);
    return handler;
}

TEST(X11ErrorsBesideQt, TheHostSeesItsOwnErrorsWhateverQtInstalls) {
    if (QCoreApplication::instance()) GTEST_SKIP() << "another Qt application runs in this process";
    std::string whyNot;
    auto server = velto::testing::PrivateXServer::start(&whyNot);
    if (!server) GTEST_SKIP() << whyNot;
    const auto name = server->display();

    // Another program holds Control+Alt+Period before the host starts.
    Display* other = XOpenDisplay(name.c_str());
    ASSERT_NE(other, nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_period), ControlMask | Mod1Mask, DefaultRootWindow(other), False,
             GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    // As in the host: a connection made before the Qt application (the start's gamma restore),
    // and one after.
    auto early = X11Connection::open(name);
    ASSERT_TRUE(early);
    int argc = 5;
    char arg0[] = "velto_integration_tests", arg1[] = "-platform", arg2[] = "xcb", arg3[] = "-display";
    std::string displayArgument = name;
    char* argv[] = {arg0, arg1, arg2, arg3, displayArgument.data(), nullptr};
    {
        QGuiApplication application(argc, argv);
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        auto qtsHandler = currentErrorHandler();
        ASSERT_NE(objectOf(reinterpret_cast<void*>(qtsHandler)).find("XcbQpa"), std::string::npos)
            << "Qt's plugin put its own handler in place: " << objectOf(reinterpret_cast<void*>(qtsHandler));
        // What the host does once its Qt application exists.
        X11Connection::installErrorHandlers();
        auto late = X11Connection::open(name);
        ASSERT_TRUE(late);

        for (auto* connection : {early.get(), late.get()}) {
            SCOPED_TRACE(connection == early.get() ? "opened before Qt" : "opened after Qt");
            auto grab = X11KeyGrab::of(connection->display(), XK_period, ControlMask | Mod1Mask);
            ASSERT_NE(grab.keycode, 0u);
            EXPECT_FALSE(grab.grab(*connection)) << "another program holds the key";
            // A gamma write to a CRTC that does not exist.
            GammaRamp ramp{0x7fff, std::vector<std::uint16_t>(256), std::vector<std::uint16_t>(256),
                           std::vector<std::uint16_t>(256)};
            EXPECT_NE(connection->trapErrors([&] { X11GammaRamps::write(connection->display(), {ramp}); }), 0);
            // And an error outside a trap is only logged.
            XUnmapWindow(connection->display(), 0x7ffffff);
            XSync(connection->display(), False);
            EXPECT_FALSE(connection->isLost());
        }
        EXPECT_EQ(currentErrorHandler(), qtsHandler) << "errors of Qt's own requests still go to Qt";

        // Another program ends the late connection: the host hears it as lost, and lives on
        // (Qt's handler would end the process).
        Window window = XCreateSimpleWindow(late->display(), DefaultRootWindow(late->display()), 0, 0, 1, 1, 0, 0, 0);
        XSync(late->display(), False);
        XKillClient(other, window);
        XSync(other, False);
        XSync(late->display(), False);
        EXPECT_TRUE(late->isLost());
        EXPECT_FALSE(early->isLost());

        // A connection the server drops just before the host closes it: the loss is met inside
        // the close, once the connection is no longer in the host's records, and still does not
        // end the process.
        auto closing = X11Connection::open(name);
        ASSERT_TRUE(closing);
        Window doomed = XCreateSimpleWindow(closing->display(), DefaultRootWindow(closing->display()), 0, 0, 1, 1, 0, 0, 0);
        XSync(closing->display(), False);
        XKillClient(other, doomed);
        XSync(other, False);
        closing.reset();
        EXPECT_FALSE(early->isLost());
    }
    XCloseDisplay(other);
}

}  // namespace
