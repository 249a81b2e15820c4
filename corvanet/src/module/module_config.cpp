// module_config.cpp - module-wide settings, company records, acquirer configuration, the
// company settings of an entry and the "TabEstab" scan.
#include "module_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "audit.h"
#include "installation_refusals.h"
#include "bin_query.h"
#include "credit_services.h"
#include "fleet_services.h"
#include "debit_services.h"
#include "base_directory.h"
#include "corvanet_module.h"
#include "nbibllog.h"
#include "nv_file.h"
#include "nv_inifile.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_string.h"
#include "nv_syscall.h"
#include "nv_thread_local.h"
#include "prodtarvo.h"
#include "server_core.h"

namespace {

const char kAuditId[] = "corvanet/config";
inline constexpr size_t kPathMax = 300;

// The single instance behind Config and MutableConfig. CarregaConfigGeral clears it whole before
// loading, so a value set earlier by any other step is lost when that function runs again.
ModuleConfig g_config;
// Atomic because the "TabEstab" thread writes it while other threads ask through
// CompanyRecordsLoaded. It reads false from the start of a scan until the scan has gone through
// the directory.
std::atomic<bool> g_recordsLoaded{false};

void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kAuditId, function, __FILE__, line);
}

// Falls back to the L0503 traits while the module has none set, so callers can use the reference
// without testing for null.
const ModuleTraits& Traits()
{
    return Module().traits ? *Module().traits : CorvanetL0503Traits();
}

const char* TarvoCfg()
{
    return ResolveBasePath(kModuleConfigPath);
}

int GetInt(const char* section, const char* key, int def, const char* path)
{
    return NV_InifileGetInt(section, key, def, path);
}

// Returns the length of the text left in out. The buffer is emptied first and its last byte zeroed
// afterwards, so the result is terminated even when the value had to be cut; size must be at least
// 1.
size_t GetText(const char* section, const char* key, const char* def, char* out, size_t size, const char* path)
{
    out[0] = '\0';
    NV_InifileGetString(section, key, def, out, size, path);
    out[size - 1] = '\0';
    return std::strlen(out);
}

// Turns a configured 0 into 1, so an instalment limit does not read as "00". A negative value
// passes through here and is clamped to "00" by PutTwoDigits.
int OneIfZero(int v)
{
    return v == 0 ? 1 : v;
}

// Two decimal digits (values outside 0..99 are clamped).
void PutTwoDigits(uint8_t* at, int v)
{
    // The clamp keeps both bytes decimal digits: 7 gives "07" and 150 gives "99". Without it, 150
    // / 10 would put a character beyond '9' in the first byte.
    if (v < 0) v = 0;
    if (v > 99) v = 99;
    at[0] = uint8_t('0' + v / 10);
    at[1] = uint8_t('0' + v % 10);
}

// The value right-aligned into width characters (the fill on its left stays); false when it is
// empty or longer than the width.
bool PutRightAligned(uint8_t* at, size_t width, const char* value)
{
    const size_t n = std::strlen(value);
    if (n == 0 || n > width) return false;
    // The left part is not written, so the caller decides the fill beforehand. With width 12 over
    // a field of '0', "1500" lands on bytes 8 to 11 and the field reads "000000001500".
    std::memcpy(at + width - n, value, n);
    return true;
}

// The default is itself a switch text, used when the key is absent: "" makes a missing key read as
// '0', "Sim" makes it read as '1'.
uint8_t ReadSwitch(const char* path, const char* section, const char* key, const char* def)
{
    char value[32];
    GetText(section, key, def, value, sizeof value, path);
    return IsSwitchOn(value) ? '1' : '0';
}

// A 12 + 1 value field: 1 to 12 characters right-aligned over the fill with a zero behind;
// otherwise the 13 bytes are zero.
void PutValueField(uint8_t* at, const char* path, const char* section, const char* key)
{
    char value[64];
    GetText(section, key, "", value, sizeof value, path);
    // The bytes must already hold '0' when this runs, since a short value fills just the right
    // end. An empty value or one over 12 characters clears all 13 bytes, which sets "no limit
    // given" apart from a limit of zero.
    if (PutRightAligned(at, 12, value)) at[12] = 0;
    else std::memset(at, 0, 13);
}

// The service fee of a block: with CapturaTaxaDeServico 1 the capture flag is set and
// TaxaServico (1 to 4 characters) goes right-aligned to 12..15 with '1' at 11.
void PutServiceFee(uint8_t* block, size_t captureAt, const char* path, const char* section)
{
    if (GetInt(section, "CapturaTaxaDeServico", 0, path) != 1) return;
    // The capture flag is set before the fee is looked at, so it stays '1' when the fee is missing
    // or too long; byte 11 tells whether 12 to 15 carry a fee. A fee of "50" reads "0050" there.
    block[captureAt] = '1';
    char fee[16];
    GetText(section, "TaxaServico", "", fee, sizeof fee, path);
    if (PutRightAligned(block + 12, 4, fee)) block[11] = '1';
}

// Today plus days (local time of the module's clock) into a struct tm.
struct tm LocalDayPlus(int days)
{
    const time_t now = time_t(NowSeconds());
    struct tm t;
    localtime_r(&now, &t);
    // The day may run past the end of the month; mktime brings it back into the calendar. 30
    // January plus 5 becomes day 35, which it turns into 4 February.
    t.tm_mday += days;
    t.tm_hour = 12;  // away from daylight-saving edges
    // With -1 mktime works out daylight saving for the new date instead of keeping the flag
    // localtime_r set for today.
    t.tm_isdst = -1;
    mktime(&t);
    return t;
}

void PutDdmmyyyy(char out[9], int day, int month, int year)
{
    const int parts[3][2] = {{day, 2}, {month, 2}, {year, 4}};
    char* p = out;
    for (const auto& part : parts) {
        // Each part is written from its last digit backwards at a fixed width, so out gets exactly
        // 8 digits whatever the numbers are; 7, 3, 2025 gives "07032025". Negative parts count as
        // 0 and digits beyond the width are dropped.
        int v = part[0] < 0 ? 0 : part[0];
        for (int i = part[1] - 1; i >= 0; --i, v /= 10) p[i] = char('0' + v % 10);
        p += part[1];
    }
    out[8] = '\0';
}

void FormatDdmmyyyy(const struct tm& t, char out[9])
{
    PutDdmmyyyy(out, t.tm_mday, t.tm_mon + 1, t.tm_year + 1900);
}

// 12-byte stamp of a file: modification seconds (8 bytes LE) and nanoseconds (4 bytes LE); zero
// when the file cannot be examined.
void FileStamp(const char* path, uint8_t out[kAcquirerFileStampSize])
{
    // Clearing first gives a file that cannot be examined a defined stamp, which differs from that
    // of an ordinary existing file when VerificaConfigLocal compares the two.
    std::memset(out, 0, kAcquirerFileStampSize);
    struct stat st;
    if (nv_sys.stat(path, &st) != 0) return;
    const uint64_t seconds = uint64_t(st.st_mtim.tv_sec);
    for (int i = 0; i < 8; ++i) out[i] = uint8_t(seconds >> (8 * i));
    // The nanoseconds tell apart two writes within the same second, where the file system records
    // them.
    NV_StoreU32LE(out + 8, uint32_t(st.st_mtim.tv_nsec));
}

