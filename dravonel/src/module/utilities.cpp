// utilities.cpp - error texts, debug output and the module's small helpers (see
// utilities.h).
#include "utilities.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "context.h"
#include "brand_table.h"
#include "nv_path.h"
#include "nv_string.h"
#include "nv_syscall.h"
#include "nv_time.h"
#include "request_fields.h"
#include "trace_routing.h"

namespace {

// Serves the bank module with small conversions: error numbers to terminal texts, dates, card and
// NSU texts, separated and numbered lists, and fields of a terminal request. The local-time
// helpers start at module_clock_now and pass through local_time_at, which marks a failed
// conversion with day 0. The debug switch and the clock pointer are atomics, while the masked-card
// buffer is plain shared memory that the next call overwrites. The fuel answers are the one part
// that writes into a RequestContext, in steps that can stop halfway.
struct PdvError {
    uint16_t error;
    const char* text;
    const char* code;
};

// Several errors share a code, as 20 and 21 both give "S1", so only the text tells those apart.
// The longest text, that of 28, has 24 characters and just fits kPdvTextSize with its terminator.
const PdvError kPdvErrors[] = {
    {2, "Trn. Indefinida", "S2"},
    {3, "Campo Indefinido", "V1"},
    {5, "Dados Inconsist.", "S7"},
    {6, "Tamanho Invalido", "S6"},
    {9, "DOC nao existe", "S3"},
    {10, "Dados Invalidos", "S4"},
    {11, "Senha  Invalida", "S8"},
    {12, "Estabel. Indefin", "V2"},
    {13, "CPF/CNPJ invalido", "V3"},
    {14, "Aprovado        ", "00"},
    {16, "Cartao vencido  ", "V6"},
    {19, "Term. ja aberto", "00"},
    {20, "Term. ja fechado", "S1"},
    {21, "Fechar Terminal", "S1"},
    {22, "Valor invalido", "S4"},
    {23, "Modo Entrada Inv", "S4"},
    {24, "Tipo Docum. Inv.", "S4"},
    {25, "CMC7 invalido", "S4"},
    {26, "Cartao invalido", "S4"},
    {27, "Data invalida", "S4"},
    {28, "Trans negada pelo Cartao", "S4"},
    {kErrorLogUnreadable, "Tente novamente", "S4"},
    {kErrorCancelledAlready, "Cancelamento invalido", "S2"},
};
// Stays the result when no table entry matches, so the caller gets a text and a code for any
// number.
const PdvError kUnknownError = {0, "ERRO", "FF"};

std::atomic<int> g_debug{0};
// 6 leading characters, 9 asterisks, 4 trailing characters and the terminator make exactly 20
// bytes; a wider mask needs a larger buffer.
char g_maskedCard[20];

bool LocalToday(struct tm* out)
{
    struct tm now;
    local_time_now(&now);
    std::memset(out, 0, sizeof *out);
    out->tm_mday = now.tm_mday;
    out->tm_mon = now.tm_mon;
    out->tm_year = now.tm_year;
    // A failed conversion leaves the structure zeroed, and a real day of the month starts at 1, so
    // day 0 means there is no date.
    return now.tm_mday != 0;
}

bool TwoDigits(const char* p, unsigned* out)
{
    // p[0] is tested before p[1], so at the end of a terminated text the test stops on the
    // terminator.
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
    *out = unsigned(p[0] - '0') * 10 + unsigned(p[1] - '0');
    return true;
}

}  // namespace

void MapErrorToPdvText(uint16_t error, char* text, char* code)
{
    const PdvError* found = &kUnknownError;
    for (const PdvError& e : kPdvErrors)
        if (e.error == error) found = &e;
    // Either output may be null when the caller wants only the other.
    if (text) std::snprintf(text, kPdvTextSize, "%s", found->text);
    if (code) std::snprintf(code, 3, "%s", found->code);
}

void set_debug_switch(int on)
{
    g_debug.store(on ? 1 : 0);
    if (on) {
        std::printf("DEBUG %s\n", "ON");
        std::fflush(stdout);
    }
}

