// company_opening.cpp - company entries, opening, sign-on and the opening's replies (see
// company_opening.h).
#include "company_opening.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acquirer.h"
#include "audit.h"
#include "aux_routines.h"
#include "context.h"
#include "emv_parameter_files.h"
#include "transaction_log.h"
#include "utilities.h"
#include "base_directory.h"
#include "company_table.h"
#include "console_status.h"
#include "exchange_expiry.h"
#include "installation_refusals.h"
#include "../messages/montamsg.h"
#include "nbibllog.h"
#include "nv_inifile.h"
#include "nv_memory.h"
#include "nv_string.h"
#include "pdv_reception.h"
#include "server_core.h"
#include "service_fields.h"
#include "timeout_table.h"
#include "trace_routing.h"
#include "trn_requests.h"
#include "tvodravo.h"

namespace {

const char kTraceId[] = "tvodravo";
const char kTarvoIni[] = "/tarvo/./config/tarvo.ini";
const char kBinListLoadItem[] = "1;3;4;";
constexpr size_t kProductValueSize = 49;  // values of at most 48 characters

void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kTraceId, function, __FILE__, line);
}

void Report(const char* function, int line, const char* text)
{
    Audit(function, line, text);
    WriteFrontEndMessage(kTraceId, function, __FILE__, line, text);
}

// "config/empresas/<C>/<name>" (C checked by the caller).
void CompanyFile(const char* company, const char* name, char* out, size_t size)
{
    std::snprintf(out, size, "%s/%.8s/%s", ResolveBasePath(kBankCompaniesDir), company, name);
}

const char* ConfigPath()
{
    return ResolveBasePath(kBankConfigPath);
}

const char* GeneralAcquirerFile()
{
    return ResolveBasePath(kBankEstablishmentPath);
}

// An integer of section section, or (when it gives the default -1) of the fallback section.
int IntWithFallback(const char* section, const char* key, const char* fallback, int fallbackDefault,
                    const char* path)
{
    // The -1 stands for a missing key, so a key that really holds -1 is passed over in the same
    // way.
    const int value = NV_InifileGetInt(section, key, -1, path);
    return value != -1 ? value : NV_InifileGetInt(fallback, key, fallbackDefault, path);
}

// The probe key picks one file and the whole set is read from it; keys are not mixed between the
// company's file and the general one. A switch that is not turned on keeps what the caller had put
// in out.
void ReadSwitches(const char* company, const char* section, const char* probe, const char* const* keys,
                  const char* const* defaults, size_t count, char* out)
{
    char path[512];
    choose_product_ini(company, path, sizeof path, section, probe);
    for (size_t i = 0; i < count; ++i) {
        char value[kProductValueSize] = "";
        NV_InifileGetString(section, keys[i], defaults[i], value, sizeof value, path);
        parse_switch(value, &out[i]);
    }
}

}  // namespace

// ----- entries -----------------------------------------------------------------------------------

SignOnTerminal SignOnTerminalOfRequest()
{
    // The slot is stored low byte first: 0x34 0x12 is slot 0x1234.
    const uint8_t* r = Bank().request;
    SignOnTerminal t = {};
    t.slot = uint16_t(r[kReqSlot] | (r[kReqSlot + 1] << 8));
    std::memcpy(t.terminalId, r + kReqTerminalId, 8);
    std::memcpy(t.terminalNumber, r + kReqTerminalNumber, 3);
    t.keyByte = r[kReqKeyByte];
    return t;
}

// Takes from a log record the same data that SignOnTerminalOfRequest takes from the request, so a
// company can be signed on when the request in hand is not that terminal's.
SignOnTerminal SignOnTerminalOfRecord(const uint8_t* main)
{
    SignOnTerminal t = {};
    t.slot = uint16_t(main[kLogSlot] | (main[kLogSlot + 1] << 8));
    std::memcpy(t.terminalId, main + kLogTerminalId, 8);
    std::memcpy(t.terminalNumber, main + kLogTerminalNumber, 3);
    t.keyByte = main[kLogKeyByte];
    return t;
}

