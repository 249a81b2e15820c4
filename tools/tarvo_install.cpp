// tarvo_install - makes an installation tree for a module, for the demo and for trying the
// module by hand: fresh key material in owner-only files under etc/, the payload-cipher key
// variable's value in an owner-only environment file, the configuration skeleton, one company
// record and that company's tables, so that the module sells in the tree as it stands.
//
// Usage:
//   tarvo_install DIR [--module 5|21] [--layout L0503|L0502] [--company CODE] [--block TEXT]
//                     [--brand-table]
//   tarvo_install --help
//
//   DIR            the base directory to create, before or after the options; it must not
//                  exist yet, or be empty (a tree already there, with its keys, is never touched)
//   --module ID    5 (the Corvanet module, default) or 21 (the Dravonel bank module)
//   --layout L     the Corvanet host layout whose table file is written: L0503 (default,
//                  corvanet0503.ini, for tvocorvanetl0503) or L0502 (corvanet0502.ini, for
//                  tvocorvanetl0502; tvocorvanetl0503 also reads it when its own is missing)
//   --company CODE the company code, 8 letters or digits (default DEMO0001)
//   --block TEXT   the module's 15-character establishment code (default 000000000012345)
//   --brand-table  also write config/bandeiras.ini with the table switched on (module 5)
// Each option at most once; --layout and --brand-table only with module 5 (the host layouts are
// the Corvanet module's), so "--module 21 --layout L0503" is refused like "--layout L0502".
//
// What it writes (directories 0700, files 0600):
//   etc/scramblers.key etc/protfile.key etc/recordkey.key etc/ipccipher.key   key files
//   etc/block8.key etc/dravonel.key   the block cipher's table and the bank module's field-64
//                          key prefix
//   etc/tarvo.env          TARVO_DIR=<DIR> and <key variable>=<value>, for "set -a; . FILE"
//   config/<CODE>.cnf      the company record (as the server core writes it)
//   config/console.ini     the console's settings: [Instalacao] BibliotecaConversa
//   etc/Console.tvo        the core's console log, empty
//   folders log/ tmp/ (the queues and the console's single-instance lock) audit/ erro/
//                          estatist/ and aplic/ (where Mirante and libDllMirante.so go)
// Module 5:
//   config/tarvocfg.ini config/reimpr.ini config/corvanet.ini                  settings
//   config/corvanet/<CODE>/corvanet0503.ini (or corvanet0502.ini)   parameter tables with
//                          their table hash: one Terminal record allowing credit sales (limits
//                          0,01 to 9.999.999.999,99; 2 to 12 instalments) and
//                          pre-authorisations, issuer "07" (credit, track 2) for the cards
//                          411111xxxxxxxxxx; debit sales (limits as credit's), issuer "08"
//                          (debit, track 2) for the cards 511111xxxxxxxxxx, which also pay
//                          bills (limits as credit's)
// Module 21:
//   config/dravonel.ini    [geral] CodigoEstabelecimento (the --block text), CodigoVevo
//   config/dravonelemv.ini the acquirer's own debit application and two CA keys
//   config/bandeirasdravonel.ini   the names of the module's eight brands 001 to 008
//   config/dravonel/<CODE>/TAB062BINS.ini TAB063PARAMS.ini TAB065BANDEIRA.ini   installed
//                          tables: the cards 411111xxxxxxxxxx are credit cards of brand 002
//                          (VISA), whose credit sale is allowed; the cards 511111xxxxxxxxxx
//                          debit cards of brand 001 (DRAVONEL); dravonel.ini switches the
//                          credit products (pre-authorisations and cancellations too) and the
//                          debit sale and its cancellation on
//   The host simulator answers the company's sign-on by itself with --layout bank.
// Key material and the key value come from the cryptographic random generator; nothing secret
// is printed. Files are written to a temporary name and renamed into place.
//
// Output: the path of the environment file on stdout. Exit codes: 0 done, 1 usage or failure
// (an unknown, repeated or contradictory option, or DIR not empty: nothing is written).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "acquirer.h"
#include "key_material.h"
#include "host_load.h"
#include "block8_table.h"
#include "comm_config.h"
#include "company_entry.h"
#include "core_sim.h"
#include "ipc_cipher.h"
#include "nv_crypto.h"
#include "nv_memory.h"
#include "record_cipher.h"
#include "scramblers.h"
#include "server_core.h"
#include "table_hash.h"

