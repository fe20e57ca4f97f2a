// The settings file edited while the host runs: each write the host user makes is told once,
// also when the file is replaced as QSettings does, or first made after the host started.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <QCoreApplication>
#include <QSettings>

#include "support/QtTestApplication.h"
#include "VeltoCore/Files/FileTestSupport.h"
#include "VeltoHost/App/HostSettingsWatcher.h"

namespace velto::host {
namespace {

using namespace std::chrono_literals;

template <class Done>
bool runUntil(Done done, std::chrono::nanoseconds within = 20s) {
    auto end = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

void write(const QString& file, bool curtain) {
    QSettings settings(file, QSettings::IniFormat);
    settings.setValue("hostPrivacyCurtainEnabled", curtain);
    settings.sync();
}

TEST(HostSettingsWatcherTest, EveryWriteIsToldOnceFromTheFirstOn) {
    if (!velto::testing::offscreenApplication()) GTEST_SKIP() << "another Qt application runs in this process";
    velto::testing::TemporaryFolder folder;
    // The folder does not exist yet: the host has never saved a setting.
    auto file = QString::fromStdString((folder.path() / "Morrowglint" / "Morrowglint.ini").string());
    int told = 0;
    HostSettingsWatcher watcher(file, [&] { ++told; });

    for (int write = 1; write <= 3; ++write) {
        velto::host::write(file, write % 2 == 0);
        ASSERT_TRUE(runUntil([&] { return told >= write; })) << "write " << write;
    }
    // Nothing more comes without a write.
    runUntil([] { return false; }, 300ms);
    EXPECT_EQ(told, 3);
}

}  // namespace
}  // namespace velto::host