// Compares exactly 8 bytes, so companyCode needs 8 readable bytes but no ending zero. The result
// is the entry's state, and callers use it as found or not found: kCompanyUnknown has to be zero
// and the states of entries in the table non-zero.
int find_company_entry(const char* companyCode, int32_t* index)
{
    const BankModule& b = Bank();
    for (int32_t i = 0; companyCode && i < b.companyCount; ++i) {
        if (std::memcmp(b.companies[i].companyCode, companyCode, 8) != 0) continue;
        if (index) *index = i;
        return b.companies[i].state;
    }
    return kCompanyUnknown;
}

int close_company_entry()
{
    int32_t index = -1;
    if (!find_company_entry(reinterpret_cast<const char*>(Bank().request + kReqCompany), &index)) return 0;
    // Only the state changes. The entry keeps its record and tables, and the indexes of the others
    // do not shift.
    Bank().companies[index].state = kCompanyClosed;
    return 1;
}

// Reads the company's record whole into memory that the caller then owns and gives back with
// NV_MemFree. Null means that the company cannot be opened; nothing stays allocated in that case.
uint8_t* load_company_cnf(const char* path)
{
    // A record the installation lacks or cannot use is told once per file and state (audit and
    // operator); the terminal is refused every time.
    char reason[192];
    // The file name starts with the company code, and the messages show its first 8 characters.
    const char* name = std::strrchr(path, '/');
    name = name ? name + 1 : path;
    auto refuse = [&](const char* why) -> uint8_t* {
        std::snprintf(reason, sizeof reason, "Conf. da empresa %.8s recusada: %s", name, why);
        ReportInstallationRefusal(path, reason, kTraceId, "abre_pdv", __FILE__, __LINE__);
        return nullptr;
    };
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::snprintf(reason, sizeof reason, "Nao existe conf. da empresa %.8s", name);
        ReportInstallationRefusal(path, reason, kTraceId, "abre_pdv", __FILE__, __LINE__);
        return nullptr;
    }
    auto* record = static_cast<uint8_t*>(NV_MemMalloc(kCompanyCnfSize));
    if (!record) {
        std::fclose(f);
        return nullptr;
    }
    const size_t n = std::fread(record, 1, kCompanyCnfSize, f);
    std::fclose(f);
    char why[96];
    // A short file is refused before its texts are looked at, because the rest of the buffer was
    // never filled.
    if (n != kCompanyCnfSize) {
        NV_MemFree(record);
        std::snprintf(why, sizeof why, "%zu bytes em vez de %zu", n, kCompanyCnfSize);
        return refuse(why);
    }
    if (!CheckCompanyRecordTexts(record, why, sizeof why)) {
        NV_MemFree(record);
        return refuse(why);
    }
    // Forgetting the earlier refusal lets a later failure of the same file be told again.
    ClearInstallationRefusal(path);
    return record;
}

// ----- switches ----------------------------------------------------------------------------------

void parse_switch(const char* value, char* sw)
{
    // Can only turn a switch on: any other text leaves *sw alone, so the caller must set it to '0'
    // first. "sim", "SIM" and "1" turn it on; "S" and "0" do not.
    if (value && (NV_StrCaseCompare(value, "Sim") == 0 || value[0] == '1')) *sw = '1';
}

void choose_product_ini(const char* companyCode, char* path, size_t size, const char* section, const char* probeKey)
{
    // The company's file counts for a section only when it gives the probe key a value. Without
    // one, its other keys in that section are ignored too and path ends as the general file.
    CompanyFile(companyCode, "dravonel.ini", path, size);
    char value[kProductValueSize] = "";
    if (file_exists(path) && NV_InifileGetString(section, probeKey, "", value, sizeof value, path) > 0 && value[0])
        return;
    std::snprintf(path, size, "%s", GeneralAcquirerFile());
}