namespace {

int Fail(const std::string& text)
{
    std::fprintf(stderr, "tarvo_install: %s\n", text.c_str());
    return 1;
}

bool MakeDir(const std::string& path)
{
    // A folder made here is owner-only; one that already exists (a parent such as /tmp, shared
    // with others) is left as it is.
    if (mkdir(path.c_str(), 0700) == 0) return true;
    struct stat st;
    return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirs(const std::string& path)
{
    for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at)
        if (!MakeDir(path.substr(0, at))) return false;
    return MakeDir(path);
}

// Writes the bytes owner-only through a temporary file and a rename.
bool WriteFile(const std::string& path, const std::string& bytes)
{
    const std::string temporary = path + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0600) == 0;
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) ok = false;
        else done += size_t(n);
    }
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) unlink(temporary.c_str());
    return ok;
}

std::string Padded(std::string text, size_t width, char fill)
{
    text.resize(width, fill);
    return text;
}

void Put(std::string& record, size_t at, const std::string& value)
{
    record.replace(at, value.size(), value);
}

// A parameter-table file: entries in the order the table load folds them into the hash.
class TableFile {
public:
    void Record(const std::string& key, const std::string& value) { entries_.push_back({"DadosDoEstabelecimento", key, value}); }
    void Geral(const std::string& key, const std::string& value) { entries_.push_back({"Geral", key, value}); }
    void Count(const std::string& key, int n) { Geral(key, std::to_string(n)); }
    std::string Text() const
    {
        uint8_t acc[kTableHashSize];
        InitTableHash(acc);
        for (const auto& e : entries_) AddTableHashEntry(acc, e.section.c_str(), e.key.c_str(), e.value.c_str());
        char ht[kTableHashTextSize];
        TableHashToText(acc, ht);
        std::string out;
        for (const char* section : {"DadosDoEstabelecimento", "Geral"}) {
            out += std::string("[") + section + "]\n";
            for (const auto& e : entries_)
                if (e.section == section) out += e.key + "=" + e.value + "\n";
        }
        return out + "HT=" + ht + "\n";
    }

private:
    struct Entry {
        std::string section, key, value;
    };
    std::vector<Entry> entries_;
};

