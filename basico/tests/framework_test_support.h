// Shared pieces of the framework tests: the framework's process-wide state put back between tests
// (every test executable also runs whole in one process), an installation tree in a fresh
// temporary directory that is made current for the test, a settable real-time clock, a capture of a file descriptor's
// output, and the reverse of the audit scramble (the audit's readers live outside the module).
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audit.h"
#include "audit_records.h"
#include "base_directory.h"
#include "brand_table.h"
#include "console_status.h"
#include "intercom.h"
#include "interpdv.h"
#include "ipc_cipher.h"
#include "libcomdrivers.h"
#include "mirror_log.h"
#include "module_identity.h"
#include "nbibllog.h"
#include "nv_crypto.h"
#include "nv_inifile.h"
#include "nv_syscall.h"
#include "prodtarvo.h"
#include "record_cipher.h"
#include "reimpr_cupom_tarvo.h"
#include "scramblers.h"
#include "server_core.h"
#include "trace_routing.h"

namespace fwtest {

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The texts of the operator messages left in the current tree (tmp/arq_*.msg), oldest name first.
inline std::vector<std::string> OperatorMessageTexts()
{
    std::vector<std::string> out;
    for (int i = 0; i < kOperatorMessageSlots; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, kOperatorMessagePathFormat, i);
        const std::string record = ReadFile(name);
        if (record.size() != kOperatorMessageRecordSize) continue;
        const std::string text = record.substr(kOperatorMessageTextOffset, kOperatorMessageTextSize);
        out.push_back(text.substr(0, text.find('\0')));
    }
    return out;
}

inline std::vector<std::string> ListDir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The real-time clock as the audit writer reads it (nv_sys.clock_gettime); other clocks pass.
inline int64_t g_fakeNow = 0;
inline int FakeClock(clockid_t clock, struct timespec* ts)
{
    if (clock != CLOCK_REALTIME) return clock_gettime(clock, ts);
    ts->tv_sec = time_t(g_fakeNow);
    ts->tv_nsec = 0;
    return 0;
}

// A local time as seconds (mktime), for putting the fake clock on a given day and hour.
inline int64_t LocalSeconds(int year, int month, int day, int hour, int minute, int second)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return int64_t(mktime(&tm));
}

using audittest::AuditRecord;
using audittest::TestConstants;
using audittest::UndoAuditScramble;

// Parses and deciphers every record of an audit file; a malformed tail fails the test.
inline std::vector<AuditRecord> ReadAuditFile(const std::string& path, const ScramblerConstants& k)
{
    std::vector<AuditRecord> out;
    const std::string fault = audittest::ParseAuditRecords(ReadFile(path), k, &out);
    EXPECT_EQ(fault, "") << path;
    return out;
}

// Everything written to a descriptor (1 or 2) while the object lives.
class FdCapture {
public:
    explicit FdCapture(int fd) : fd_(fd)
    {
        std::fflush(nullptr);
        char name[] = "/tmp/fwcapXXXXXX";
        tmp_ = mkstemp(name);
        unlink(name);
        saved_ = dup(fd_);
        dup2(tmp_, fd_);
    }
    std::string Finish()
    {
        if (saved_ >= 0) {
            std::fflush(nullptr);
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
            lseek(tmp_, 0, SEEK_SET);
            char buf[4096];
            ssize_t n;
            while ((n = read(tmp_, buf, sizeof buf)) > 0) text_.append(buf, size_t(n));
            close(tmp_);
        }
        return text_;
    }
    ~FdCapture() { Finish(); }

private:
    int fd_;
    int tmp_ = -1;
    int saved_ = -1;
    std::string text_;
};

// Puts the framework's process-wide state back as a module process starts with it: the
// system-call table, the trace routing (the module's handler registered), the audit writer, the
// module identity, the base directory, the ini cache and the state of every unit that keeps some
// (queues, keys, open files and databases, settings, the stop flag). A unit with state of its own
// adds its test reset here.
inline void ResetFrameworkState()
{
    NV_SyscallReset();
    ResetCommDriversForTest();  // stops the channels' threads first
    ResetHostLinkForTest();
    ResetPosEndpointForTest();
    ResetReimprCupomTarvoForTest();
    SetReprintBusyTimeoutForTest(-1);
    ResetProdutoTarvoForTest();
    ResetBrandTableForTest();
    SetBrandTableFile(nullptr);
    ResetTransactionLogForTest();
    ResetMirrorLogForTest();
    ForgetRecordKeyForTest();
    CemResetForTest();
    ClearStopRequestForTest();
    ResetAuditForTest();
    ResetTraceRoutingForTest();
    SetModuleIdentity(0, nullptr);
    ResetBaseDirectoryForTest();
    NV_InifileCacheClear();
}

// A test that changes the framework's process-wide state without an installation tree: the
// state is reset before and after it.
class FrameworkState : public ::testing::Test {
protected:
    void SetUp() override { ResetFrameworkState(); }
    void TearDown() override { ResetFrameworkState(); }
};

// A fresh installation tree made current for the test; the framework's process-wide state is
// reset around it.
class InstallTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetFrameworkState();
        ASSERT_NE(getcwd(savedCwd_, sizeof savedCwd_), nullptr);
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/fwtestXXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
        ASSERT_EQ(SetBaseDirectory(dir_.c_str()), NV_SUCCESS);
        SetModuleIdentity(5, "Corvanet");
        constants_ = TestConstants(true);
        SetAuditScramblers(constants_);
    }
    void TearDown() override
    {
        ResetFrameworkState();  // closes what the units hold open in the tree
        EXPECT_EQ(chdir(savedCwd_), 0);
        nftw(dir_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    void UseFakeClock(int64_t now)
    {
        g_fakeNow = now;
        nv_sys.clock_gettime = FakeClock;
    }
    void WriteConfig(const std::string& relPath, const std::string& text)
    {
        for (size_t p = relPath.find('/'); p != std::string::npos; p = relPath.find('/', p + 1))
            mkdir(relPath.substr(0, p).c_str(), 0700);
        WriteFile(relPath, text);
    }

    char savedCwd_[4096];
    std::string dir_;
    ScramblerConstants constants_;
};

}  // namespace fwtest