void read_credit_switches(const char* companyCode, CompanyTableEntry* entry)
{
    // The position in this list is the position in creditSwitches, and kDefaults runs parallel to
    // it. The assertion below checks the number of keys, not their order, so a key must not be
    // moved alone.
    static const char* const kKeys[] = {"CreditoVista",   "ParceladoJurosEstabelecimento", "ParceladoJurosEmissor",
                                        "Cancelamento",   "PreAutorizacao", "CancelamentoPreAutorizacao",
                                        "CapturaPreAutorizacao"};
    static const char* const kDefaults[] = {"1", "", "", "1", "", "", ""};
    static_assert(sizeof kKeys / sizeof kKeys[0] == sizeof entry->creditSwitches);
    // parse_switch never writes '0', so the off state has to be laid down before the keys are
    // read.
    std::memset(entry->creditSwitches, '0', sizeof entry->creditSwitches);
    ReadSwitches(companyCode, "Credito", "CreditoVista", kKeys, kDefaults, 7, entry->creditSwitches);
}

void read_debit_switches(const char* companyCode, CompanyTableEntry* entry)
{
    // These seven keys fill positions 0 to 6; position 7 is set apart below, from
    // ColetaDataPrimParcela.
    static const char* const kKeys[] = {"DebitoVista",   "ParceladoPrimeiraVista", "ParceladoSemEntrada",
                                        "PreDatado",     "ConsultaSaldo",          "Cancelamento",
                                        "CreditoInstantaneo"};
    static const char* const kDefaults[] = {"1", "", "", "", "", "1", ""};
    std::memset(entry->debitSwitches, '0', sizeof entry->debitSwitches);
    ReadSwitches(companyCode, "Debito", "DebitoVista", kKeys, kDefaults, 7, entry->debitSwitches);
    char path[512];
    choose_product_ini(companyCode, path, sizeof path, "Debito", "DebitoVista");
    char value[kProductValueSize] = "";
    NV_InifileGetString("Debito", "PrazoPrimeiraParcela", "0", value, sizeof value, path);
    entry->firstInstallmentTerm = uint16_t(std::strtoul(value, nullptr, 10));
    // The switch that asks for the first instalment's date is read only without a fixed term. With
    // "30" the term is 30 and switch 7 stays '0'; a missing key or a text without a number gives
    // 0, and the switch is read.
    if (entry->firstInstallmentTerm == 0) {
        value[0] = '\0';
        NV_InifileGetString("Debito", "ColetaDataPrimParcela", "", value, sizeof value, path);
        parse_switch(value, &entry->debitSwitches[7]);
    }
}

// ----- opening -----------------------------------------------------------------------------------

int abre_pdv(int32_t* index, char* errorText)
{
    // The text is only emptied here; the reasons of a refusal go to the audit and the operator.
    if (errorText) errorText[0] = '\0';
    return open_company(reinterpret_cast<const char*>(Bank().request + kReqCompany), SignOnTerminalOfRequest(), index);
}

namespace {

// Steps 3 to 10 of an opening: a new entry at the end of the table; 1 when it was taken in.
int CreateCompanyEntry(const char* company, const char* cnfPath, int32_t* index)
{
    // The entry is prepared in the first free place, beyond companyCount, where find_company_entry
    // does not see it. Each failure after that clears the place and returns 0 with the count
    // unchanged, so the next opening uses the same place again.
    BankModule& b = Bank();
    const int32_t at = b.companyCount;
    // Growing the table moves it: the current entry is found again by its index.
    const int32_t current = b.currentCompany ? int32_t(b.currentCompany - b.companies) : -1;
    void* array = b.companies;
    if (!AumentaMemTabEmpresaSeNecessario(at, &b.companyLimit, &array)) {
        WriteFrontEndMessage(kTraceId, "abre_pdv", __FILE__, __LINE__, "Limite de empresas excedido");
        return 0;
    }
    b.companies = static_cast<CompanyTableEntry*>(array);
    if (current >= 0) b.currentCompany = &b.companies[current];

    CompanyTableEntry& e = b.companies[at];
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.companyCode, company, 8);
    e.cnf = load_company_cnf(cnfPath);
    if (!e.cnf) {
        std::memset(&e, 0, sizeof e);
        return 0;
    }

