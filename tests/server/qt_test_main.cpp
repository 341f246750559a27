// Runs the tests inside a Qt application, so they can spin the event loop. The window's tests
// need a widget application (FRAMECHAT_TEST_WIDGETS); everything else runs without Qt Widgets,
// as the server does. A wait (Eventually) runs the event loop, so the server works while a test
// waits for it.
#ifdef FRAMECHAT_TEST_WIDGETS
#include <QApplication>
#else
#include <QCoreApplication>
#endif

#include "eventually.h"

#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
#ifdef FRAMECHAT_TEST_WIDGETS
    // The window tests draw offscreen; no display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    SetEventuallyPass([] {
        QEventLoop pass;
        QTimer::singleShot(kPass, &pass, &QEventLoop::quit);
        pass.exec();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    });
    return RUN_ALL_TESTS();
}