int debug_switch()
{
    return g_debug.load();
}

void DebugPrint(const char* format, ...)
{
    if (!g_debug.load()) return;
    char text[2048];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // Masks the finished text rather than the format, so that numbers passed as arguments are
    // covered too.
    MaskCardNumbers(text);
    std::printf("%s\n", text);
    std::fflush(stdout);
}

namespace {
std::atomic<ModuleClock> g_moduleClock{nullptr};
}  // namespace

void set_module_clock(ModuleClock clock)
{
    g_moduleClock.store(clock);
}

int64_t module_clock_now()
{
    // Loaded once into a local, so the pointer that is tested is also the one that is called.
    if (const ModuleClock clock = g_moduleClock.load()) return clock();
    struct timespec ts = {};
    if (nv_sys.clock_gettime(CLOCK_REALTIME, &ts) != 0) ts.tv_sec = time(nullptr);
    return int64_t(ts.tv_sec);
}

void local_time_at(int64_t seconds, struct tm* out)
{
    const time_t t = time_t(seconds);
    if (!localtime_r(&t, out)) std::memset(out, 0, sizeof *out);
}

void format_today_ddmmyyyy(char out[11])
{
    struct tm now;
    local_time_now(&now);
    // The remainders keep each number within its width, so the text is 10 characters whatever the
    // structure holds. A zeroed structure prints as "00/01/1900".
    std::snprintf(out, 11, "%02u/%02u/%04u", unsigned(now.tm_mday) % 100, unsigned(now.tm_mon + 1) % 100,
                  unsigned(now.tm_year + 1900) % 10000);
}

void local_time_now(struct tm* out)
{
    local_time_at(module_clock_now(), out);
}

void previous_day(uint16_t* day, uint16_t* month, uint16_t* year)
{
    if (*day > 1) {
        --*day;
        return;
    }
    // Month and year are moved before the day is looked up, because the new day depends on both:
    // 1/3/2024 becomes month 2 of 2024, a leap year, and so day 29.
    if (*month <= 1) {
        *month = 12;
        --*year;
    } else {
        --*month;
    }
    *day = uint16_t(CalendarDaysInMonth(*year, *month));
}

void today_plus_days_ddmmyy(int days, char out[7])
{
    TodayPlusDays(days, out);
}