std::string CreditTables()
{
    TableFile t;
    std::string terminal(kTerminalRecordWidth, '0');
    terminal[44] = '1';                    // credit sales allowed
    Put(terminal, 183, "02120212");         // instalments with interest; issuer-financed
    Put(terminal, 187, "02120212");         // instalments without interest
    Put(terminal, 191, "0212021202120212"); // IATA instalments
    for (size_t at = 211; at < 355; at += 24) Put(terminal, at, "000000000001999999999999");
    terminal[549] = '1';
    terminal[550] = '5';
    terminal[50] = '1';                    // pre-authorisations and their captures without instalments
    terminal[41] = '1';                    // debit sales allowed
    Put(terminal, 355, "000000000001999999999999");  // their amount limits
    Put(terminal, 499, "000000000001999999999999");  // bills paid by debit card: their limits
    Put(terminal, 523, "000000000001999999999999");  // bill registrations: their limits
    t.Record("Terminal", terminal);
    t.Count("NumeroAcquirer", 1);
    t.Record("Acquirer_01", Padded("ACQ", kAcquirerRecordWidth, '0'));
    t.Count("NumeroTabCripto", 0);
    t.Count("NumeroRanges", 2);
    t.Record("Range_001", Padded("4111110000000000411111999999999907", kRangeRecordWidth, '0'));
    t.Record("Range_002", Padded("5111110000000000511111999999999908", kRangeRecordWidth, '0'));
    std::string issuer(kIssuerRecordWidth, '0');
    Put(issuer, 0, "07");
    Put(issuer, 2, Padded("VISA CREDITO", 20, ' '));
    issuer[26] = '1';  // track 2 captured
    issuer[27] = '1';  // keyed entry allowed
    issuer[43] = '1';  // credit
    std::string debit(kIssuerRecordWidth, '0');
    Put(debit, 0, "08");
    Put(debit, 2, Padded("DEBITO", 20, ' '));
    debit[26] = '1';  // track 2 captured
    debit[41] = '1';  // debit
    debit[44] = '1';  // debit sale
    t.Count("NumeroIssuers", 2);
    t.Record("Issuer_01", issuer);
    t.Record("Issuer_02", debit);
    t.Count("NumeroIcc", 1);
    t.Record("Icc_001", Padded("01ICC", kIccRecordWidth, ' '));
    t.Count("NumeroAid", 1);
    t.Record("Aid_001", std::string(200, '0'));
    t.Count("NumeroCaKey", 1);
    t.Record("CaKey_001", Padded("KEY", kCaKeyRecordWidth, ' '));
    t.Count("NumeroBinsEspeciais", 0);
    t.Record("BinsEspeciais", "");
    t.Count("NumeroGrupo", 0);
    t.Count("NumeroPrompt", 0);
    t.Geral("DataUltimaInicializacao", "20240105");
    t.Geral("HorarioUltimaInicializacao", "93000");
    t.Geral("VersaoTabela", "V000000001");
    return t.Text();
}

// The bank module's brands 001 to 008, as the installation names them.
const char* const kBankBrands[] = {"DRAVONEL", "VISA", "MASTERCARD", "AMEX", "DINERS", "ELO", "HIPERCARD", "CABAL"};

// An AID record of the built-in debit application: AID length and text, label at 44, its
// Padrao "01" at 60, floor limit 0 at 156; '0' elsewhere.
std::string BuiltInAid()
{
    std::string r(kAidRecordSize, '0');
    Put(r, 0, "2841");
    Put(r, 8, "07");
    Put(r, 10, "A0000000041010");
    Put(r, 44, Padded("DEBITO DRAVONEL", 16, ' '));
    Put(r, 60, "01");
    return r;
}

// A CA key record: its RID and index, exponent and a random modulus (a test key, no real one).
std::string BuiltInCaKey(const char* index)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string r(kCaKeyRecordSize, '0');
    Put(r, 0, "6112");
    Put(r, 8, std::string("A000000004") + index);
    Put(r, 20, "030001");
    uint8_t random[187];
    NV_CryptoRandom(random, sizeof random);
    for (size_t i = 26; i < 400; ++i) r[i] = kHex[(random[(i - 26) / 2] >> ((i & 1) * 4)) & 15];
    return r;
}

// The bank module's settings and its company's installed tables (relative to the base).
std::vector<std::pair<std::string, std::string>> BankFiles(const std::string& company, const std::string& block)
{
    const std::string tables = "config/dravonel/" + company + "/";
    const std::string stamp = "[geral]\ntimestamp=2024010501\n";
    std::string brands = "[bandeiras]\n", installed;
    for (int i = 0; i < kBuiltInBrandCount; ++i) {
        char code[4];
        std::snprintf(code, sizeof code, "%03u", unsigned(i + 1) % 1000u);
        brands += std::string(code) + "=" + kBankBrands[i] + "\n";
        installed += "item_" + std::to_string(i + 1) + "=" + code + Padded(kBankBrands[i], 30, ' ') + "\n";
    }
    return {
        {"config/dravonel.ini", "[geral]\nCodigoEstabelecimento=" + block +
                                    "\nCodigoVevo=V1\n[Credito]\nCreditoVista=Sim\nCancelamento=Sim\nPreAutorizacao=Sim\n"
                                    "CancelamentoPreAutorizacao=Sim\nCapturaPreAutorizacao=Sim\n[Debito]\nDebitoVista=Sim\n"
                                    "Cancelamento=Sim\n"},
        {"config/dravonelemv.ini", "[Padrao]\nAid=" + BuiltInAid() + "\nCaKey_01=" + BuiltInCaKey("01") +
                                       "\nCaKey_02=" + BuiltInCaKey("02") + "\n"},
        {"config/bandeirasdravonel.ini", brands},
        {tables + "TAB062BINS.ini", stamp + "NumeroBins=2\n[bins]\nitem_1=411111-411111CN002\nitem_2=511111-511111DN001\n"},
        {tables + "TAB063PARAMS.ini", stamp + "NumeroParams=2\n[params]\nitem_1=002CN0200003000Credito a vista\n"
                                              "item_2=001DN0200002000Debito a vista\n"},
        {tables + "TAB065BANDEIRA.ini",
         stamp + "NumeroBandeira=" + std::to_string(kBuiltInBrandCount) + "\n[bandeiras]\n" + installed},
    };
}

