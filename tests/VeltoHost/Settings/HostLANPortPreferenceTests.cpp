// The saved local-network port in the user's settings file: only a whole number counts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "VeltoCore/Support/UUID.h"
#include "VeltoHost/Settings/HostLANPortPreference.h"

namespace velto::host {
namespace {

// The folder name holds a random UUID so that runs at the same time do not share a settings file.
TEST(HostLANPortPreferenceTest, ReadsOnlyWholeNumbersAndWritesTheBoundPort) {
    auto folder = std::filesystem::temp_directory_path() / ("velto-port-" + UUID::random().uuidString());
    std::filesystem::create_directories(folder);
    auto file = folder / "settings.ini";
    struct Case {
        const char* stored;  // the line's value; null for no line
        std::optional<std::int64_t> port;
    };
    // Reading does not check the port range: 70000 comes back as it stands although it is above
    // 65535, so a caller has to deal with such a value.
    const Case cases[] = {
        {nullptr, std::nullopt}, {"8080", 8080}, {"80", 80},     {"70000", 70000},
        {"80.5", std::nullopt},  {"abc", std::nullopt}, {"", std::nullopt}, {"\"1 2\"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(none)");
        {
            // Truncating removes the previous case's line, and the inner block closes the file so
            // that the text is written out before the preference reads it.
            std::ofstream out(file, std::ios::trunc);
            out << "[General]\n";
            if (c.stored) out << "preferredLANListeningPort=" << c.stored << "\n";
        }
        HostLANPortPreference preference(QString::fromStdString(file.string()));
        EXPECT_EQ(preference.preferredPort(), c.port);
    }
    HostLANPortPreference preference(QString::fromStdString(file.string()));
    preference.setPreferredPort(51234);
    // A second object on the same path does the reading, so a number kept only inside the first
    // one would fail here.
    EXPECT_EQ(HostLANPortPreference(QString::fromStdString(file.string())).preferredPort(), 51234);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace velto::host