    char own[512];
    // The company's own file wins whenever it exists. Without it the general file serves, unless
    // TipoConfTarvo is "multiempresa": then no file is acceptable and the opening is refused under
    // the name of the company's own file.
    CompanyFile(company, "dravonel.ini", own, sizeof own);
    const char* acquirerFile = GeneralAcquirerFile();
    if (file_exists(own)) {
        acquirerFile = own;
    } else {
        char kind[21] = "";
        NV_InifileGetString("Config", "TipoConfTarvo", "monoempresa", kind, sizeof kind, ConfigPath());
        if (NV_StrCaseCompare(kind, "multiempresa") == 0) acquirerFile = nullptr;
    }
    if (!acquirerFile || !read_establishment_code(acquirerFile, e.networkCode, e.establishment)) {
        const char* named = acquirerFile ? acquirerFile : own;
        ReportInstallationRefusal(named,
                                  file_exists(named) ? "sem [geral] CodigoEstabelecimento" : "arquivo nao existe",
                                  kTraceId, "abre_pdv", __FILE__, __LINE__);
        // The record must be freed before the entry is cleared, since the entry holds the only
        // pointer to it.
        NV_MemFree(e.cnf);
        std::memset(&e, 0, sizeof e);
        return 0;
    }
    // Tables may have been loaded in part when this fails, so they are released along with the
    // record.
    if (!CarregaInfoTabelasAtuais(&e)) {
        Report("abre_pdv", __LINE__, "Erro na tentativa de carregar tabelas na memoria");
        FreeAcquirerTables(&e.tables);
        NV_MemFree(e.cnf);
        std::memset(&e, 0, sizeof e);
        return 0;
    }
    if (acquirerFile) ClearInstallationRefusal(acquirerFile);
    // From here on the entry is part of the table. What follows only reads settings with defaults
    // and cannot fail the opening.
    ++b.companyCount;

    char tarvoIni[512];
    CompanyFile(company, "tarvo.ini", tarvoIni, sizeof tarvoIni);
    char serviceU[20] = "";
    // One file is read, the company's tarvo.ini if it exists, else the general one. After
    // upper-casing, anything but "NAO" turns the service on; a missing key takes the default and
    // leaves it off.
    NV_InifileGetString("Servicos", "EnviaServicoU", "NAO", serviceU, sizeof serviceU,
                        file_exists(tarvoIni) ? tarvoIni : ResolveBasePath(kTarvoIni));
    NV_StrToUpper(serviceU);
    e.sendServiceU = std::strcmp(serviceU, "NAO") == 0 ? 0 : 1;
    b.currentCompany = &e;

    // The company code serves as an ini section name too, so it needs a copy with an ending zero.
    char section[9] = {};
    std::memcpy(section, company, 8);
    read_credit_switches(section, &e);
    read_debit_switches(section, &e);
    // Read from the company's section alone: unlike the two settings after it, this one has no
    // fallback section.
    e.blockChip = NV_InifileGetInt(section, "BloqueiaChipDravonel", 0, ConfigPath());
    e.infoCvmPdv = IntWithFallback(section, "InfoCvmPDV", "Geral", 0, ConfigPath());
    e.reducedTicket = IntWithFallback(section, "HabilitaTicketReduzido", "Config", 0, ConfigPath());
    const int mk = IntWithFallback(section, "MkUtilizada", "Geral", 1, GeneralAcquirerFile());
    // Values outside 1 to 3 become 1; a configured 7, for instance, is used as 1.
    e.mkUsed = mk >= 1 && mk <= 3 ? mk : 1;
    // The fallback here is another file, not another section: the company's own file first, and
    // the general one when the key is missing or negative.
    int julian = NV_InifileGetInt("Geral", "EnviaDataJuliana", -1, own);
    if (julian < 0) julian = NV_InifileGetInt("Geral", "EnviaDataJuliana", 0, GeneralAcquirerFile());
    e.sendJulianDate = julian != 0 ? 1 : 0;
    *index = at;
    return 1;
}

}  // namespace

