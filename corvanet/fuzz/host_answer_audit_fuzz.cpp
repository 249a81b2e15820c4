// Fuzz target: the host-answer road (HandleHostMessage) into a scratch installation tree, and the
// audit records it writes.
//
// Input: the bytes of one answer as the driver hands it over (at most kHostMessageMax). The tree
// has the module's tables but no exchange waiting, so every answer ends in its audit copy and the
// audit texts of the drop. After each answer the audit file is closed, read back and deciphered
// with the installation's scrambler constants, and removed. Checks:
//   - every answer leaves its audit copy (kind '4'), as long as the answer and with its MTI as sent;
//   - no record holds a stretch of 13 to 19 digits passing the Luhn check, nor a track 2 (digits,
//     '=', digits). In the copy of an answer that the parser splits cleanly, the head and the
//     fields other than bits 2, 35, 45 and 52 are what the host sent in clear and are not
//     scanned; everything else (the card fields, an answer that does not split, bytes past the
//     last field) must have been masked.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audit.h"
#include "audit_records.h"
#include "base_directory.h"
#include "card_data_scan.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "host_answer.h"
#include "module_identity.h"
#include "module_traits.h"
#include "nv_memory.h"
#include "trace_routing.h"

namespace {

ScramblerConstants g_constants;
// The scratch tree is current only while an answer is handled: libFuzzer's corpus and artifact
// paths are relative to the directory it was started in.
int g_treeDir = -1;
int g_startDir = -1;

[[noreturn]] void Fail(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "host_answer_audit_fuzz: %s: %s\n", what, detail.c_str());
    // Back where libFuzzer started, so that the crash input lands at its artifact path. An abort,
    // not a trap: the module's crash-report handler owns SIGILL and SIGTRAP, libFuzzer SIGABRT.
    if (g_startDir >= 0 && fchdir(g_startDir) != 0) std::fprintf(stderr, "host_answer_audit_fuzz: no start directory\n");
    std::abort();
}

void Require(bool condition, const char* what, const std::string& detail = "")
{
    if (!condition) Fail(what, detail);
}

// A record for the failure message: bytes outside 0x20-0x7E as \xNN.
std::string Printable(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += char(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// Operator messages of unknown MTIs pile up in tmp/: removed so that every answer finds room.
void RemoveOperatorMessages()
{
    DIR* d = opendir("tmp");
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (std::strncmp(e->d_name, "arq_", 4) == 0) names.push_back(std::string("tmp/") + e->d_name);
    closedir(d);
    for (const std::string& n : names) unlink(n.c_str());
}

// Which bytes of the answer the parser shows in clear: the header and MTI always; for an answer
// that splits, the bitmap and every field other than the card fields (their length prefixes
// included). The work area then holds the answer as the audit copy was taken (EBCDIC digits of a
// header turned into ASCII).
std::vector<bool> ClearBytes(const uint8_t* data, size_t size)
{
    std::vector<bool> shown(size, false);
    HostAnswerWork& w = HostAnswer();
    std::memset(w.received, 0, sizeof w.received);
    if (size) std::memcpy(w.received, data, size);
    w.receivedLength = uint16_t(size);
    const int split = SplitReceivedAnswer();
    const size_t head = size_t(w.headerLength) + 4 < size ? size_t(w.headerLength) + 4 : size;
    for (size_t i = 0; i < head; ++i) shown[i] = true;
    if (split != 1) return shown;
    size_t at = size_t(w.headerLength) + 4 + 2 * size_t(w.bitmapLength);
    for (size_t i = head; i < at && i < size; ++i) shown[i] = true;
    for (int bit = 2; bit < kHostAnswerFieldSlots; ++bit) {
        const HostFieldSlot& f = w.fields[bit];
        if (!f.data) continue;
        const size_t from = size_t(reinterpret_cast<const uint8_t*>(f.data) - w.received);
        const bool card = bit == 2 || bit == 35 || bit == 45 || bit == 52;
        const size_t end = card ? from : from + f.length;
        for (size_t i = at; i < end && i < size; ++i) shown[i] = true;
        at = from + f.length;
    }
    return shown;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The consistency errors of the split go to standard output; libFuzzer reports on standard error.
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    g_startDir = open(".", O_RDONLY | O_DIRECTORY);
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/hostansfuzzXXXXXX";
    std::vector<char> dir(templ.begin(), templ.end());
    dir.push_back('\0');
    if (!mkdtemp(dir.data())) Fail("scratch tree", templ);
    if (SetBaseDirectory(dir.data()) != NV_SUCCESS) Fail("base directory", dir.data());
    // The module's trace handler carries the audit records to the audit writer.
    ResetTraceRoutingForTest();
    SetModuleIdentity(5, "Corvanet");
    g_constants = audittest::TestConstants(true);
    SetAuditScramblers(g_constants);
    ResetModuleForTest(CorvanetL0503Traits());
    InitEstablishmentTable();
    g_treeDir = open(".", O_RDONLY | O_DIRECTORY);
    if (g_startDir < 0 || g_treeDir < 0 || fchdir(g_startDir) != 0) Fail("directories", dir.data());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > kHostMessageMax) return 0;
    Require(fchdir(g_treeDir) == 0, "scratch tree");
    {
        ModuleMutexHold hold;
        HandleHostMessage(data, size);
    }
    const std::string file = AuditCurrentFile();
    // Closed and forgotten, so that the next answer opens a file again at once.
    ResetAuditForTest();
    SetAuditScramblers(g_constants);
    Require(!file.empty(), "no audit file");
    std::FILE* f = std::fopen(file.c_str(), "rb");
    Require(f != nullptr, "audit file unreadable", file);
    std::string raw;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) raw.append(chunk, n);
    std::fclose(f);
    unlink(file.c_str());
    RemoveOperatorMessages();
    Require(fchdir(g_startDir) == 0, "start directory");

    std::vector<audittest::AuditRecord> records;
    const std::string fault = audittest::ParseAuditRecords(raw, g_constants, &records);
    Require(fault.empty(), "audit file", fault);

    const std::vector<bool> shown = ClearBytes(data, size);
    int copies = 0;
    for (const audittest::AuditRecord& r : records) {
        std::string text = r.data;
        if (r.kind == '4') {
            ++copies;
            Require(text.size() == size, "audit copy of another length");
            const size_t head = size_t(HostAnswer().headerLength) + 4;
            for (size_t i = 0; i < size; ++i) {
                if (i < head) Require(uint8_t(text[i]) == HostAnswer().received[i], "audit copy changed the MTI");
                if (shown[i]) text[i] = ' ';
            }
        }
        const std::string found = cardscan::FindClearCardData(text);
        Require(found.empty(), "card data in clear in the audit",
                found + " in a record of kind " + std::to_string(int(uint8_t(r.kind))) + ": " + Printable(r.data));
    }
    Require(copies == 1, "answer audited other than once");
    NV_MemWipe(HostAnswer().received, sizeof HostAnswer().received);
    return 0;
}