bool EmptyOrMissing(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return errno == ENOENT;
    bool empty = true;
    while (const dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    closedir(d);
    return empty;
}

const char kUsage[] =
    "usage: tarvo_install DIR [--module 5|21] [--layout L0503|L0502] [--company CODE] [--block TEXT] "
    "[--brand-table]\n";

// --help: every option with its values.
const char kHelp[] =
    "\n"
    "Makes an installation tree in DIR (a new or empty directory, named before or after the\n"
    "options) that a module program sells in as it stands, and prints the path of its environment\n"
    "file (DIR/etc/tarvo.env: TARVO_DIR and the payload-cipher key variable, for\n"
    "\"set -a; . FILE; set +a\").\n"
    "\n"
    "  --module 5|21      5 (default): the Corvanet module, tvocorvanetl0503 or tvocorvanetl0502;\n"
    "                     21: the Dravonel bank module, tvodrav4\n"
    "  --layout L0503|L0502\n"
    "                     module 5 only: the Corvanet host layout whose table file is written,\n"
    "                     L0503 (corvanet0503.ini, default) or L0502 (corvanet0502.ini)\n"
    "  --company CODE     the company code, 8 letters or digits (default DEMO0001)\n"
    "  --block TEXT       the module's establishment code, 15 letters or digits\n"
    "                     (default 000000000012345)\n"
    "  --brand-table      module 5 only: also config/bandeiras.ini with the brand table on\n"
    "  -h, --help         this text\n"
    "\n"
    "Every tree also holds the console's files: config/console.ini, etc/Console.tvo, audit/, tmp/\n"
    "and aplic/ for Mirante and libDllMirante.so.\n"
    "Each option at most once. Exit codes: 0 done; 1 usage error (an unknown, repeated or\n"
    "contradictory option, a bad value) or DIR not empty, and then nothing is written.\n";

// An 11-character variable name and a 40-character value, both random.
void KeyVariable(char name[kIpcKeyEnvNameLength + 1], std::string* value)
{
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static const char kHex[] = "0123456789abcdef";
    uint8_t r[32];
    NV_CryptoRandom(r, sizeof r);
    name[0] = 'T';
    name[1] = 'V';
    for (size_t i = 2; i < kIpcKeyEnvNameLength; ++i) name[i] = kLetters[r[i] % 26];
    name[kIpcKeyEnvNameLength] = '\0';
    NV_CryptoRandom(r, sizeof r);
    value->clear();
    for (int i = 0; i < 20; ++i) {
        *value += kHex[r[i] >> 4];
        *value += kHex[r[i] & 15];
    }
    NV_MemWipe(r, sizeof r);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("%s%s", kUsage, kHelp);
        return 0;
    }
    // DIR may stand before, between or after the options; it is the one argument that is not an
    // option or an option's value.
    std::string base;
    coresim::CompanyRecord company;
    company.code = coresim::kDefaultProgramCompany;
    company.moduleId = 5;
    company.moduleBlock = "000000000012345";
    bool brandTable = false;
    std::string layout = "L0503";
    bool layoutGiven = false;
    std::vector<std::string> seen;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a.empty() || a[0] != '-') {
            if (!base.empty()) return Fail("one directory only, not " + base + " and " + a);
            base = a;
            continue;
        }
        // Given twice, an option would silently lose its first value.
        for (const std::string& s : seen)
            if (s == a) return Fail(a + " is given more than once");
        seen.push_back(a);
        if (a == "--module" && hasValue) {
            const std::string id = argv[++i];
            if (id != "5" && id != "21") return Fail("--module needs 5 (Corvanet) or 21 (Dravonel), not " + id);
            company.moduleId = std::atoi(id.c_str());
        } else if (a == "--layout" && hasValue) {
            layout = argv[++i];
            layoutGiven = true;
            if (layout != "L0503" && layout != "L0502") return Fail("--layout needs L0503 or L0502");
        } else if (a == "--company" && hasValue) company.code = argv[++i];
        else if (a == "--block" && hasValue) company.moduleBlock = argv[++i];
        else if (a == "--brand-table") brandTable = true;
        else {
            std::fprintf(stderr, "%s", kUsage);
            return Fail((hasValue || a.rfind("--", 0) != 0 ? "unknown argument " : "unknown argument or missing value ") + a);
        }
    }
    if (base.empty()) {
        std::fprintf(stderr, "%s", kUsage);
        return Fail("the directory to make is missing");
    }
    const bool bank = company.moduleId == 21;
    // The host layouts are the Corvanet module's: the bank module has one layout of its own.
    if (bank && (brandTable || layoutGiven))
        return Fail("--layout and --brand-table are options of module 5 (Corvanet), not of module 21");
    if (!IsValidCompanyCode(company.code.c_str()) || company.code.size() != 8)
        return Fail("the company code must be 8 letters or digits");
    if (company.moduleBlock.size() != 15) return Fail("the establishment block must be 15 characters");
    for (char c : company.moduleBlock)
        if (!std::isalnum(static_cast<unsigned char>(c))) return Fail("the establishment block must be 15 letters or digits");
    if (base.empty() || base[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return Fail("cannot read the current directory");
        base = std::string(cwd) + "/" + base;
    }
    if (!EmptyOrMissing(base))
        return Fail(base + " is not empty (or cannot be read): an installation is made only in a new or empty directory");
    for (const char* dir : {"", "/etc", "/config", "/log", "/tmp", "/audit", "/erro", "/estatist", "/aplic"})
        if (!MakeDirs(base + dir)) return Fail("cannot create " + base + dir + ": " + std::strerror(errno));

    char text[2048];
    ScramblerConstants k;
    NV_CryptoRandom(&k, sizeof k);
    k.permuteModulus = uint8_t(k.permuteModulus % 7 + 1);
    k.digitPermuteModulus = uint8_t(k.digitPermuteModulus % 5 + 1);
    k.hasAuditKey = true;
    if (FormatScramblerConstants(k, text, sizeof text) != 0 || !WriteFile(base + "/etc/scramblers.key", text))
        return Fail("cannot write etc/scramblers.key");
    ProtectedFileKey protectedKey;
    NV_CryptoRandom(&protectedKey, sizeof protectedKey);
    for (int i = 0; i < 8; ++i) protectedKey.key[i] = char('0' + uint8_t(protectedKey.key[i]) % 10);
    protectedKey.key[8] = '\0';
    if (FormatProtectedFileKey(protectedKey, text, sizeof text) != 0 || !WriteFile(base + "/etc/protfile.key", text))
        return Fail("cannot write etc/protfile.key");
    RecordKeySecret secret;
    NV_CryptoRandom(&secret, sizeof secret);
    if (FormatRecordKeySecret(secret, text, sizeof text) != 0 ||
        !WriteFile(base + "/" + kRecordKeySecretFile, text))
        return Fail(std::string("cannot write ") + kRecordKeySecretFile);
    IpcCipherKeys ipc = {};
    std::string value;
    KeyVariable(ipc.keyEnvName, &value);
    NV_CryptoRandom(ipc.keyMaterial, sizeof ipc.keyMaterial);
    if (FormatIpcCipherKeys(ipc, text, sizeof text) != 0 || !WriteFile(base + "/etc/ipccipher.key", text))
        return Fail("cannot write etc/ipccipher.key");
    uint8_t table[kBlock8TableSize];
    NV_CryptoRandom(table, sizeof table);
    if (FormatBlock8Table(table, text, sizeof text) != 0 || !WriteFile(base + "/etc/block8.key", text))
        return Fail("cannot write etc/block8.key");
    NV_MemWipe(table, sizeof table);
    uint8_t random[kField64KeyPrefixLength];
    NV_CryptoRandom(random, sizeof random);
    char prefix[kField64KeyPrefixLength];
    for (size_t i = 0; i < sizeof prefix; ++i) prefix[i] = char('A' + random[i] % 26);
    if (FormatBankKeyFile(prefix, text, sizeof text) != 0 || !WriteFile(base + "/etc/dravonel.key", text))
        return Fail("cannot write etc/dravonel.key");
    NV_MemWipe(prefix, sizeof prefix);
    NV_MemWipe(random, sizeof random);
    const std::string envFile = base + "/etc/tarvo.env";
    if (!WriteFile(envFile, "TARVO_DIR=" + base + "\n" + ipc.keyEnvName + "=" + value + "\n"))
        return Fail("cannot write etc/tarvo.env");
    NV_MemWipe(&k, sizeof k);
    NV_MemWipe(&protectedKey, sizeof protectedKey);
    NV_MemWipe(&secret, sizeof secret);
    NV_MemWipe(&ipc, sizeof ipc);
    NV_MemWipe(text, sizeof text);

    if (chdir(base.c_str()) != 0) return Fail("cannot enter " + base);
    if (coresim::WriteCompanyRecord(company) != NV_OK) return Fail("cannot write the company record");
    // The console: its settings, naming the conversation library it loads from aplic/, and the
    // core's console log, empty until a core writes to it.
    if (!WriteFile("config/console.ini", "[Instalacao]\r\nBibliotecaConversa=libDllMirante.so\r\n"))
        return Fail("cannot write config/console.ini");
    if (!WriteFile("etc/Console.tvo", "")) return Fail("cannot write etc/Console.tvo");
    if (bank) {
        if (!MakeDirs(base + "/config/dravonel/" + company.code)) return Fail("cannot create config/dravonel");
        for (const auto& [path, text] : BankFiles(company.code, company.moduleBlock))
            if (!WriteFile(path, text)) return Fail("cannot write " + path);
    } else {
        const std::pair<const char*, std::string> settings[] = {
            {"config/tarvocfg.ini", "[Corvanet]\nHabilitaReimpressao=1\n"},
            {"config/reimpr.ini", "[geral]\nativo=1\n"},
            {"config/corvanet.ini", "[Credito]\nCreditoVista=Sim\nParceladoJurosEstabelecimento=Sim\n[Debito]\nDebitoVista=Sim\n"},
        };
        for (const auto& st : settings)
            if (!WriteFile(st.first, st.second)) return Fail(std::string("cannot write ") + st.first);
        if (brandTable &&
            !WriteFile("config/bandeiras.ini", "[Geral]\nHabilitaBandeira=1\n[Credito]\n411111-411111=00042\n"))
            return Fail("cannot write config/bandeiras.ini");
        const std::string tables = "config/corvanet/" + company.code;
        const std::string name = layout == "L0502" ? "/corvanet0502.ini" : "/corvanet0503.ini";
        if (!MakeDirs(base + "/" + tables) || !WriteFile(tables + name, CreditTables()))
            return Fail("cannot write the table file");
    }
    std::printf("%s\n", envFile.c_str());
    return 0;
}