// Finds the company or creates its entry, signs it on and generates its EMV files. A company
// already in the table is signed on again with the record, tables and switches it has; its files
// are not read anew. companyCode must have 8 readable bytes.
int open_company(const char* companyCode, const SignOnTerminal& terminal, int32_t* index)
{
    BankModule& b = Bank();
    char company[9] = {};
    std::memcpy(company, companyCode, 8);
    char cnfPath[64];
    // The code becomes part of paths and ini sections.
    if (BuildCompanyRecordPath(company, cnfPath, sizeof cnfPath) != NV_SUCCESS) return 0;

    int32_t at = -1;
    if (!find_company_entry(company, &at) && !CreateCompanyEntry(company, cnfPath, &at)) return 0;

    CompanyTableEntry& e = b.companies[at];
    e.terminalWaitsLoad = 0;
    e.slot = terminal.slot;
    // The result is not looked at: the opening counts as done even when the sign-on could not go
    // out, and the entry's state tells that it is still needed.
    send_company_signon(&e, terminal);
    if (index) *index = at;

    const int rc = GenerateEmvFiles(&b.companies[at]);
    // A failure here is reported to the audit and the operator, but the company stays open and the
    // result is still 1.
    if (rc != 0) {
        char text[128];
        std::snprintf(text, sizeof text, "Erro %d na tentativa de gerar arquivos EMV (%d)", rc, errno);
        Report("abre_pdv", __LINE__, text);
    }
    return 1;
}

// ----- sign-on -----------------------------------------------------------------------------------

void insert_request_log(const char* companyCode, char mmdd[5])
{
    // Ends the module's work when the record cannot be written, so that no message goes to the
    // host without its log record. A caller that can handle the failure uses
    // try_insert_request_log.
    if (try_insert_request_log(companyCode, mmdd) != 0) FatalErrorExit(4);
}

int try_insert_request_log(const char* companyCode, char mmdd[5])
{
    BankModule& b = Bank();
    uint8_t* main = b.requestLog.main;
    uint8_t* comp = b.requestLog.complement;
    // One moment for the request: the one its message was built with (read now when it carried no
    // date) gives the record's date and time, its day file (so its NSU) and the message's dates
    // and time. A request built before midnight and logged after stays of its day.
    HostBuildState& s = b.build;
    // The reading is stored back in the build state, so a second use for the same message gets the
    // same moment.
    if (s.moment == 0) s.moment = module_clock_now();
    struct tm t;
    local_time_at(s.moment, &t);
    char text[64];
    char day[5] = {}, dateTime[11] = {}, hhmmss[7] = {}, date[9] = {};
    // The month counts from 0 in struct tm. Day 8 of month 3 gives "0308" here, while the record's
    // date further down puts the day first: "0803" and the year.
    std::snprintf(text, sizeof text, "%02d%02d", (t.tm_mon + 1) % 100, t.tm_mday % 100);
    std::memcpy(day, text, 4);
    std::snprintf(text, sizeof text, "%02d%02d%02d", t.tm_hour % 100, t.tm_min % 100, t.tm_sec % 100);
    std::memcpy(hhmmss, text, 6);
    // Month, day and time in one text: "0308" and "140509" give "0308140509", the 10 characters of
    // field 7.
    std::snprintf(dateTime, sizeof dateTime, "%.4s%.6s", day, hhmmss);
    std::snprintf(text, sizeof text, "%02d%02d%04d", t.tm_mday % 100, (t.tm_mon + 1) % 100, (t.tm_year + 1900) % 10000);
    std::memcpy(date, text, 8);
    std::memcpy(main + kLogDate, date, 9);
    std::memcpy(main + kLogTime, hhmmss, 7);
    std::memcpy(comp + kCompTransmission, dateTime, 11);
    char nsu[7] = {};
    char company[9] = {};
    std::memcpy(company, companyCode, 8);
    // The NSU comes out of this call, as text, in three places: nsu for the message, the main
    // record and the complement.
    const int rc = InsertTerminalLog(company, main, comp, day, kLogFieldNsuText, nsu, kLogFieldNsuText,
                                     main + kLogNsu, kLogFieldNsuText, comp + kCompNsuText, 0);
    // The message is left untouched on failure, with its field places still unfilled.
    if (rc != 0) return rc;
    // The message was built before its NSU existed, so the value is put into the place the builder
    // noted; a null place means that the message has no such field. Exactly the field's width is
    // copied, because an ending zero would fall on the next field.
    if (s.field11) std::memcpy(s.field11, nsu, 6);
    if (s.field13) std::memcpy(s.field13, day, 4);
    if (s.field7) std::memcpy(s.field7, dateTime, 10);
    if (s.field12) std::memcpy(s.field12, hhmmss, 6);
    // Five bytes, as the caller's text needs its ending zero.
    std::memcpy(mmdd, day, 5);
    return 0;
}