bool IsDigits(const uint8_t* p, size_t n)
{
    // True for n = 0, so callers settle the length themselves before asking. IsClockTime, for one,
    // tests for six characters first, which also keeps this loop inside the text.
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// Fleet cards: the second fuel-control file flag; the product list is read again on its next use.
void ReadFleetSettings(CompanyTableEntry& entry)
{
    char code[9];
    EntryCompanyCode(entry, code);
    entry.secondFuelControlFile = HasFuelControl2Config(code);
    FreeFuelProducts(entry);
}
// The credit and debit blocks of the acquirer file, and with the debit block the debit services'
// own dates from its [Debito] (the pre-dated window and the first-instalment limit): a re-read of
// the file takes them all, so the BIN query announces what the pre-dated sale will accept.
void LoadBlocksFromFile(CompanyTableEntry& entry, const char* path)
{
    // Needs entry.acquirerConfig to be set; LoadCompanyAcquirerConfig and VerificaConfigLocal both
    // test it before they call.
    AcquirerConfig& c = *entry.acquirerConfig;
    int32_t boarding = c.boardingFeeLimitCheck;
    LoadCreditProductSwitches(path, c.credit, &boarding);
    c.boardingFeeLimitCheck = boarding;
    LoadDebitProductSwitches(path, c.debit);
    // The dates are built in a zeroed local and copied over whole, so no date from the previous
    // reading of the file survives in the entry.
    PreDatedDates dates = {};
    ReadPreDatedDates(entry, &dates, path);
    c.preDated = dates;
}

// Adapts the scan to the thread signature. StartCompanyScan keeps no handle, so the number of
// companies entered is dropped here.
int32_t ScanThread(void*)
{
    ScanCompanyRecords();
    return 0;
}

}  // namespace

// ----- module-wide settings --------------------------------------------------------------------

const ModuleConfig& Config()
{
    return g_config;
}

ModuleConfig& MutableConfig()
{
    return g_config;
}