void date_plus_days_ddmmyyyy(int days, const char* start, char out[9])
{
    out[0] = '\0';
    unsigned day = 0, month = 0, year = 0;
    if (start) {
        unsigned century = 0, yy = 0;
        // Counting up to 9 tells a text of exactly 8 characters from a longer one. On any return
        // from here on, out stays the empty text set at the start.
        if (NV_StrLenN(start, 9) != 8 || !TwoDigits(start, &day) || !TwoDigits(start + 2, &month) ||
            !TwoDigits(start + 4, &century) || !TwoDigits(start + 6, &yy))
            return;
        year = century * 100 + yy;
    } else {
        struct tm today;
        if (!LocalToday(&today)) return;
        day = unsigned(today.tm_mday);
        month = unsigned(today.tm_mon + 1);
        year = unsigned(today.tm_year + 1900);
    }
    if (month < 1 || month > 12 || day < 1 || int(day) > CalendarDaysInMonth(int(year), int(month))) return;
    // Steps one day at a time, so month ends and leap years need no arithmetic: 31/12/2024 plus 1
    // makes day 32, which turns into 1, month 13 into 1 and the year into 2025. Zero or negative
    // days leave the start date.
    for (int i = 0; i < days; ++i) {
        if (int(++day) > CalendarDaysInMonth(int(year), int(month))) {
            day = 1;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
    }
    char mmdd[5];
    std::snprintf(mmdd, sizeof mmdd, "%02u%02u", month, day);
    char yyyymmdd[9];
    // The year counted above serves the month lengths only; the one printed is the first 4
    // characters of this result.
    if (MmddToNextYyyymmdd(mmdd, yyyymmdd) != NV_SUCCESS) return;
    std::snprintf(out, 9, "%02u%02u%.4s", day, month, yyyymmdd);
}

const char* MaskCardNumber(const char* card)
{
    if (!card) return "";
    // Above 9 characters the result is 19 long whatever the card's length, as the number of
    // asterisks is fixed; a 16-digit card also gives 19.
    const size_t n = NV_StrLenN(card, 19);
    if (n <= 9) return card;
    std::snprintf(g_maskedCard, sizeof g_maskedCard, "%.6s*********%.4s", card, card + n - 4);
    return g_maskedCard;
}

size_t track1_cardholder_name(const char* track1, char* out)
{
    out[0] = '\0';
    const char* first = track1 ? std::strchr(track1, '^') : nullptr;
    const char* second = first ? std::strchr(first + 1, '^') : nullptr;
    if (!second) return 0;
    // The characters strictly between the two marks: in "B123^SILVA/ANA^99" they stand at 4 and
    // 14, so n is 14 - 4 - 1 = 9.
    size_t n = size_t(second - first - 1);
    if (n > 29) n = 29;
    std::memcpy(out, first + 1, n);
    out[n] = '\0';
    return n;
}

size_t copy_to_separator(char* out, const char** cursor, char separator, size_t max)
{
    // An empty field still uses up its separator: ";AB" gives an empty text first and "AB" on the
    // next call.
    const char* p = *cursor;
    size_t n = 0;
    while (n < max && p[n] && p[n] != separator) {
        out[n] = p[n];
        ++n;
    }
    out[n] = '\0';
    // Past the copied characters and one more, but never past the terminator.
    *cursor = p[n] ? p + n + 1 : p + n;
    return n;
}

void copy_field_until(const char** cursor, char* out, size_t max, char separator)
{
    const char* p = *cursor;
    size_t stored = 0;
    while (*p && *p != separator) {
        // The walk goes on after out is full, so the next call starts at the next field: with max
        // 3, "ABCDE;F" stores "ABC" and leaves the cursor at "F".
        if (stored < max) out[stored++] = *p;
        ++p;
    }
    out[stored] = '\0';
    *cursor = *p ? p + 1 : p;
}

void normalize_nsu(const char* nsu, char out[7])
{
    const char* p = nsu ? nsu : "";
    while (*p == '0') ++p;
    size_t n = std::strlen(p);
    // "0012345678" is "12345678" here and keeps "345678"; "0042" is "42" and becomes "000042". A
    // null or all-zero text ends as "000000".
    if (n > 6) {
        p += n - 6;
        n = 6;
    }
    std::memset(out, '0', 6);
    std::memcpy(out + 6 - n, p, n);
    out[6] = '\0';
}

int wildcard_equal(const char* a, const char* b)
{
    const size_t la = std::strlen(a), lb = std::strlen(b);
    // Characters beyond the shorter text are not looked at, so "12" equals "1234" and an empty
    // text equals everything.
    const size_t n = la < lb ? la : lb;
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i] && a[i] != '*' && b[i] != '*') return 0;
    return 1;
}

int find_numbered_item(const char* list, int number, char out[200])
{
    std::memset(out, 0, 200);
    if (!list) return 0;
    const char* p = list;
    for (;;) {
        unsigned itemNumber = 0, length = 0;
        // Also the normal end of the search: at the list's terminator there are no two digits. In
        // "0103ABC0202XY", item 1 is skipped by 4 + 3 characters and item 2 gives "XY".
        if (!TwoDigits(p, &itemNumber) || !TwoDigits(p + 2, &length)) return 0;
        const char* data = p + 4;
        if (NV_StrLenN(data, length) < length) return 0;  // the item runs past the list
        if (int(itemNumber) == number) {
            // out was zeroed, so stopping at 199 characters leaves a terminator in its last byte.
            std::memcpy(out, data, length < 199 ? length : 199);
            return 1;
        }
        p = data + length;
    }
}

NV_RESULT hex_to_bytes_f(const char* hex, size_t length, uint8_t* out)
{
    // The size is rounded up to hold an odd last character: "12345" needs 3 bytes and ends in 5F.
    return NV_HexDecode(out, (length + 1) / 2, hex, length, 0, 15);
}