// Signs on with the terminal of the request in hand. The outcome is left in the entry's state.
void send_company_signon(CompanyTableEntry* entry)
{
    send_company_signon(entry, SignOnTerminalOfRequest());
}

// Builds the sign-on, logs it, enters it in the timeout table and sends it, in that order. Returns
// 1 when it was sent; on 0 the entry is left as kCompanyNeedsSignOn. It takes over module state on
// the way: the request log, the current company and the host request buffer no longer hold what
// the request in hand had put there.
int send_company_signon(CompanyTableEntry* entry, const SignOnTerminal& terminal)
{
    BankModule& b = Bank();
    char company[9] = {};
    std::memcpy(company, entry->companyCode, 8);
    // Nothing is logged or sent when the exchange could not be awaited.
    if (!timeout_table_has_room()) {
        Report("send_company_signon", __LINE__, "Tabela de timeout cheia: abertura da empresa nao enviada");
        entry->state = kCompanyNeedsSignOn;
        return 0;
    }
    uint8_t* main = b.requestLog.main;
    std::memset(&b.requestLog, 0, sizeof b.requestLog);
    main[kLogKeyByte] = terminal.keyByte;
    main[kLogTrnCode] = kTimeoutSignOn;
    main[kLogModuleId] = uint8_t(kBankModuleId);
    std::memcpy(main + kLogTerminalNumber, terminal.terminalNumber, 3);
    std::memcpy(main + kLogTerminalId, terminal.terminalId, 8);
    std::memcpy(main + kLogCompany, company, 8);
    // Takes the digits out of a date text with separators at positions 2 and 5.
    // try_insert_request_log writes the date of the message's own moment over it.
    std::snprintf(reinterpret_cast<char*>(main + kLogDate), 9, "%.2s%.2s%.4s", b.today, b.today + 3, b.today + 6);

    // The company is made the current one before the build, so that the template's builders run
    // with this company in the module state and not the one before it.
    std::memcpy(b.currentCnf, entry->cnf, kCompanyCnfSize);
    b.currentCompany = entry;
    std::memset(b.currentNetworkCode, 0, sizeof b.currentNetworkCode);
    std::memcpy(b.currentNetworkCode, entry->networkCode, sizeof entry->networkCode);
    entry->tableLoadState = 10;

    // The 1 makes the search go by MTI: the first template with "0800" is taken.
    if (monta_msg_host(1, "0800", b.hostRequest) != kIsoOk) {
        entry->state = kCompanyNeedsSignOn;
        return 0;
    }
    const uint16_t length = host_message_length();
    // Set before the record is inserted, so the record enters the log already marked as sent.
    main[kLogState] = kTrnSent;
    InsereEmpresaEstab(company, entry->establishment);
    char mmdd[5] = {};
    insert_request_log(company, mmdd);

    // An exchange still pending for this terminal and company is cancelled first. The search must
    // come before insert_timeout_entry below, or it could find the sign-on's own entry.
    int pending = -1;
    PendingReversal owed = {};
    const bool reverse = find_timeout_entry(1, terminal.terminalId, company, &pending) &&
                         marca_trn_cancelada(pending, &owed) == 1;
    entry->state = kCompanySignOnSent;
    char nsu[7] = {};
    std::memcpy(nsu, main + kLogNsu, 6);
    // The entry is made before the message leaves, so that an answer, however quick, finds its
    // exchange waiting. The NSU used is the one that insert_request_log has just put in the
    // record.
    insert_timeout_entry(terminal.terminalId, nsu, CompanyRecordAnswerTimeout(entry->cnf), company, kTimeoutSignOn,
                         entry->establishment, mmdd, nullptr, b.savedCompany, nullptr, nullptr, 0, 0);
    char routing[kHostRoutingLength + 1];
    // For NSU 123456 the routing text is "00123456".
    std::snprintf(routing, sizeof routing, "00%.6s", nsu);
    send_host_message(0, routing, b.hostRequest, length);
    // The superseded sale's reversal, after the sign-on that was built before it.
    if (reverse) reverse_or_owe("send_company_signon", owed.company, terminal.terminalId, owed.nsu, owed.mmdd);
    return 1;
}

