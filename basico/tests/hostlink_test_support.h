// Pieces of the host-link tests: an installation tree with the payload-cipher key file, the key
// variable and the scrambler constants file, the channels and the host link reset around each
// test (their threads always stopped), and the driver's side in a forked peer process (the host
// simulator of tools/) that reports what it saw through a pipe.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "framework_test_support.h"
#include "host_sim.h"
#include "intercom.h"
#include "ipc_cipher.h"
#include "libcomdrivers.h"
#include "nv_fork_peer.h"
#include "nv_wait.h"

namespace hltest {

using Bytes = std::vector<uint8_t>;

inline const char kKeyVar[] = "TVHSTTSTKEY";  // 11 characters
inline const char kKeyValue[] = "valor-da-chave-do-enlace-host";
inline constexpr int kPeerWaitMs = 20000;  // generous: a peer step that takes this long has failed

inline std::string Text(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

// Polls the condition every 10 ms for up to kPeerWaitMs.
inline bool Eventually(const std::function<bool()>& condition)
{
    return nvtest::WaitUntil(condition, kPeerWaitMs);
}

class HostLinkTree : public fwtest::InstallTree {
protected:
    void SetUp() override
    {
        fwtest::InstallTree::SetUp();
        ResetCommDriversForTest();
        ResetHostLinkForTest();
        CemResetForTest();
        ASSERT_EQ(mkdir("etc", 0700), 0);
        ASSERT_EQ(mkdir("tmp", 0700), 0);
        IpcCipherKeys keys = {};
        std::snprintf(keys.keyEnvName, sizeof keys.keyEnvName, "%s", kKeyVar);
        for (size_t i = 0; i < sizeof keys.keyMaterial; ++i) keys.keyMaterial[i] = uint8_t(0x31 * i + 7);
        char text[512];
        ASSERT_EQ(FormatIpcCipherKeys(keys, text, sizeof text), 0);
        fwtest::WriteFile("etc/ipccipher.key", text);
        ASSERT_EQ(chmod("etc/ipccipher.key", 0600), 0);
        ASSERT_EQ(FormatScramblerConstants(constants_, text, sizeof text), 0);
        fwtest::WriteFile("etc/scramblers.key", text);
        ASSERT_EQ(chmod("etc/scramblers.key", 0600), 0);
        setenv(kKeyVar, kKeyValue, 1);
    }
    void TearDown() override
    {
        ResetCommDriversForTest();  // stops every channel's threads first
        ResetHostLinkForTest();
        CemResetForTest();
        unsetenv(kKeyVar);
        fwtest::InstallTree::TearDown();
    }

    // The texts of every operator-message file.
    std::vector<std::string> OperatorMessages()
    {
        std::vector<std::string> texts;
        for (const std::string& name : fwtest::ListDir("tmp")) {
            if (name.rfind("arq_", 0) != 0 || name.size() != 12) continue;
            std::string rec = fwtest::ReadFile("tmp/" + name);
            if (rec.size() != kOperatorMessageRecordSize) continue;
            std::string text = rec.substr(kOperatorMessageTextOffset, kOperatorMessageTextSize);
            texts.push_back(text.substr(0, text.find('\0')));
        }
        return texts;
    }
    bool HasMessage(const std::string& text)
    {
        for (const std::string& t : OperatorMessages())
            if (t == text) return true;
        return false;
    }

    // Records of the audit file written so far, of one kind.
    std::vector<std::string> AuditData(char kind)
    {
        std::vector<std::string> out;
        const std::string path = AuditCurrentFile();
        if (path.empty()) return out;
        for (const auto& r : fwtest::ReadAuditFile(path, constants_))
            if (r.kind == kind) out.push_back(r.data);
        return out;
    }
};

// The driver's side in a child process: a started host simulator (its receive queue created, the
// module's queue open) runs the script, which writes report lines; the script's result is the
// child's exit code. Start it before the channels are registered (a fork copies only the calling
// thread).
class DriverPeer {
public:
    using Script = std::function<int(hostsim::HostSim& sim, std::string& report)>;

    void Start(int network, Script script)
    {
        peer_.Start([network, script](std::string& report) {
            hostsim::HostSim sim;
            hostsim::Config config;
            config.network = network;
            std::string why;
            if (sim.Start(config, &why) != NV_OK) report = "start failed: " + why + "\n";
            else if (sim.OpenAnswerQueue(kPeerWaitMs) != NV_OK) report = "module queue not there\n";
            else return script(sim, report);
            return 10;
        });
    }

    // Waits for the child; returns its exit code (or -1) and its report.
    int Finish(std::string* report) { return peer_.Finish(report); }

private:
    ReportingPeer peer_;
};

// The next frame the peer receives (control messages skipped); false on a time-out or failure.
inline bool NextFrame(hostsim::HostSim& sim, Bytes* out)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerWaitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        hostsim::Event ev;
        if (sim.Receive(&ev, int(left.count())) != NV_OK) return false;
        if (ev.kind == hostsim::EventKind::Frame) {
            *out = ev.data;
            return true;
        }
    }
}

}  // namespace hltest
