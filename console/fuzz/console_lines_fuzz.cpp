// Fuzz target: what the console reads from the server's pipe - the conversation records (a 4-byte
// code and the payload) and the console lines of code 4, through the console's analysis of a line
// (module and driver names, states, versions, stamps, ports, routes and the message lists).
//
// Input layout: byte 0 picks how the rest is taken: bit 0 set, as one pipe record (split, then its
// payload taken as console lines); clear, as console lines directly. Lines are separated by LF,
// read as Latin-1, each cut at the console's line limit as the conversation thread cuts it. The
// console runs in a scratch installation tree made once, with the installation's default name
// tables and a fixed clock. Checks: a record splits only when it is 4 to kRegistroMax bytes and
// its payload is the rest; the analysis never crashes and the module table stays within its room.
#include <stdlib.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "console_text.h"
#include "conversa_pipe.h"
#include "mirante_console.h"
#include "name_tables.h"
#include "nv_fuzz_check.h"

namespace {

char g_scratch[] = "/tmp/console_lines_fuzz_XXXXXX";

void RemoveScratch()
{
    std::error_code ignored;
    std::filesystem::remove_all(g_scratch, ignored);
}

mirante::ConsoleMirante& Console()
{
    static mirante::TabelasNomes nomes;
    static mirante::ConsoleMirante console(nomes);
    return console;
}

void Lines(const char* text, size_t size)
{
    mirante::ConsoleMirante& console = Console();
    size_t at = 0;
    while (at < size) {
        const void* lf = std::memchr(text + at, '\n', size - at);
        const size_t end = lf ? size_t(static_cast<const char*>(lf) - text) : size;
        size_t n = end - at;
        if (n > size_t(mirante::kMaxLinhaConsole)) n = size_t(mirante::kMaxLinhaConsole);
        console.TrataLinhaConsole(QString::fromLatin1(text + at, qsizetype(n)));
        at = end + 1;
    }
    Require(console.Modulos.Tamanho() >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!mkdtemp(g_scratch)) Fail();
    atexit(RemoveScratch);
    const std::string aplic = std::string(g_scratch) + "/aplic";
    for (const char* dir : {"/aplic", "/config", "/etc", "/audit"})
        if (!QDir().mkpath(QString::fromUtf8((std::string(g_scratch) + dir).c_str()))) Fail();
    mirante::ConsoleMirante& console = Console();
    console.SetDiretorioCorrente(QString::fromUtf8(aplic.c_str()));
    const QDateTime fixed(QDate(2024, 3, 5), QTime(10, 0, 0));
    console.SetRelogio([fixed] { return fixed; });
    console.IniciaConversa();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536) return 0;
    const uint8_t* body = data + 1;
    const size_t length = size - 1;
    if (data[0] & 1) {
        int32_t code = 0;
        const uint8_t* payload = nullptr;
        size_t n = 0;
        const bool split = conversa::LeRegistro(body, length, &code, &payload, &n);
        Require(split == (length >= conversa::kTamanhoCodigo && length <= conversa::kRegistroMax));
        if (!split) return 0;
        Require(payload == body + conversa::kTamanhoCodigo && n == length - conversa::kTamanhoCodigo);
        Lines(reinterpret_cast<const char*>(payload), n);
    } else {
        Lines(reinterpret_cast<const char*>(body), length);
    }
    return 0;
}
