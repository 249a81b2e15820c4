// advice_report.cpp - reports of chip-refused transactions (see advice_report.h).
#include "advice_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "aux_routines.h"
#include "context.h"
#include "cupom.h"
#include "base_directory.h"
#include "chip_records.h"
#include "nv_path.h"
#include "server_core.h"
#include "tlv_walker.h"
#include "utilities.h"

namespace {

// Both the report path and the directory creation put this through ResolveBasePath and append the
// company code; the two must keep agreeing or the open finds no directory.
const char kReportDirectory[] = "/tarvo/./config/dravonel";
const char kRule[] = "----------------------------------------------\n";

// Reaches DumpElement through WalkTlv's untyped context pointer; hex decides whether valueLength
// counts characters or bytes.
struct DumpState {
    FILE* out;
    bool hex;
};

bool DumpElement(const TlvMatch& element, uint32_t tag, bool descends, void* context)
{
    if (descends) return true;  // its objects come next
    const DumpState& s = *static_cast<const DumpState*>(context);
    // Hexadecimal text takes two characters per byte, so a valueLength of 12 prints as 06; an odd
    // last digit is dropped.
    const size_t bytes = s.hex ? element.valueLength / 2 : element.valueLength;
    // One-byte tags get two leading spaces, so 95 lines up under 9F0E.
    std::fprintf(s.out, "Tag %s%2.2X %2.2X:", tag > 0xFF ? "" : "  ", unsigned(tag), unsigned(bytes));
    if (IsCardDataTag(tag)) {
        std::fputs(" *", s.out);
    } else {
        for (size_t i = 0; i < bytes; ++i) {
            if (s.hex) std::fprintf(s.out, " %2.2s", reinterpret_cast<const char*>(element.value) + 2 * i);
            else std::fprintf(s.out, " %2.2X", unsigned(element.value[i]));
        }
    }
    std::fputc('\n', s.out);
    return true;
}

// A character that is no hexadecimal digit counts as 0 instead of failing, so "4G" reads as 0x40.
unsigned Nibble(char c)
{
    if (c >= '0' && c <= '9') return unsigned(c - '0');
    if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
    return 0;
}

// The characters of a hexadecimal value (at most size - 1); control characters show as '.'
// so that the label stays on its line.
void HexToText(const char* hex, size_t length, char* out, size_t size)
{
    size_t n = 0;
    // Stops before an unpaired last digit and keeps one place for the terminator, so size must be
    // at least 1. "4142" gives "AB".
    for (size_t i = 0; i + 2 <= length && n + 1 < size; i += 2) {
        const char c = char(Nibble(hex[i]) << 4 | Nibble(hex[i + 1]));
        // The cast matters where char is signed: bytes from 0x80 up would compare as negative and
        // turn into '.'.
        out[n++] = (unsigned char)c < 0x20 || c == 0x7F ? '.' : c;
    }
    out[n] = '\0';
}

// The format must hold one "%.*s", since the value is bounded by its length and not by a
// terminator. A tag that is absent leaves no line at all.
void TagLine(FILE* f, const char* chip, uint32_t tag, const char* format)
{
    size_t length = 0;
    const char* value = FindTlvTagHex(chip, tag, &length);
    if (!value) return;
    std::fprintf(f, format, int(length), value);
}

// The record is read at fixed offsets and each precision bounds its read; the last field ends at
// 284, so a shorter record would be read past its end.
void AidRecordLines(FILE* f, const char* r)
{
    struct Field {
        const char* format;
        size_t offset;
    };
    // The entry with a null format holds the place of the Aid line, which prints two pieces: 2
    // characters at 8 and 32 at 10, ending where offset 42 begins.
    static const Field kFields[] = {
        {"TamTabela.: %.3s\n", 0},   {"Id........: %.1s\n", 3},    {"Vevo......: %.2s\n", 4},
        {"nSeq......: %.2s\n", 6},   {nullptr, 8},                  {"TipoAplic.: %.2s\n", 42},
        {"Etiqueta..: %.16s\n", 44}, {"Padrao....: %.2s\n", 60},   {"Versaol...: %.4s\n", 62},
        {"Versao2...: %.4s\n", 66},  {"Versao3...: %.4s\n", 70},   {"CCountry..: %.3s\n", 74},
        {"CCurrency.: %.3s\n", 77},  {"CCurrencyE: %.1s\n", 80},   {"CodEstab..: %.15s\n", 81},
        {"Mcc.......: %.4s\n", 96},  {"TerminalID: %.8s\n", 100},  {"TerminalCa: %.6s\n", 108},
        {"Atc.......: %.10s\n", 114}, {"TipoTerm..: %.2s (TerminalType)\n", 124},
        {"TacDefault: %.10s\n", 126}, {"TacDenial.: %.10s\n", 136}, {"TacOnLine.: %.10s\n", 146},
        {"FloorLimit: %.8s\n", 156}, {"Reservado.: %.32s\n", 164}, {"TDOL......: %.40s\n", 196},
        {"DDOL......: %.40s\n", 236}, {"OffAproved: %.2s\n", 276},  {"OffDecline: %.2s\n", 278},
        {"ToGoOnApro: %.2s\n", 280}, {"ToGoOnDecl: %.2s\n", 282},
    };
    for (const Field& field : kFields) {
        if (!field.format) {
            std::fprintf(f, "Aid.......: %.2s %.32s\n", r + 8, r + 10);
            continue;
        }
        std::fprintf(f, field.format, r + field.offset);
    }
}

// Advice-03 goes, 02 becomes 03 and 01 becomes 02; a missing file is skipped.
void Rotate(const char* company)
{
    char from[NV_FILE_PATH_MAX + 1], to[NV_FILE_PATH_MAX + 1];
    if (AdviceReportPath(company, kAdviceReportFiles, to, sizeof to)) NV_PathRemove(to);
    // Goes from the highest number down: 02 moves to 03 before 01 moves to 02. The other way
    // round, 01 would replace 02 before it had been kept.
    for (int number = kAdviceReportFiles - 1; number >= 1; --number) {
        if (!AdviceReportPath(company, number, from, sizeof from) ||
            !AdviceReportPath(company, number + 1, to, sizeof to) || !NV_PathExists(from))
            continue;
        NV_PathRenameReplace(from, to);
    }
}

// Report 01 created anew, owner-only; null when it cannot be created.
FILE* CreateReport(const char* path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    // The mode given to open applies only to a file it creates, so a file left at this path gets
    // its permissions set here.
    if (fchmod(fd, 0600) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "w");
    // Until fdopen succeeds the descriptor belongs to this function; afterwards the caller's
    // fclose closes it.
    if (!f) close(fd);
    return f;
}

}  // namespace

