// The test services script on machines that lack a part: a root whose network namespaces
// cannot be entered, and a WirePlumber that exits at start. Each start gives up with its reason
// and quickly, never ending the whole run. Commands are replaced by small scripts on PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace velto {
namespace {

namespace fs = std::filesystem;

class TestServicesScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/velto-services-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        work = pattern;
        fs::create_directories(work / "bin");
        fs::create_directories(work / "run");
        fs::permissions(work / "run", fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(work); }

    // A stand-in for `name` on PATH, with this body.
    void stub(const std::string& name, const std::string& body) {
        auto path = work / "bin" / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }

    struct Outcome {
        int status;
        std::string output;
        double seconds;
    };
    // Sources the services script in bash and runs `steps`; stderr is folded into the output.
    Outcome run(const std::string& steps) {
        std::string script = std::string(VELTO_TEST_DATA_DIR) + "/../scripts/lib/services.sh";
        // A clean environment: the services this test run itself uses must not be seen as started.
        std::string command = "cd '" + work.string() + "' && env -i HOME='" + work.string() + "' PATH='" +
                              (work / "bin").string() + ":" + std::getenv("PATH") + "' W='" + work.string() +
                              "' XDG_RUNTIME_DIR='" +
                              (work / "run").string() + "' bash -c 'set -euo pipefail; source \"" + script +
                              "\"; " + steps + "' 2>&1";
        auto start = std::chrono::steady_clock::now();
        FILE* pipe = popen(command.c_str(), "r");
        std::string output;
        std::array<char, 512> buffer{};
        while (pipe && std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
        int status = pipe ? pclose(pipe) : -1;
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output, seconds};
    }

    fs::path work;
};

TEST_F(TestServicesScriptTest, ANamespaceThatCannotBeEnteredSkipsDNSSDAndTheRunGoesOn) {
    // A system bus that is already there; `ip netns add` works, entering it does not.
    stub("ip", "case \"$1 $2\" in\n"
               "  'netns add') exit 0 ;;\n"
               "  'netns del') touch \"$W/deleted\"; exit 0 ;;\n"
               "  'netns exec') echo 'mount --make-rslave / failed: Permission denied' >&2; exit 255 ;;\n"
               "esac\nexit 1");
    auto outcome = run("VELTO_SYSTEM_BUS=1; start_avahi; echo \"went on: ${VELTO_AVAHI_START:-unset} [$VELTO_NETNS]\"");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("cannot enter a network namespace (mount --make-rslave / failed: Permission denied)"),
              std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.output.find("went on: unset []"), std::string::npos) << outcome.output;
    EXPECT_TRUE(fs::exists(work / "deleted"));
}

TEST_F(TestServicesScriptTest, AWirePlumberThatExitsAtStartStopsTheGNOMEDesktopAtOnceWithItsReason) {
    // Each serves a socket that stays until it is stopped.
    const std::string serve = "exec python3 -c 'import socket, sys, time; s = socket.socket(socket.AF_UNIX); "
                              "s.bind(sys.argv[1]); time.sleep(60)' ";
    stub("dbus-daemon", serve + "\"$W/gnome/bus\"");
    stub("pipewire", serve + "\"$XDG_RUNTIME_DIR/pipewire-0\"");
    stub("wireplumber", "echo 'wireplumber: failed to create the state folder' >&2; exit 1");
    stub("pw-cli", "exit 0");
    stub("mutter", "touch \"$W/mutter-started\"; exec sleep 30");
    auto outcome = run("trap stop_services EXIT; if start_gnome_wayland; then echo started; else echo skipped; fi");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("WirePlumber did not stay up (wireplumber: failed to create the state folder)"),
              std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.output.find("skipped"), std::string::npos) << outcome.output;
    EXPECT_FALSE(fs::exists(work / "mutter-started"));
    EXPECT_LT(outcome.seconds, 20.0);
}

}  // namespace
}  // namespace velto