int64_t NowSeconds()
{
    struct timespec ts;
    // A clock that cannot be read gives 0, which is the start of 1970; LocalDayPlus would then
    // count its days from that date.
    if (nv_sys.clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    return int64_t(ts.tv_sec);
}

namespace {

// The special BINs of field 48 and the ticket-card switch (layout L0502).
void LoadBit48Bins(ModuleConfig& c, const char* relative)
{
    static const char kSection[] = "TabBinsEspeciaisBit48";
    static const char kAlwaysBin[] = "602651";
    char path[kPathMax];
    const char* file = ConfigFilePath(path, sizeof path, relative);
    char list[1024] = "";
    if (file) GetText(kSection, "BinsEspeciais", "", list, sizeof list, file);
    // The split comes before the fixed BIN is looked for, so a list that already names it does not
    // get it twice.
    c.bit48BinCount = SplitPatternList(list, c.bit48Bins, kCashBackPatternMax);
    bool present = false;
    for (int32_t i = 0; i < c.bit48BinCount; ++i) present = present || std::strcmp(c.bit48Bins[i], kAlwaysBin) == 0;
    // Appended when the list lacks it, even when the list is empty or the file has no path. A list
    // that already fills all kCashBackPatternMax places is left as it stands.
    if (!present && c.bit48BinCount < kCashBackPatternMax)
        NV_StrCopy(c.bit48Bins[c.bit48BinCount++], kCashBackPatternSize, kAlwaysBin);
    c.ticketCardHandling = file ? GetInt(kSection, "TrataCartaoTcketCar", -1, file) : -1;
    // -1 stands for "not set". The second key tried has the same name as the section; without a
    // file path the result is 0.
    if (c.ticketCardHandling == -1) c.ticketCardHandling = file ? GetInt(kSection, "TabBinsEspeciaisBit48", 0, file) : 0;
}

}  // namespace

// Six digits naming a time of day (HHMMSS): a time past 23:59:59 is never reached by the clock,
// so the daily transition would never run.
static bool IsClockTime(const char* text)
{
    // The length test comes first, so the fixed positions read below exist. "235959" passes, while
    // "240000" and "236000" are refused by the ranges at the end.
    if (std::strlen(text) != 6 || !IsDigits(reinterpret_cast<const uint8_t*>(text), 6)) return false;
    const int hours = (text[0] - '0') * 10 + (text[1] - '0');
    const int minutes = (text[2] - '0') * 10 + (text[3] - '0');
    const int seconds = (text[4] - '0') * 10 + (text[5] - '0');
    return hours <= 23 && minutes <= 59 && seconds <= 59;
}

// Kept apart from CarregaConfigGeral so that a start-up with its own step for this option can call
// it. It has to run after that function's clearing of g_config, which would otherwise put the
// option back to 0.
void LoadFininvestOption()
{
    g_config.creditConversion = GetInt(Traits().configSection, "ConverteCreditoEmFininvest", 0, TarvoCfg());
}

// Fills g_config from the module's configuration file, with the section, keys and side files
// chosen by the traits. The transition time and the two blocking options go into Module() instead.
// Bad values are replaced by defaults rather than reported to the caller, so the result is 1 in
// every case.
int CarregaConfigGeral()
{
    CorvanetModule& m = Module();
    const ModuleTraits& traits = Traits();
    ModuleConfig& c = g_config;
    // Values read under a condition further down, such as reprintDays or blockingEnabled, depend
    // on this: when their condition fails they stay 0 instead of keeping what an earlier load
    // found.
    std::memset(&c, 0, sizeof c);
    const char* cfg = TarvoCfg();
    const char* section = traits.configSection;

    // The bank module's framework start-up reads the credit-conversion option as a step of its own.
    if (!traits.bankFrameworkStart) LoadFininvestOption();

    char hour[16];
    // Section and key fall back separately, so a build may move just one of them. The 16-byte
    // buffer is longer than a valid time on purpose: an overlong value still has more than six
    // characters after the cut and is refused.
    GetText(traits.transitionSection ? traits.transitionSection : section,
            traits.transitionKey ? traits.transitionKey : "HoraTransicao", kDefaultTransitionTime, hour, sizeof hour,
            cfg);
    if (IsClockTime(hour)) {
        // Seven bytes are the six digits and their terminator.
        std::memcpy(m.transitionTime, hour, 7);
    } else {
        LogText text;
        Audit("CarregaConfigGeral", __LINE__, FormatLogText(text, "HoraTransicao invalida [%.15s], usando %s", hour,
                                                            kDefaultTransitionTime).text);
        std::memcpy(m.transitionTime, kDefaultTransitionTime, sizeof m.transitionTime);
    }
    m.tableLoadBlock = GetInt(section, "BloqueioDaCargaTabela", 0, cfg);
    m.voucherPartialBlock = GetInt(section, "BloqueioLocalAprovaParcialVoucher", 0, cfg);

    if (GetInt(section, "HabilitaReimpressao", 0, cfg) == 1) {
        c.reprintEnabled = 1;
        c.reprintDays = GetInt(section, "DiasReimpressao", 0, cfg);
        LogText text;
        Audit("CarregaConfigGeral", __LINE__, FormatLogText(text, "Reimpressao habilitada, %d dias", c.reprintDays).text);
    }

    char path[kPathMax];
    if (const char* blocks = ConfigFilePath(path, sizeof path, traits.blockSettingsPath))
        c.blockingEnabled = GetInt("Geral", "HabilitaBloqueio", 0, blocks);

    c.localConfigEnabled = GetInt(section, "HabilitaConfigLocal", 0, cfg);
    int hours = GetInt(section, "IntervaloConfigLocal", kDefaultLocalConfigHours, cfg);
    // A negative interval becomes 0, which makes VerificaConfigLocal look at the file as soon as
    // the clock shows a later second. The product is taken in 64 bits; 6 hours give 21600 seconds.
    if (hours < 0) hours = 0;
    c.localConfigInterval = int64_t(hours) * 3600;

    // The list is cut after the build's number of characters.
    char list[kCashBackListCharsMax + 1];
    // The clamp keeps the size within the list buffer whatever the traits say, and the 1 added is
    // for the terminator. A limit of 80 characters gives a size of 81, and GetText cuts the text
    // there.
    const size_t listSize = size_t(std::clamp(traits.cashBackListChars, 1, int32_t(kCashBackListCharsMax))) + 1;
    const char* cashBack = ConfigFilePath(path, sizeof path, traits.cashBackSettingsPath);
    // The default BINs serve both when the key is missing and when the file path cannot be built,
    // so the cash-back list comes from one or the other and is cut to the same length.
    if (cashBack) GetText("CashBack", "BinsEspeciais", kDefaultCashBackBins, list, listSize, cashBack);
    else NV_StrCopy(list, listSize, kDefaultCashBackBins);
    c.cashBackPatternCount = SplitPatternList(list, c.cashBackPatterns, kCashBackPatternMax);

    if (traits.bit48BinsPath) LoadBit48Bins(c, traits.bit48BinsPath);
    c.controlFileDays = GetInt(section, "DiasArqEmv", 7, cfg);
    c.traceRecording = GetInt(section, "HabilitaGravacaoTrace", 0, cfg);
    return 1;
}

// Reads again the interval but not the switch that enables it, which keeps the value from
// CarregaConfigGeral. Establishments are not reopened here: those in the open state are just
// marked, and entries in other states keep their mark as it was.
void DailyTransitionWork()
{
    ModuleConfig& c = g_config;
    if (c.localConfigEnabled) {
        int hours = GetInt(Traits().configSection, "IntervaloConfigLocal", kDefaultLocalConfigHours, TarvoCfg());
        if (hours < 0) hours = 0;
        c.localConfigInterval = int64_t(hours) * 3600;
    }
    EstablishmentTable& table = Establishments();
    for (int32_t i = 0; i < table.count; ++i)
        if (table.entries[i].state == kEstabOpen) table.entries[i].reopenMark = 1;
}

// ----- value helpers -----------------------------------------------------------------------------

bool IsSwitchOn(const char* value)
{
    // "Sim" matches in any case, while "1" must be the whole text: "SIM" is on; "S", "01" and a
    // null value are off.
    return value && (NV_StrCaseCompare(value, "Sim") == 0 || std::strcmp(value, "1") == 0);
}

const char* ConfigFilePath(char* out, size_t size, const char* relative)
{
    // Callers must use the returned pointer rather than out, because ResolveBasePath decides which
    // text comes back. The buffer has to outlive that pointer, since the result may lie in it.
    if (!out || size == 0 || !relative) return nullptr;
    // The built-in prefix, "./" and the relative path (built on every request: no formatting).
    const size_t prefix = sizeof kBuiltInPathPrefix - 1;
    const size_t rest = std::strlen(relative);
    // The comparison is >= because the terminator needs a byte too. A prefix of 7 characters and a
    // relative path of 20 take 7 + 2 + 20 + 1 = 30 bytes, so a size of 29 is refused.
    if (prefix + 2 + rest >= size) {
        out[0] = '\0';
        return nullptr;
    }
    std::memcpy(out, kBuiltInPathPrefix, prefix);
    std::memcpy(out + prefix, "./", 2);
    std::memcpy(out + prefix + 2, relative, rest + 1);
    return ResolveBasePath(out);
}

// The company's own file wins as a whole: when it exists the caller gets that path alone, and keys
// it lacks are not looked up in the global file. The global path comes back without a test that it
// exists, so callers who care test again. companyFile tells which of the two was taken.
const char* CompanyOrGlobalFile(char* out, size_t size, const char* companyCode, const char* name, int* companyFile)
{
    if (companyFile) *companyFile = 0;
    // The code becomes a directory name below, so it has to be validated before the path is built.
    if (!IsValidCompanyCode(companyCode) || !name) return nullptr;
    char relative[kPathMax];
    std::snprintf(relative, sizeof relative, "config/empresas/%s/%s", companyCode, name);
    const char* path = ConfigFilePath(out, size, relative);
    // The test must come before the global path is built, because both are written into the same
    // buffer.
    if (path && NV_PathExists(path)) {
        if (companyFile) *companyFile = 1;
        return path;
    }
    std::snprintf(relative, sizeof relative, "config/%s", name);
    return ConfigFilePath(out, size, relative);
}

int ReadCompanyFirstInt(const char* companyCode, const char* key, const char* fallbackSection, int def,
                        const char* path)
{
    // -1 serves as "not set", so an explicit 0 in the company's section wins over the fallback
    // section, while a company key holding -1 is passed over. An invalid code goes straight to the
    // fallback.
    int v = -1;
    if (IsValidCompanyCode(companyCode)) v = GetInt(companyCode, key, -1, path);
    if (v == -1) v = GetInt(fallbackSection, key, def, path);
    return v;
}

// ----- product blocks ----------------------------------------------------------------------------

void LoadCreditProductSwitches(const char* path, uint8_t block[kCreditBlockSize], int32_t* boardingCheck)
{
    static const char* const kSwitches[] = {
        "CreditoVista",     "ParceladoJurosEstabelecimento", "ParceladoJurosEmissor",
        "ProRataAVista",    "ProRataParcelada",              "Cancelamento",
        "PreAutorizacao",   "ConsultaParcelas",              "CancelamentoPreAutorizacao",
        "CapturaPreAutorizacao", "ConsultaAvs",
    };
    // Lays out the credit block as text at fixed offsets, with some numbers closed by a zero byte.
    // The order of the names above is the layout: the position of a name is its byte in the block,
    // 0 to 10, so inserting or moving one shifts the meaning of the bytes.
    const char* s = "Credito";
    // The '0' fill has to come first: ReadSwitch and PutTwoDigits overwrite it, but the
    // right-aligned fields and the service fee rely on it for their leading zeros.
    std::memset(block, '0', kCreditBlockSize);
    for (size_t i = 0; i < sizeof kSwitches / sizeof kSwitches[0]; ++i) block[i] = ReadSwitch(path, s, kSwitches[i], "");
    PutServiceFee(block, 76, path, s);

    const int instalments = GetInt(s, "NumeroParcelas", -1, path);
    // Without NumeroParcelas the file gives separate limits with and without interest, plus value
    // limits. With it, one maximum and one minimum serve both kinds: NumeroParcelas 12 puts "12"
    // at 16 and at 20, and the value limits are cleared.
    if (instalments == -1) {
        PutTwoDigits(block + 16, OneIfZero(GetInt(s, "MaximoParcelasSemJuros", 99, path)));
        PutTwoDigits(block + 18, OneIfZero(GetInt(s, "MinimoParcelasSemJuros", 1, path)));
        PutTwoDigits(block + 20, OneIfZero(GetInt(s, "MaximoParcelasComJuros", 99, path)));
        PutTwoDigits(block + 22, OneIfZero(GetInt(s, "MinimoParcelasComJuros", 1, path)));
        PutValueField(block + 24, path, s, "ValorMaximoCreditoParcComJuros");
        PutValueField(block + 37, path, s, "ValorMaximoCreditoParcSemJuros");
        PutValueField(block + 50, path, s, "ValorMinimoCreditoParcComJuros");
        PutValueField(block + 63, path, s, "ValorMinimoCreditoParcSemJuros");
        char percent[16];
        GetText(s, "PercentualTaxaEmbarque", "", percent, sizeof percent, path);
        const size_t n = std::strlen(percent);
        // Just one or two digits other than zero are taken: "5" gives "05" and a zero byte at 87.
        // For anything else, such as "150" or "0", the '0' fill stays, including at 87.
        if (n >= 1 && n <= 2 && IsDigits(reinterpret_cast<const uint8_t*>(percent), n) && NV_StrAtoI(percent) != 0) {
            PutTwoDigits(block + 85, NV_StrAtoI(percent));
            block[87] = 0;
        }
    } else {
        const int maximum = OneIfZero(instalments);
        const int minimum = GetInt(s, "MinimoParcelas", 1, path);
        PutTwoDigits(block + 16, maximum);
        PutTwoDigits(block + 20, maximum);
        PutTwoDigits(block + 18, minimum);
        PutTwoDigits(block + 22, minimum);
        // The four value fields of 13 bytes lie end to end: 24, 37, 50 and 63, the last ending at
        // 75, just before the service fee's capture flag at 76.
        for (size_t at : {24u, 37u, 50u, 63u}) std::memset(block + at, 0, 13);
    }

    char date[16];
    GetText(s, "DataLimitePrimParcela", "", date, sizeof date, path);
    // Without a configured limit the date is today's as ddmmyyyy, taken at the moment the block is
    // loaded.
    if (date[0] == '\0') FormatDdmmyyyy(LocalDayPlus(0), date);
    const size_t dn = std::strlen(date);
    // At most 8 bytes go to 77 to 84, without a terminator, since the percentage starts at 85. A
    // shorter text leaves '0' behind it.
    std::memcpy(block + 77, date, dn < 8 ? dn : 8);

    const char* pl = "PrivateLabel";
    PutTwoDigits(block + 88, OneIfZero(GetInt(pl, "NumeroParcelas", 99, path)));
    block[90] = 0;
    char value[64];
    GetText(pl, "ValorMaximo", "", value, sizeof value, path);
    // Twelve nines stand for "no maximum", used when the key is missing or its value does not fit
    // the field.
    if (!PutRightAligned(block + 91, 12, value)) std::memset(block + 91, '9', 12);
    block[103] = 0;
    GetText(pl, "CodPlanoComJuros", "", value, sizeof value, path);
    // A plan code of one character gets a leading zero from the fill, "7" becoming "07". A missing
    // or longer code clears the two bytes and the terminator.
    if (PutRightAligned(block + 104, 2, value)) block[106] = 0;
    else std::memset(block + 104, 0, 3);
    GetText(pl, "CodPlanoSemJuros", "", value, sizeof value, path);
    if (PutRightAligned(block + 107, 2, value)) block[109] = 0;
    else std::memset(block + 107, 0, 3);

    const int32_t check = GetInt(s, "ConsisteLimiteTaxaEmbarque", 1, path);
    // The check is kept twice: in the block as four little-endian bytes and, when the caller
    // passes a pointer, as a number of its own. Both come from the same reading, so they agree.
    NV_StoreU32LE(block + kCreditBoardingCheckOffset, uint32_t(check));
    // The credit block's own key (default 1) overwrites the extras' setting.
    if (boardingCheck) *boardingCheck = check;
}

void LoadDebitProductSwitches(const char* path, uint8_t block[kDebitBlockSize])
{
    static const char* const kSwitches[] = {
        "DebitoVista", "PreDatado",           "ParceladoPrimeiraVista",        "ParceladoSemEntrada",
        "DebitoForcado", "DebitoCDC",         "ParceladoJurosEmissor",         "ParceladoJurosEstabelecimento",
        "Cancelamento", "ConsultaCDC",
    };
    // As in the credit block, the position of a name in the list is its byte, here 0 to 9.
    // DeriveDebitBlockFromTerminal writes the same offsets, so a change of layout has to be made
    // in both.
    const char* s = "Debito";
    std::memset(block, '0', kDebitBlockSize);
    for (size_t i = 0; i < sizeof kSwitches / sizeof kSwitches[0]; ++i) block[i] = ReadSwitch(path, s, kSwitches[i], "");
    // Voucher here and CompreSaque at 37 default to "Sim": a file that does not mention them
    // leaves them on, unlike the ten switches above, which are off unless set.
    block[10] = ReadSwitch(path, s, "Voucher", "Sim");
    PutServiceFee(block, 36, path, s);
    PutTwoDigits(block + 16, OneIfZero(GetInt(s, "NumeroParcelas", 99, path)));
    PutTwoDigits(block + 18, OneIfZero(GetInt(s, "MinimoParcelas", 1, path)));
    block[37] = ReadSwitch(path, s, "CompreSaque", "Sim");
    // Four fields of 13 bytes, end to end from 47 to 98.
    PutValueField(block + 47, path, s, "ValorMinimoCDC");
    PutValueField(block + 60, path, s, "ValorMaximoCDC");
    PutValueField(block + 73, path, s, "ValorMinimoDebitoPreDatado");
    PutValueField(block + 86, path, s, "ValorMaximoDebitoPreDatado");
}

void DeriveDebitBlockFromTerminal(const char* terminal, uint8_t block[kDebitBlockSize])
{
    // Without a Terminal record the block stays all '0', with every switch off.
    std::memset(block, '0', kDebitBlockSize);
    if (!terminal) return;
    block[0] = uint8_t(terminal[kTerminalDebitAllowed]);
    block[1] = uint8_t(terminal[kTerminalPreDatedAllowed]);
    // The Terminal record has one CDC permission, which drives both byte 5 (DebitoCDC) and byte 6
    // (ParceladoJurosEmissor).
    block[5] = block[6] = uint8_t(terminal[kTerminalCdcAllowed]);
    block[37] = uint8_t(terminal[kTerminalCashBackAllowed]);
    block[8] = uint8_t(terminal[kTerminalCancelAllowed]);
    // Bytes 9 and 10 (ConsultaCDC and Voucher) are set on without asking the Terminal record.
    block[9] = block[10] = '1';
    const int minA = AtoiN(terminal + kTerminalQueryInstalmentMin, 2);
    const int minB = AtoiN(terminal + kTerminalInstalmentMin, 2);
    const int maxA = AtoiN(terminal + kTerminalQueryInstalmentMax, 2);
    const int maxB = AtoiN(terminal + kTerminalInstalmentMax, 2);
    // The block has one range for both the query and the sale, so it takes the wider one: minimums
    // 2 and 3 with maximums 12 and 24 give "02" to "24".
    PutTwoDigits(block + 18, minA < minB ? minA : minB);
    PutTwoDigits(block + 16, maxA > maxB ? maxA : maxB);
}

char TypedTerminalKind(const char* value)
{
    // Null, "PDV" and any other text give '0'; just the two named kinds, in any letter case, give
    // something else.
    if (!value) return '0';
    if (NV_StrCaseCompare(value, "INTERNET") == 0) return '1';
    if (NV_StrCaseCompare(value, "TELEVENDA") == 0) return '2';
    return '0';
}

// Collects a company's settings from the acquirer file, the module's configuration and several
// side files into one new record. The caller owns it and frees it with NV_MemFree, as
// ReloadCompanyConfig does. Null means an invalid code or no memory; missing files or keys lead to
// defaults.
AcquirerConfig* BuildAcquirerConfig(const char* companyCode, int moduleId)
{
    if (!IsValidCompanyCode(companyCode)) return nullptr;
    const ModuleTraits& traits = Traits();
    auto* c = static_cast<AcquirerConfig*>(NV_MemMalloc(sizeof(AcquirerConfig)));
    if (!c) return nullptr;
    // Needed because the sections below are skipped when a path cannot be built; their fields then
    // read as 0 or empty text.
    std::memset(c, 0, sizeof *c);

    char acquirerBuf[kPathMax], companyBuf[kPathMax], globalBuf[kPathMax], other[kPathMax];
    int companyFile = 0;
    const char* acq = CompanyOrGlobalFile(acquirerBuf, sizeof acquirerBuf, companyCode, traits.acquirerFileName,
                                          &companyFile);
    char relative[kPathMax];
    std::snprintf(relative, sizeof relative, "config/%s", traits.acquirerFileName);
    const char* global = ConfigFilePath(globalBuf, sizeof globalBuf, relative);

    c->currencyCode = GetInt("Credito", "CodigoMoeda", -1, acq);
    // The currency is looked for in [Credito], then in [Geral], then in the environment, with -1
    // meaning "not set" at each step. A configured 0 therefore ends the search, and "DOLAR" in the
    // environment gives 1.
    if (c->currencyCode == -1) c->currencyCode = GetInt("Geral", "CodigoMoeda", -1, acq);
    if (c->currencyCode == -1) {
        char currency[16];
        NV_EnvGet(currency, sizeof currency, "TVOMOEDA");
        c->currencyCode = std::strcmp(currency, "DOLAR") == 0 ? 1 : 0;
    }
    c->undoLoop = GetInt("Geral", "LoopDesfazimento", 1, acq);
    c->internetPurchase = GetInt("Geral", "CompraViaInternet", 0, acq);
    c->minPinDigits = GetInt("Geral", "MinimoDigitosPin", 0, acq);
    c->maxPinDigits = GetInt("Geral", "MaximoDigitosPin", 0, acq);
    c->decimalPlaces = GetInt("Geral", "NumeroCasasDecimais", 0, acq);

    const char* cfg = TarvoCfg();
    c->reducedTicket = ReadCompanyFirstInt(companyCode, "HabilitaTicketReduzido", "Config", 0, cfg);
    c->reducedTicketLines = ReadCompanyFirstInt(companyCode, "LinhasTicketReduzido", "Config", 0, cfg);
    if (const char* p = ConfigFilePath(other, sizeof other, "config/consultacdc.ini"))
        c->printConsultation = ReadCompanyFirstInt(companyCode, "HabilitaImpressaoConsulta", "Geral", 0, p);
    if (const char* p = ConfigFilePath(other, sizeof other, "config/cadastroestab.ini")) {
        GetText(companyCode, "Nome", "", c->name, sizeof c->name, p);
        GetText(companyCode, "Endereco", "", c->address, sizeof c->address, p);
        GetText(companyCode, "Telefone", "", c->telephone, sizeof c->telephone, p);
    }
    if (const char* p = ConfigFilePath(other, sizeof other, "config/tabusomk.ini")) {
        char moduleSection[16];
        std::snprintf(moduleSection, sizeof moduleSection, "%d", moduleId);
        // Here the section is the module's number and the key is the company code, the other way
        // round from the company-first settings.
        c->mkUsage = GetInt(moduleSection, companyCode, 0, p);
    }

    if (const char* extra = ConfigFilePath(other, sizeof other, traits.extraSettingsPath)) {
        c->voucherCodeCollection = ReadCompanyFirstInt(companyCode, "ColetaCodigoVoucher", "Geral", 0, extra);
        char kind[11];
        GetText(companyCode, "TipoTermDigitado", "", kind, sizeof kind, extra);
        // "PDV" is the default of the last step only, so an empty result from the company's
        // section can be told from a real one.
        if (kind[0] == '\0') GetText("Geral", "TipoTermDigitado", "PDV", kind, sizeof kind, extra);
        c->typedTerminalKind = TypedTerminalKind(kind);
        c->multiBrandEnabled = ReadCompanyFirstInt(companyCode, "MBHabilitada", "Geral", 0, extra);
        c->carnetPayment = ReadCompanyFirstInt(companyCode, "PagamentoCarne", "Geral", 0, extra);
        GetText(companyCode, "EstabelecimentoCarne", "", c->carnetEstablishment, sizeof c->carnetEstablishment, extra);
        c->boardingFeeLimitCheck = ReadCompanyFirstInt(companyCode, "ConsisteLimiteTaxaEmbarque", "Geral", 1, extra);
        if (traits.readsTraceTagEmv)
            c->traceTagEmv = ReadCompanyFirstInt(companyCode, "TraceTagEmv", "Geral", 0, extra);
    } else {
        // These two need setting by hand: the zeroed record would leave a zero byte where the
        // character '0' is expected, and the boarding check off where its default is on.
        c->typedTerminalKind = '0';
        c->boardingFeeLimitCheck = 1;
    }
    // The establishment for carnet payments is entered in the establishment table under the same
    // company, next to the one RegisterCompanyFromCnf enters from the company record.
    if (c->carnetEstablishment[0]) InsereEmpresaEstab(companyCode, c->carnetEstablishment);

    LoadCreditProductSwitches(acq, c->credit, &c->boardingFeeLimitCheck);
    LoadDebitProductSwitches(acq, c->debit);
    c->unknownBrandSending = GetInt("MultiBandeira", "EnvioBandeiraDesconhecida", 0, acq);
    // Kept module-wide, read again with every company's record: switched without a restart.
    g_config.traceRecording = GetInt(traits.configSection, "HabilitaGravacaoTrace", 0, cfg);
    // The company's own file is asked first, when there is one, and the global file answers when
    // it says nothing. This is the one acquirer setting here that falls through from one file to
    // the other.
    c->bilingualMode = -1;
    if (companyFile) {
        const char* own = CompanyOrGlobalFile(companyBuf, sizeof companyBuf, companyCode, traits.acquirerFileName,
                                              nullptr);
        c->bilingualMode = GetInt("Geral", "ModoBilingue", -1, own);
    }
    if (c->bilingualMode == -1) c->bilingualMode = GetInt("Geral", "ModoBilingue", 0, global);

    // Makes sure the directory exists, open to its owner alone. The result is not examined, so a
    // failure here does not cost the company its configuration.
    NV_PathMkdirEx(ResolveBasePath("/tarvo/./estatist"), 1, 0700);
    return c;
}

// ----- company configuration ---------------------------------------------------------------------

int ReadCompanyRecord(const char* companyCode, int moduleId, uint8_t* record)
{
    LogText text;
    char relative[32];
    // The caller's buffer must hold kCompanyRecordSize bytes. It can contain data even when 0
    // comes back, as the checks run after the read, so callers wipe it in both cases.
    if (!record || BuildCompanyRecordPath(companyCode, relative, sizeof relative) != NV_SUCCESS) {
        Audit("ReadCompanyRecord", __LINE__, "Conf. da empresa recusada: codigo invalido");
        return 0;
    }
    char buffer[kPathMax];
    const char* path = ConfigFilePath(buffer, sizeof buffer, relative);
    // A record the installation lacks or cannot use: told once per file and state (audit and
    // operator), the terminal refused every time.
    auto refuse = [&](const char* reason) {
        ReportInstallationRefusal(path ? path : relative, reason, kAuditId, "ReadCompanyRecord", __FILE__, __LINE__);
        return 0;
    };
    NV_FILE* file = nullptr;
    if (!path || NV_FileOpen(&file, path, NV_FILE_READ | NV_FILE_OPEN_EXISTING, nullptr) != NV_SUCCESS)
        return refuse(FormatLogText(text, "Nao existe conf. da empresa %s", companyCode).text);
    // The record is the file's first 688 bytes: a failed or short read refuses it.
    int64_t size = -1;
    // The file size serves just the refusal message; what decides is the number of bytes read. A
    // longer file is accepted, and -1 is shown when the size could not be found out.
    size_t got = 0;
    NV_FileGetSize(&file, &size);
    const NV_RESULT rc = NV_FileRead(&file, &got, record, kCompanyRecordSize);
    NV_FileClose(&file);
    if (rc != NV_SUCCESS || got != kCompanyRecordSize)
        return refuse(FormatLogText(text, "Conf. da empresa %s recusada: %lld bytes em vez de %zu", companyCode,
                                    static_cast<long long>(size), kCompanyRecordSize)
                          .text);
    char why[96];
    if (!CheckCompanyRecord(record, moduleId, why, sizeof why))
        return refuse(FormatLogText(text, "Conf. da empresa %s recusada: %s", companyCode, why).text);
    // A record that passes ends the refusal noted for this file, so a later one is reported again.
    ClearInstallationRefusal(path);
    return 1;
}

// Builds the new record and the new acquirer configuration completely before it touches the entry,
// so a failure returns 0 and leaves the old data in use. On success the entry owns both, and the
// old ones are wiped and freed. It then refreshes the options kept in the entry itself.
int ReloadCompanyConfig(CompanyTableEntry& entry)
{
    const ModuleTraits& traits = Traits();
    char code[9];
    EntryCompanyCode(entry, code);
    auto* record = static_cast<uint8_t*>(NV_MemMalloc(kCompanyRecordSize));
    if (!record) return 0;
    AcquirerConfig* acquirer = nullptr;
    // The order matters for the clean-up: the configuration is built last, so when either step
    // fails there is no acquirer record to release, just the company record.
    if (!ReadCompanyRecord(code, traits.moduleId, record) || !(acquirer = BuildAcquirerConfig(code, traits.moduleId))) {
        NV_MemWipe(record, kCompanyRecordSize);
        NV_MemFree(record);
        return 0;
    }

    if (entry.companyRecord) {
        const uint8_t* oldBlock = CompanyRecordModuleBlock(entry.companyRecord, traits.moduleId);
        const uint8_t* newBlock = CompanyRecordModuleBlock(record, traits.moduleId);
        // Only this module's block is compared, so a change elsewhere in the record replaces the
        // data without dropping the tables.
        if (std::memcmp(oldBlock, newBlock, kCompanyRecordModuleBlockSize) != 0) {
            // The company's data changed: its tables belong to the old data.
            FreeEstablishmentTables(entry);
            // With both versions at zero no table counts as sent or loaded any more, and the state
            // asks for a new opening.
            std::memset(entry.sentTableVersion, 0, sizeof entry.sentTableVersion);
            std::memset(entry.loadedTableVersion, 0, sizeof entry.loadedTableVersion);
            entry.state = kEstabOpenRequested;
        }
        NV_MemWipe(entry.companyRecord, kCompanyRecordSize);
        NV_MemFree(entry.companyRecord);
    }
    entry.companyRecord = record;
    if (entry.acquirerConfig) {
        NV_MemWipe(entry.acquirerConfig, sizeof(AcquirerConfig));
        NV_MemFree(entry.acquirerConfig);
    }
    entry.acquirerConfig = acquirer;

    const char* cfg = TarvoCfg();
    // The order is reversed here: the module's section decides first, and the company's section is
    // read only when that gives -1. The default is to print.
    int print = GetInt(traits.configSection, "ImprimeTicketCliente", -1, cfg);
    if (print == -1) print = GetInt(code, "ImprimeTicketCliente", 1, cfg);
    entry.printCustomerReceipt = print;
    entry.defaultBrandEnabled = ReadCompanyFirstInt(code, "BandeiraPadraoHabilitada", "Geral", 0, cfg);
    entry.topUpEnvironment = ReadCompanyFirstInt(code, "AmbienteRecargaPOS", "Geral", 0, cfg);
    ReadFleetSettings(entry);
    if (traits.readsEmvFallbackOptions) LoadEmvFallbackOptions(code, &entry.emvFallback);
    // BuildAcquirerConfig has just filled the blocks from the acquirer file. With tables still
    // loaded they must be set again by the usual choice between local file and Terminal record; if
    // the tables were freed above, this is skipped.
    if (TablesLoaded(entry)) LoadCompanyAcquirerConfig(entry);
    return 1;
}

// Chooses the source of the credit and debit blocks. With local configuration enabled and an
// acquirer file present, the file rules and its values are carried into the Terminal record;
// otherwise the blocks are derived from the Terminal record, which needs the tables loaded.
void LoadCompanyAcquirerConfig(CompanyTableEntry& entry)
{
    if (!entry.acquirerConfig) return;
    if (g_config.localConfigEnabled) {
        char code[9], buffer[kPathMax];
        EntryCompanyCode(entry, code);
        const char* path = CompanyOrGlobalFile(buffer, sizeof buffer, code, Traits().acquirerFileName, nullptr);
        if (path && NV_PathExists(path)) {
            // The stamp is taken before the file is read. A change made during the reading then
            // shows as a different stamp at the next check and is picked up.
            FileStamp(path, entry.acquirerFileStamp);
            LoadBlocksFromFile(entry, path);
            AtribuiConfigLocal(entry);
            return;
        }
    }
    if (!TablesLoaded(entry)) return;
    DeriveCreditBlockFromTerminal(entry);
    DeriveDebitBlockFromTerminal(entry.tables.terminal, entry.acquirerConfig->debit);
    RefreshPreDatedDates(entry);
}

void VerificaConfigLocal(CompanyTableEntry& entry, int64_t now)
{
    if (!g_config.localConfigEnabled || !entry.acquirerConfig) return;
    // More than the interval has to pass: with 3600 seconds, a check 3600 seconds after the last
    // one does nothing and one at 3601 goes on.
    if (now - entry.lastLocalCheck <= g_config.localConfigInterval) return;
    // Set before the file is looked for, so a missing or unchanged file also waits a whole
    // interval until the next look.
    entry.lastLocalCheck = now;
    char code[9], buffer[kPathMax];
    EntryCompanyCode(entry, code);
    const char* path = CompanyOrGlobalFile(buffer, sizeof buffer, code, Traits().acquirerFileName, nullptr);
    if (!path || !NV_PathExists(path)) return;
    uint8_t stamp[kAcquirerFileStampSize];
    FileStamp(path, stamp);
    // Any difference counts, not just a newer time, so restoring an older file or switching
    // between the company's and the global file also leads to a new reading.
    if (std::memcmp(stamp, entry.acquirerFileStamp, sizeof stamp) == 0) return;
    LogText text;
    Audit("VerificaConfigLocal", __LINE__, FormatLogText(text, "leu config:%s", path).text);
    std::memcpy(entry.acquirerFileStamp, stamp, sizeof stamp);
    LoadBlocksFromFile(entry, path);
    AtribuiConfigLocal(entry);
}

void AtribuiConfigLocal(CompanyTableEntry& entry)
{
    if (Traits().auditsLocalConfig) Audit("AtribuiConfigLocal", __LINE__, "Config local habilitado");
    ApplyAcquirerConfigToTerminal(entry);
}

void ReadCompanyBlocks(const char* companyCode, int32_t* voucher, int32_t* debit)
{
    // Both answers start at 0, meaning not blocked, and stay so when blocking is disabled, the
    // path cannot be built or the code is invalid. Either output pointer may be null.
    int32_t v = 0, d = 0;
    char buffer[kPathMax];
    const char* path = ConfigFilePath(buffer, sizeof buffer, Traits().blockSettingsPath);
    if (g_config.blockingEnabled && path && IsValidCompanyCode(companyCode)) {
        v = GetInt("Voucher", companyCode, 0, path);
        d = GetInt("Debito", companyCode, 0, path);
    }
    if (voucher) *voucher = v;
    if (debit) *debit = d;
}

void ComputePreDatedLimits(const CompanyTableEntry& entry, char out[9])
{
    // The Terminal record's days are the fallback for every case below; without that record it is
    // 0 days, which gives today's date.
    const int terminalDays = entry.tables.terminal ? AtoiN(entry.tables.terminal + kTerminalLatestDays, 2) : 0;
    int days = terminalDays;
    if (entry.companyRecord) {
        const uint8_t* f = entry.companyRecord + kCompanyRecordPreDatedLimitOffset;
        // Three digits and a zero byte are a number of days: "045" gives 45, and "000" gives the
        // Terminal's days. Four digits are a month and day instead, so the fourth byte decides
        // between the two forms.
        if (IsDigits(f, 3) && f[3] == 0) {
            days = (f[0] - '0') * 100 + (f[1] - '0') * 10 + (f[2] - '0');
            if (days == 0) days = terminalDays;
        } else if (IsDigits(f, 4)) {
            const int month = (f[0] - '0') * 10 + (f[1] - '0');
            const int day = (f[2] - '0') * 10 + (f[3] - '0');
            const struct tm today = LocalDayPlus(0);
            // A day the calendar does not have (31 February) is no limit: the Terminal's days.
            const bool valid = day >= 1 && day <= CalendarDaysInMonth(today.tm_year + 1900, month);
            // The date is taken in the current year, and today itself still counts. On 10 March
            // 2025, "1225" gives "25122025", while "0115" has passed and the Terminal's days
            // apply; it does not roll over to next year.
            const bool earlier = month < today.tm_mon + 1 || (month == today.tm_mon + 1 && day < today.tm_mday);
            if (valid && !earlier) {
                PutDdmmyyyy(out, day, month, today.tm_year + 1900);
                return;
            }
        }
    }
    FormatDdmmyyyy(LocalDayPlus(days), out);
}

int HasMultiBrandFile(const char* companyCode)
{
    char buffer[kPathMax];
    const char* path = CompanyOrGlobalFile(buffer, sizeof buffer, companyCode, "multibandeira.ini", nullptr);
    return path && NV_PathExists(path) ? 1 : 0;
}

int IsIssuerEnabled(const CompanyTableEntry& entry, const char* issuerCode)
{
    if (!issuerCode) return 0;
    if (entry.multiBrandFile) {
        char code[9];
        EntryCompanyCode(entry, code);
        // The brand lookup gets a three-character code: "35" becomes "035". The test on the first
        // character keeps an empty code from being read past its terminator.
        const char issuer[4] = {'0', issuerCode[0], issuerCode[0] ? issuerCode[1] : '\0', '\0'};
        return IsCardBrandAccepted(code, issuer) ? 1 : 0;
    }
    // Without a multi-brand file, codes beginning with 35 or 36 are refused and the rest accepted.
    return (std::strncmp(issuerCode, "35", 2) == 0 || std::strncmp(issuerCode, "36", 2) == 0) ? 0 : 1;
}

// Returns a table of fixed-width records, each with its terminator, which the caller frees with
// NV_MemFree; count tells how many are filled. Null with a count of 0 means no usable BIN, an
// invalid code or no memory.
char* LoadPrivateLabelBins(const char* companyCode, int32_t* count)
{
    if (count) *count = 0;
    if (!IsValidCompanyCode(companyCode)) return nullptr;
    const ModuleTraits& traits = Traits();
    char relative[kPathMax], companyBuf[kPathMax], globalBuf[kPathMax];
    std::snprintf(relative, sizeof relative, "config/empresas/%s/%s", companyCode, traits.privateLabelFileName);
    const char* path = ConfigFilePath(companyBuf, sizeof companyBuf, relative);
    int wanted = path ? GetInt("Geral", "NumeroBins", 0, path) : 0;
    // A missing or zero NumeroBins in the company's file sends the search to the global one. Path
    // moves along with the count, so the list is read from the file that gave the number.
    if (wanted == 0) {
        std::snprintf(relative, sizeof relative, "config/%s", traits.privateLabelFileName);
        path = ConfigFilePath(globalBuf, sizeof globalBuf, relative);
        wanted = path ? GetInt("Geral", "NumeroBins", 0, path) : 0;
    }
    if (wanted <= 0 || !path) return nullptr;
    char bins[700];
    GetText("Geral", "Bins", "", bins, sizeof bins, path);
    // Every item takes at least two characters ("x;"), so the list holds at most 350.
    if (wanted > int(sizeof bins / 2)) wanted = int(sizeof bins / 2);
    // Sized for the number announced, which is an upper limit: skipped items leave records at the
    // end unused.
    auto* table = static_cast<char*>(NV_MemMalloc(size_t(wanted) * (kPrivateLabelRecordWidth + 1)));
    if (!table) return nullptr;
    int n = 0;
    const char* item = bins;
    // An item counts once a ';' closes it, so the list needs one after its last item too. Skipped
    // items do not use up the announced number, because n grows only with an accepted one.
    for (const char* end; n < wanted && (end = std::strchr(item, ';')) != nullptr; item = end + 1) {
        const size_t length = size_t(end - item);
        char text[64];
        if (length == 0 || length >= sizeof text) continue;  // an empty item would cover every card
        std::memcpy(text, item, length);
        text[length] = '\0';
        const char* hyphen = std::strchr(text, '-');
        bool digits = true;
        // Only the first hyphen is let through, so "6062-6065" passes and "60-61-62" is refused
        // for its second one.
        for (size_t i = 0; i < length; ++i)
            if (!(text + i == hyphen) && (text[i] < '0' || text[i] > '9')) digits = false;
        // A range with an empty end ("-", "6062-", "-6062") would reach from or to every card.
        if (hyphen && (hyphen == text || hyphen[1] == '\0')) digits = false;
        if (!digits) {
            LogText log;
            Audit("LoadPrivateLabelBins", __LINE__, FormatLogText(log, "Bin private label invalido [%.20s]", text).text);
            continue;
        }
        char* record = TableRecord(table, kPrivateLabelRecordWidth, n);
        std::memset(record, ' ', kPrivateLabelRecordWidth);
        record[kPrivateLabelRecordWidth] = '\0';
        const char* low = text;
        const char* high = text;
        if (hyphen) {
            // Overwriting the hyphen splits the copy into two texts, "6062" and "6065" for
            // "6062-6065". Without a hyphen both ends point to the same BIN.
            text[hyphen - text] = '\0';
            high = hyphen + 1;
        }
        BinRangeBounds(record, record + 16, 16, low, high);
        // Bytes 32 and 33 follow the two 16-byte bounds; the rest of the record keeps the blanks
        // set above.
        record[32] = '0';
        record[33] = '9';
        ++n;
    }
    if (n == 0) {
        NV_MemFree(table);
        return nullptr;
    }
    if (count) *count = n;
    return table;
}

// ----- "TabEstab" -------------------------------------------------------------------------------

int RegisterCompanyFromCnf(const char* companyCode, const char* fileName)
{
    // The name must be exactly the 8-character code followed by ".cnf", so the record read through
    // the code belongs to the file that was found.
    if (!IsValidCompanyCode(companyCode) || !fileName || std::strncmp(fileName, companyCode, 8) != 0 ||
        std::strcmp(fileName + 8, ".cnf") != 0)
        return 0;
    uint8_t record[kCompanyRecordSize];
    const int moduleId = Traits().moduleId;
    int entered = 0;
    if (ReadCompanyRecord(companyCode, moduleId, record)) {
        char block[kCompanyRecordModuleBlockSize + 1];
        std::memcpy(block, CompanyRecordModuleBlock(record, moduleId), kCompanyRecordModuleBlockSize);
        // InsereEmpresaEstab is given the block as text, hence the extra byte for a terminator.
        block[kCompanyRecordModuleBlockSize] = '\0';
        InsereEmpresaEstab(companyCode, block);
        entered = 1;
    }
    // Reached whether or not the record was accepted, since a refused one may have left data in
    // the buffer.
    NV_MemWipe(record, sizeof record);
    return entered;
}

int ScanCompanyRecords()
{
    g_recordsLoaded = false;
    int entered = 0;
    NV_DIR_ITERATOR* it = nullptr;
    if (NV_PathDirOpen(&it, ResolveBasePath("/tarvo/./config")) == NV_SUCCESS) {
        NV_PathDirSetFilter(&it, NV_DIR_FILTER_WILDCARD, "*.cnf");
        while (NV_PathDirRead(&it) == NV_SUCCESS) {
            const char* name = it->entryName;
            // Eight characters of code and four of ".cnf". Other lengths are passed over silently,
            // while a name of the right length with a bad code is audited.
            if (std::strlen(name) != 12) continue;
            char code[9];
            std::memcpy(code, name, 8);
            code[8] = '\0';
            if (!IsValidCompanyCode(code)) {
                LogText text;
                Audit("ScanCompanyRecords", __LINE__, FormatLogText(text, "Nome de conf. invalido [%.12s]", name).text);
                continue;
            }
            entered += RegisterCompanyFromCnf(code, name);
        }
        NV_PathDirClose(&it);
    }
    // Set even when the directory could not be opened, so the flag means that the scan has ended,
    // not that a company was found.
    g_recordsLoaded = true;
    return entered;
}

void StartCompanyScan()
{
    // The scan ends by itself; nobody waits for it. Until it has, the records read as not loaded.
    g_recordsLoaded = false;
    const NV_RESULT rc = NV_ThreadInit(nullptr, ScanThread, nullptr, nullptr);
    // When the thread cannot be created the failure is reported and the flag stays false, since a
    // scan that runs to its end is what sets it.
    if (rc != NV_SUCCESS) erro_cria_thread("TabEstab", rc, 1);
}

bool CompanyRecordsLoaded()
{
    return g_recordsLoaded;
}

void ResetModuleConfigForTest()
{
    std::memset(&g_config, 0, sizeof g_config);
    g_recordsLoaded = false;
}