void bytes_to_hex(const uint8_t* data, size_t count, char* out)
{
    NV_HexEncode(out, 2 * count + 1, data, count, NV_HEX_UPPER | NV_HEX_TERMINATE);
}

int client_version_ok(const void* request, size_t size)
{
    const char* value = FindRequestFieldFromStart(request, size, "VRSCLI:");
    if (!value) return 0;
    const char* end = static_cast<const char*>(request) + size;
    char text[64];
    size_t n = 0;
    // The value lies inside the request and may have no terminator, so the copy also stops at the
    // request's end and at the room in text.
    while (value + n < end && value[n] && n < sizeof text - 1) {
        text[n] = value[n];
        ++n;
    }
    text[n] = '\0';
    if (text[0] == 'C') return std::strcmp(text + 1, "c090") >= 0 ? 1 : 0;
    if (text[0] == 'M') {
        if (char* semi = std::strchr(text + 1, ';')) *semi = '\0';
        return std::strcmp(text + 1, "1.0.40.0") >= 0 ? 1 : 0;
    }
    return std::strcmp(text, "Q01.00") >= 0 ? 1 : 0;
}

int brand_code_record(int kind, const char* card, uint8_t out[3])
{
    if (!Bank().brandTable) return 0;
    const int code = FindBrandCode(kind, card);
    // Only codes that fit the 2 bytes written below pass, and 0 or less counts as no code.
    if (code < 1 || code > 65535) return 0;
    out[0] = '#';
    // Code 300 is stored as 2C 01.
    NV_StoreU16LE(out + 1, uint16_t(code));
    return 1;
}

int file_exists(const char* path)
{
    return NV_PathExists(path);
}

int64_t file_size(const char* path)
{
    int64_t size = 0;
    // An empty file and an unreadable one both give 0; file_exists is needed to tell a missing
    // file.
    return NV_PathFileSize(path, &size) == NV_SUCCESS ? size : 0;
}

int debit_fuel_answers(const void* request, size_t size, const FuelProductTable* table, RequestContext* context)
{
    QuestionEntry answers[10];
    const int count = ParseQuestionsField(request, size, answers, 10);
    if (count <= 0) return 0;
    // Runs from the last answer to the first, so when a code is repeated the earliest answer is
    // written last and stays. Answers behind a refused one may already be in the context when 0 is
    // returned.
    for (int i = count - 1; i >= 0; --i) {
        const QuestionEntry& a = answers[i];
        if (a.item[0] == '1') return 0;
        if (std::strcmp(a.code, "01") == 0) NV_StrCopy(context->fuelOdometer, 21, a.text);  // cut to the field
        else if (std::strcmp(a.code, "02") == 0) NV_StrCopy(context->fuelDriver, 21, a.text);
        else if (std::strcmp(a.code, "03") == 0) NV_StrCopy(context->fuelPlate, 9, a.text);
    }
    ProductListEntry products[10];
    if (ReadProductListField(request, size, products, 10) != 1) return 0;
    char network[21], text[21];
    if (!FindFuelProduct(table, products[0].number, network, text)) return 0;
    FuelDebitProduct& p = context->fuelProducts[0];
    std::memset(&p, 0, sizeof p);
    std::snprintf(p.code, sizeof p.code, "%s", products[0].number);
    // The number is rewritten with at least two digits, "7" becoming "07".
    std::snprintf(p.tableNumber, sizeof p.tableNumber, "%02d", int(NV_StrAtoI(network)));
    std::snprintf(p.name, sizeof p.name, "%s", text);
    std::snprintf(p.value1, sizeof p.value1, "%s", products[0].item3);
    std::snprintf(p.value2, sizeof p.value2, "%s", products[0].item4);
    // Count and processing code are set last, once the product has been found, so a return of 0
    // leaves them as they were.
    context->fuelProductCount = 1;
    std::snprintf(context->processingCode, sizeof context->processingCode, "%s", kFuelDebitProcessingCode);
    return 1;
}