// ----- replies to the core -----------------------------------------------------------------------

void build_terminal_open_reply(uint8_t* cnf, uint16_t* total)
{
    BankModule& b = Bank();
    // The reply starts as a copy of the request's header, so it goes back with the same terminal
    // and company; only the message type and the variable length are changed.
    std::memcpy(b.reply, b.request, kReqHeaderSize);
    b.reply[kReqMessageType] = 0;
    size_t used = kReqHeaderSize;
    used += PutServiceField(b.reply + used, sizeof b.reply - used, 'D', "Terminal Aberto", 15);
    // The "RC" record is the 'C' item itself: its first byte 'R' (82) is the item's length.
    size_t rc = 0;
    // When the record cannot be made, used stays where it was and the reply goes out with the text
    // alone.
    if (FillRcRecord(cnf, kCompanyCnfSize, b.reply + used, sizeof b.reply - used, &rc) == NV_SUCCESS) used += rc;
    const uint16_t variable = uint16_t(used - kReqHeaderSize);
    // Low byte first, and without the header: 300 bytes of items are stored as 0x2C 0x01, while
    // *total counts the header too.
    b.reply[kReqVariableLength] = uint8_t(variable & 0xFF);
    b.reply[kReqVariableLength + 1] = uint8_t(variable >> 8);
    *total = uint16_t(used);
}

// Sends the company's card ranges to the core as one registration message. Without an entry,
// ranges or memory it sends nothing and tells the caller nothing.
void send_bin_list_to_core(CompanyTableEntry* entry)
{
    if (!entry) return;
    uint8_t* list = nullptr;
    int length = BuildBinList(entry, &list);
    if (length <= 0 || !list) {
        // A list may have been allocated even when its length is not positive, so it is freed on
        // this way out too.
        if (list) NV_MemFree(list);
        return;
    }
    auto* message = static_cast<uint8_t*>(NV_MemMallocZero(kBankPosBufferSize));
    if (!message) {
        NV_MemFree(list);
        return;
    }
    message[kReqTrnCode] = kRegistrationTransactionCode;
    std::memcpy(message + kReqCompany, entry->companyCode, 8);
    size_t used = kReqHeaderSize;
    used += PutServiceField(message + used, kBankPosBufferSize - used, 'y', kBinListLoadItem, sizeof kBinListLoadItem - 1);
    // Whole ranges only: a list longer than the message keeps its first ranges.
    int taken = 0;
    // Each range starts with a byte that counts the bytes after it: a 12 means 13 bytes to copy.
    // The added 1 is that count byte, so a range that just fills the buffer is still taken.
    while (taken < length && used + list[taken] + 1u <= kBankPosBufferSize) {
        const size_t item = size_t(list[taken]) + 1;
        // A zero count, or one that points past the end of the list, stops the copying before
        // anything of that range is taken.
        if (list[taken] == 0 || size_t(taken) + item > size_t(length)) break;
        std::memcpy(message + used, list + taken, item);
        used += item;
        taken += int(item);
    }
    if (taken < length) Audit("send_bin_list_to_core", __LINE__, "Lista de faixas maior que a mensagem: cortada");
    const uint16_t variable = uint16_t(used - kReqHeaderSize);
    message[kReqVariableLength] = uint8_t(variable & 0xFF);
    message[kReqVariableLength + 1] = uint8_t(variable >> 8);
    // The ranges are the company's own, also when a mapped request opened it.
    send_core_message(message, uint16_t(used));
    NV_MemFree(message);
    NV_MemFree(list);
}
