// answer_side_replies.cpp - plain text reply, injector data and echo-test settings.
#include "answer_side_replies.h"

#include <cstdio>
#include <cstring>

#include "audit.h"
#include "corvanet_module.h"
#include "host_answer.h"
#include "host_answer_reply.h"
#include "module_config.h"
#include "nv_inifile.h"
#include "pos_intake.h"
#include "pos_message.h"
#include "pos_reply.h"
#include "request_routing.h"

namespace {

const char kAuditId[] = "corvanet/resposta";
const char kConfcomFile[] = "config/confcom.ini";

void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kAuditId, function, __FILE__, line);
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A value that goes to the terminal as text: printable characters only (a zero byte would also
// cut it short in the reply).
bool IsPrintable(const char* data, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(data[i]) < 0x20 || static_cast<unsigned char>(data[i]) > 0x7E) return false;
    return true;
}

}  // namespace

// Builds the reply in the module's shared exchange buffer, so the previous reply there is lost and
// the result must be sent before another one is built.
uint16_t BuildPlainTextReply(const char* code, size_t length, const char* text)
{
    const TransactionLogRecord& log = HostAnswer().log;
    PosMessageHeader h = {};
    h.interfaceVersion = log.interfaceVersion;
    // Two digits become their number, so "05" gives 0 * 10 + 5 = 5, while "FF" gives 255. The
    // tests run left to right, so an empty code stops at its terminator.
    h.type = (code && IsDigit(code[0]) && IsDigit(code[1])) ? uint8_t((code[0] - '0') * 10 + (code[1] - '0')) : 255;
    h.transactionCode = TerminalCodeOf(log.code, HostAnswer().exchangeCode);
    std::memcpy(h.terminalId, log.terminalId, kPosTerminalIdSize);
    std::memcpy(h.terminalNumber, log.terminalNumber, kPosTerminalNumberSize);
    h.nid = log.nid;
    std::memcpy(h.companyCode, log.company, kPosCompanyCodeSize);
    uint8_t* reply = Module().exchange.reply;
    std::memset(reply, 0, kPosRequestMax);
    SerializePosMessageHeader(h, reply);
    char item[kReplyTextMax + 1];
    const size_t n = length < kReplyTextMax ? length : kReplyTextMax;
    if (n) std::memcpy(item, text, n);
    item[n] = '\0';
    const size_t size = PutTextItem(reply + kPosHeaderSize, kPosRequestMax - kPosHeaderSize, 'D', item, n);
    // The length word counts the variable part alone and is stored after the header is serialized,
    // because the item's size is known only now.
    StoreLe16(reply + kPosVariableLengthOffset, uint16_t(size));
    return uint16_t(kPosHeaderSize + size);
}

void SendPlainTextReply(const char* code, const char* text)
{
    SendReply(BuildPlainTextReply(code, text ? std::strlen(text) : 0, text ? text : ""));
}

// Walks the records once and gives up at the first malformed one, so out may be partly filled when
// 0 is returned; use it only after a 1.
int PegaDadosInjetor(InjectorData* out)
{
    // Each array is one byte longer than its data, so this zeroing also supplies the terminators
    // that the fixed-size copies below leave out.
    std::memset(out, 0, sizeof *out);
    const HostFieldSlot& b47 = AnswerField(47);
    if (!b47.data) return 0;
    if (b47.length < 6) {
        Audit("PegaDadosInjetor", __LINE__, "Tam bit47 invalido");
        return 0;
    }
    bool serial = false, key = false, check = false;
    size_t at = 0;
    // A record needs its six header digits; one to five bytes left at the end are ignored. For
    // example, "021008" followed by 8 bytes moves the position on by 14.
    while (at + 6 <= b47.length) {
        const char* r = b47.data + at;
        for (int i = 0; i < 6; ++i)
            if (!IsDigit(r[i])) return 0;
        const int id = AtoiN(r, 3);
        const size_t length = size_t(AtoiN(r + 3, 3));
        // The announced length must fit in what bit 47 still holds, and this is checked before any
        // data byte is read.
        if (at + 6 + length > b47.length) return 0;
        const char* data = r + 6;
        // Records with other ids are skipped by their length, whatever their content. When an id
        // repeats, the last record wins.
        if ((id == 20 || id == 21 || id == 22) && !IsPrintable(data, length)) return 0;
        if (id == 20) {
            if (length != 32) return 0;
            std::memcpy(out->keyBlock, data, 32);
            key = true;
        } else if (id == 21) {
            if (length != 8) return 0;
            std::memcpy(out->checkValue, data, 8);
            check = true;
        } else if (id == 22) {
            if (length != 20) return 0;
            std::memcpy(out->serial, data, 20);
            serial = true;
        }
        at += 6 + length;
    }
    return serial && key && check ? 1 : 0;
}

void ReplyInjectorData()
{
    InjectorData data;
    if (!PegaDadosInjetor(&data)) {
        SendPlainTextReply(kCodeRefused, kTextMissingData);
        return;
    }
    uint16_t pos = BuildPosReplyFromHost(0);
    // The item takes 72 bytes: the length byte, then the 71 it counts, which are 'Q' and 10 + 20 +
    // 32 + 8 bytes of value.
    if (HostAnswer().log.code == 0x67 && size_t(pos) + 72 <= kPosRequestMax) {
        uint8_t* r = Module().exchange.reply;
        r[pos] = 71;
        r[pos + 1] = 'Q';
        uint8_t* value = r + pos + 2;
        std::memcpy(value, "04002062K2", 10);
        std::memcpy(value + 10, data.serial, 20);
        std::memcpy(value + 30, data.keyBlock, 32);
        std::memcpy(value + 62, data.checkValue, 8);
        pos = uint16_t(pos + 72);
        // The host reply's length word did not include the appended item, so it is written again
        // from the new end.
        StoreLe16(r + kPosVariableLengthOffset, uint16_t(pos - kPosHeaderSize));
    }
    std::memset(&data, 0, sizeof data);
    SendReply(pos);
}

void SaveEchoTestConfig()
{
    const CompanyTableEntry* e = CurrentEstablishment();
    if (!e || !TablesLoaded(*e)) return;
    const char* t = e->tables.terminal;
    const char* section = Module().traits ? Module().traits->configSection : "Corvanet";
    char pathBuf[300];
    const char* path = ConfigFilePath(pathBuf, sizeof pathBuf, kConfcomFile);
    if (!path) return;
    NV_InifileWriteInt(section, "EcoOn", t[kTerminalEchoOn] == '1' ? 1 : 0, path);
    int minutes = 0;
    // Reads at most four digits and stops at the first other character: "0015" gives 15, and a
    // field without a leading digit gives 0, which is still written.
    for (int i = kTerminalEchoMinutes; i < kTerminalEchoMinutes + 4 && IsDigit(t[i]); ++i) minutes = minutes * 10 + (t[i] - '0');
    NV_InifileWriteInt(section, "TempoMinutosEco", minutes, path);
}
