// tarvo_install - makes an installation tree for a module, for the demo and for trying the
// module by hand: fresh key material in owner-only files under etc/, the payload-cipher key
// variable's value in an owner-only environment file, the configuration skeleton, one company
// record and that company's parameter-table file with credit enabled.
//
// Usage:
//   tarvo_install DIR [--module ID] [--company CODE] [--block TEXT] [--brand-table]
//
//   DIR            the base directory to create (must not exist yet, or be empty)
//   --module ID    module id of the company record (default 5, the L0503 module)
//   --company CODE the company code, 8 letters or digits (default DEMO0001)
//   --block TEXT   the module's 15-character establishment code (default 000000000012345)
//   --brand-table  also write config/bandeiras.ini with the table switched on
//
// What it writes (directories 0700, files 0600):
//   etc/scramblers.key etc/protfile.key etc/recordkey.key etc/ipccipher.key   key files
//   etc/block8.key etc/dravonel.key   the block cipher's table and the bank module's field-64
//                          key prefix
//   etc/tarvo.env          TARVO_DIR=<DIR> and <key variable>=<value>, for "set -a; . FILE"
//   config/tarvocfg.ini config/reimpr.ini config/corvanet.ini                  settings
//   config/<CODE>.cnf      the company record (as the server core writes it)
//   config/corvanet/<CODE>/corvanet0503.ini   parameter tables with their table hash: one
//                          Terminal record allowing credit sales (limits 0,01 to 9.999.999.999,99;
//                          2 to 12 instalments) and pre-authorisations, issuer "07" (credit, track 2) for the cards
//                          411111xxxxxxxxxx
// Key material and the key value come from the cryptographic random generator; nothing secret
// is printed. Files are written to a temporary name and renamed into place.
//
// Output: the path of the environment file on stdout. Exit codes: 0 done, 1 usage or failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "key_material.h"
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
    t.Record("Terminal", terminal);
    t.Count("NumeroAcquirer", 1);
    t.Record("Acquirer_01", Padded("ACQ", kAcquirerRecordWidth, '0'));
    t.Count("NumeroTabCripto", 0);
    t.Count("NumeroRanges", 1);
    t.Record("Range_001", Padded("4111110000000000411111999999999907", kRangeRecordWidth, '0'));
    std::string issuer(kIssuerRecordWidth, '0');
    Put(issuer, 0, "07");
    Put(issuer, 2, Padded("VISA CREDITO", 20, ' '));
    issuer[26] = '1';  // track 2 captured
    issuer[27] = '1';  // keyed entry allowed
    issuer[43] = '1';  // credit
    t.Count("NumeroIssuers", 1);
    t.Record("Issuer_01", issuer);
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
    if (argc < 2 || argv[1][0] == '-') {
        std::printf("usage: tarvo_install DIR [--module ID] [--company CODE] [--block TEXT] [--brand-table]\n");
        return argc < 2 ? 1 : 0;
    }
    std::string base = argv[1];
    coresim::CompanyRecord company;
    company.code = "DEMO0001";
    company.moduleId = 5;
    company.moduleBlock = "000000000012345";
    bool brandTable = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--module" && hasValue) company.moduleId = std::atoi(argv[++i]);
        else if (a == "--company" && hasValue) company.code = argv[++i];
        else if (a == "--block" && hasValue) company.moduleBlock = argv[++i];
        else if (a == "--brand-table") brandTable = true;
        else return Fail("unknown argument " + a);
    }
    if (!IsValidCompanyCode(company.code.c_str()) || company.code.size() != 8)
        return Fail("the company code must be 8 letters or digits");
    if (company.moduleBlock.size() != 15) return Fail("the establishment block must be 15 characters");
    if (base.empty() || base[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return Fail("cannot read the current directory");
        base = std::string(cwd) + "/" + base;
    }
    for (const char* dir : {"", "/etc", "/config", "/log", "/tmp", "/audit", "/erro", "/estatist"})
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

    const std::pair<const char*, std::string> settings[] = {
        {"/config/tarvocfg.ini", "[Corvanet]\nHabilitaReimpressao=1\n"},
        {"/config/reimpr.ini", "[geral]\nativo=1\n"},
        {"/config/corvanet.ini", "[Credito]\nCreditoVista=Sim\nParceladoJurosEstabelecimento=Sim\n"},
    };
    for (const auto& s : settings)
        if (!WriteFile(base + s.first, s.second)) return Fail(std::string("cannot write ") + s.first);
    if (brandTable &&
        !WriteFile(base + "/config/bandeiras.ini", "[Geral]\nHabilitaBandeira=1\n[Credito]\n411111-411111=00042\n"))
        return Fail("cannot write config/bandeiras.ini");
    if (chdir(base.c_str()) != 0) return Fail("cannot enter " + base);
    if (coresim::WriteCompanyRecord(company) != NV_OK) return Fail("cannot write the company record");
    const std::string tables = "config/corvanet/" + company.code;
    if (!MakeDirs(base + "/" + tables) || !WriteFile(tables + "/corvanet0503.ini", CreditTables()))
        return Fail("cannot write the table file");
    std::printf("%s\n", envFile.c_str());
    return 0;
}