int AdviceReportPath(const char* companyCode, int number, char* out, size_t size)
{
    if (size) out[0] = '\0';
    char code[9] = {};
    if (!companyCode || number < 1 || number > kAdviceReportFiles) return 0;
    // Takes at most 8 characters, and the zeroed ninth terminates them. The code becomes a
    // directory name, hence the check before the path is built.
    std::memcpy(code, companyCode, strnlen(companyCode, 8));
    if (!IsValidCompanyCode(code)) return 0;
    const int n = std::snprintf(out, size, "%s/%s/Advice-%02d-Offline.log", ResolveBasePath(kReportDirectory), code,
                                number);
    // snprintf returns the length it needed, so n >= size means a cut path; it is emptied so that
    // no caller opens a wrong file.
    if (n < 0 || size_t(n) >= size) {
        if (size) out[0] = '\0';
        return 0;
    }
    return 1;
}

int DumpEmvTlv(FILE* out, const void* data, int length, int hex)
{
    if (!data || length <= 0) return -1;
    if (!out) return 0;
    DumpState state = {out, hex != 0};
    WalkTlv(data, size_t(length), hex, DumpElement, &state);
    return 0;
}

void WriteAdviceOfflineLog(const uint8_t* request, const char* aidRecord, RequestContext* parsed,
                           const uint8_t* mainRecord)
{
    if (!request || !aidRecord || !parsed || !mainRecord) return;
    char company[9] = {};
    std::memcpy(company, request + kReqCompany, 8);
    char path[NV_FILE_PATH_MAX + 1];
    // Comes before anything touches the disk: an invalid company code leaves the existing reports
    // unrotated.
    if (!AdviceReportPath(company, 1, path, sizeof path)) return;

    struct tm t;
    local_time_now(&t);
    char when[40];
    std::snprintf(when, sizeof when, "%02d/%02d/%04d %02d:%02d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_hour,
                  t.tm_min);

    char directory[NV_FILE_PATH_MAX + 1];
    std::snprintf(directory, sizeof directory, "%s/%s", ResolveBasePath(kReportDirectory), company);
    NV_PathMkdirEx(directory, 1, 0700);
    // Must precede CreateReport, whose O_TRUNC would otherwise erase the newest report. If the
    // creation then fails, the older reports have already moved.
    Rotate(company);
    FILE* f = CreateReport(path);
    if (!f) return;

    char* chip = parsed->chipData;
    // Written into the caller's buffer so that the strlen further down stops inside the field.
    chip[sizeof parsed->chipData - 1] = '\0';
    std::fputs(kRule, f);
    std::fputs("LOG Transacao Recusada Advice/Offline - INICIO\n\n", f);
    std::fprintf(f, "EMPRESA.....: %.8s\n", company);
    std::fprintf(f, "TERMINAL....: %.8s\n", reinterpret_cast<const char*>(request + kReqTerminalId));
    std::fprintf(f, "DATA/HORA...: %s\n", when);
    std::fputs("\n", f);
    char lastFour[5];
    CardLastFour(parsed->cardData, lastFour);
    std::fprintf(f, "PAN.........: %s", lastFour);
    size_t length = 0;
    // Tag 50 is the EMV application label, held here as hexadecimal text; without it the PAN line
    // ends after the digits.
    const char* label = FindTlvTagHex(chip, 0x50, &length);
    if (label) {
        char text[64];
        HexToText(label, length, text, sizeof text);
        std::fprintf(f, " (%s)\n", text);
    } else {
        std::fputs("\n", f);
    }
    const char* sequence = FindTlvTagHex(chip, 0x5F34, &length);
    if (sequence) {
        char digits[12] = {};
        // The value is copied into a zeroed buffer because atoi needs a terminator. Its digits are
        // read as decimal, so "01" prints as 001.
        std::memcpy(digits, sequence, length < sizeof digits - 1 ? length : sizeof digits - 1);
        std::fprintf(f, "PANseq......: %03d\n", std::atoi(digits));
    }
    std::fprintf(f, "NsuTarvo....: %.6s\n", reinterpret_cast<const char*>(mainRecord + 12));
    const char* hhmmss = reinterpret_cast<const char*>(mainRecord + 54);
    // Six digits without separators: "143005" prints as 14:30:05.
    std::fprintf(f, "HoraTrans...: %.2s:%.2s:%.2s\n", hhmmss, hhmmss + 2, hhmmss + 4);
    TagLine(f, chip, 0x8E, "CVM.........: %.*s\n");
    TagLine(f, chip, 0x9F0E, "IAC-Denial..: %.*s\n");
    TagLine(f, chip, 0x9F0D, "IAC-Default.: %.*s\n");
    TagLine(f, chip, 0x9F0F, "IAC-Online..: %.*s\n");
    TagLine(f, chip, 0x95, "TVR.........: %.*s\n");
    TagLine(f, chip, 0x9B, "TSI.........: %.*s\n");
    TagLine(f, chip, 0x9F35, "TerminalType: %.*s\n");
    TagLine(f, chip, 0x9F45, "DAC.........: %.*s\n");
    TagLine(f, chip, 0x9F4C, "ICCDN.......: %.*s\n");
    std::fputs("\nTAGs DE55\n", f);
    // Shortens the chip data in place, so it stays after the tag lookups above, which need the
    // full data, and before the strlen that measures what is left to dump.
    RemoveKeptChipTags(chip);
    DumpEmvTlv(f, chip, int(std::strlen(chip)), 1);
    std::fputs("\nREGISTRO EMV (Tabela Dravonel)\n", f);
    AidRecordLines(f, aidRecord);
    std::fputs("\nLOG Transacao Recusada Advice/Offline - FIM\n", f);
    std::fputs(kRule, f);
    std::fclose(f);
}
