// request_fields.cpp - the tagged-field search and parsers of the bank module (see
// request_fields.h).
#include "request_fields.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "aux_routines.h"
#include "nv_string.h"
#include "nv_syscall.h"
#include "trace_routing.h"

namespace {

const char kSearchSource[] = "basico\\busca";

// One-shot switch shared by all callers of VerificaTempoMsgAt: a call with arm set turns it on,
// and the first slow message reported turns it off again, so one arming gives at most one alert.
std::atomic<int> g_slowAlertArmed{0};
std::atomic<RequestDebugPrintFn> g_debugPrint{nullptr};

// The end of the variable part within the bytes received.
size_t MessageEnd(const void* request, size_t size)
{
    // Without a complete header the length word at bytes 28-29 cannot be read, so the end is 0 and
    // ValueOf then gives every value length 0.
    if (!request || size < kPosHeaderSize) return 0;
    uint16_t variable = 0;
    NV_LoadU16LE(static_cast<const char*>(request) + kPosVariableLengthOffset, &variable);
    const size_t end = kPosHeaderSize + variable;
    // The length word comes from the sender and may claim more than arrived, so the smaller end
    // wins: a word of 100 with 80 bytes received gives 80, not 130.
    return end < size ? end : size;
}

// A value inside a request: its start and length (up to its terminator or the message's end).
struct Span {
    // Points into the request and owns nothing. A null text means the field is missing, while a
    // non-null text with length 0 means it is present but empty. Readers go by length, since a
    // terminator may be absent.
    const char* text;
    size_t length;
};

Span ValueOf(const void* request, size_t size, const char* value)
{
    if (!value) return {nullptr, 0};
    const char* msg = static_cast<const char*>(request);
    const size_t end = MessageEnd(request, size);
    const size_t at = size_t(value - msg);
    return {value, at < end ? NV_StrLenN(value, end - at) : 0};
}

// Takes the token from *pos up to the next delimiter (or the end) into out (at most max
// characters, terminated; out holds max + 1) and moves past the token and its delimiter. Returns
// the token's whole length.
size_t TakeToken(const Span& s, size_t* pos, char delimiter, char* out, size_t max)
{
    size_t end = *pos;
    while (end < s.length && s.text[end] != delimiter) ++end;
    // The whole length is returned even when the copy is cut at max, so callers can refuse an
    // overlong token that its cut copy would hide. At the end of the span the token is empty and
    // the length 0.
    const size_t n = end - *pos;
    const size_t copy = n < max ? n : max;
    std::memcpy(out, s.text + *pos, copy);
    out[copy] = '\0';
    *pos = end < s.length ? end + 1 : end;
    return n;
}

void CopyText(char* out, size_t size, const char* text)
{
    NV_StrCopy(out, size, text);
}

bool IsBlank(char c)
{
    return c == ' ';
}

// Trims blanks in place; returns the start.
char* Trim(char* text)
{
    while (IsBlank(*text)) ++text;
    size_t n = std::strlen(text);
    while (n > 0 && IsBlank(text[n - 1])) text[--n] = '\0';
    return text;
}

// A case-blind search bounded by the text's length.
const char* FindText(const char* text, size_t length, const char* needle)
{
    const size_t n = std::strlen(needle);
    // The test n <= length comes first because length - n is unsigned and would wrap to a huge
    // bound for a text shorter than the needle.
    for (size_t i = 0; n <= length && i <= length - n; ++i)
        if (NV_StrCaseCompareBytes(text + i, needle, n) == 0) return text + i;
    return nullptr;
}

int64_t NowRounded()
{
    // Rounds to the nearest second: 10.5 s counts as 11 and 10.4 s as 10. If the clock call fails,
    // time() gives whole seconds without rounding.
    struct timespec ts;
    if (nv_sys.clock_gettime(CLOCK_REALTIME, &ts) != 0) return int64_t(time(nullptr));
    return int64_t(ts.tv_sec) + (ts.tv_nsec >= 500000000L ? 1 : 0);
}

}  // namespace

const char* FindRequestFieldFromStart(const void* request, size_t size, const char* tag)
{
    return FindRequestField(request, size, tag, kPosHeaderSize);
}

// Reads one question from each "PERG:" field, as code, text and item, and returns how many entries
// were filled. The first token of a wrong length ends the whole parse, but entries already stored
// stay counted.
int ParseQuestionsField(const void* request, size_t size, QuestionEntry* entries, int capacity)
{
    if (!entries || capacity <= 0) return 0;
    const char* msg = static_cast<const char*>(request);
    const char* first = FindRequestFieldFromStart(request, size, "PERG:");
    if (!first) return 0;
    // The search returns a pointer behind the tag, so stepping back the five characters of "PERG:"
    // lets the first pass of the loop find this same field again.
    size_t searchFrom = size_t(first - msg) - 5;  // the field itself
    int count = 0;
    for (;;) {
        const char* value = FindRequestField(request, size, "PERG:", searchFrom);
        if (!value) break;
        const Span s = ValueOf(request, size, value);
        size_t pos = 0;
        char code[kRequestTokenMax + 1], text[kRequestTokenMax + 1], item[kRequestTokenMax + 1];
        const size_t nc = TakeToken(s, &pos, ',', code, kRequestTokenMax);
        // These checks use the uncut token lengths and run before the entry is touched, so a
        // refused question leaves entries[count] as it was.
        if (nc < 1 || nc > 4) break;
        const size_t nt = TakeToken(s, &pos, ',', text, kRequestTokenMax);
        if (nt < 1 || nt > 40) break;
        const size_t ni = TakeToken(s, &pos, ';', item, kRequestTokenMax);
        if (ni < 1 || ni > 5) break;
        QuestionEntry& e = entries[count];
        std::memset(&e, 0, sizeof e);
        CopyText(e.code, sizeof e.code, code);
        CopyText(e.text, sizeof e.text, text);
        CopyText(e.item, sizeof e.item, item);
        // Leaving here keeps count below capacity whenever entries[count] is written.
        if (++count >= capacity) break;
        // Past the consumed tokens: the rest of this field is not another "PERG:" field.
        searchFrom = size_t(value - msg) + pos;
        // The whole value was consumed, so the next search starts one byte further, behind its
        // terminator, at the following text.
        if (pos == s.length) searchFrom = size_t(value - msg) + s.length + 1;
    }
    return count;
}

// Unlike the questions, all products sit in one "PRODC:" field: ',' separates the four parts and
// ';' the products. A number that is empty or longer than 6, or a third or fourth part longer than
// 12, ends the list and keeps the products before it.
int ReadProductListField(const void* request, size_t size, ProductListEntry* entries, int capacity)
{
    if (!entries || capacity <= 0) return 0;
    const Span s = ValueOf(request, size, FindRequestFieldFromStart(request, size, "PRODC:"));
    if (!s.text) return 0;
    int count = 0;
    size_t pos = 0;
    while (pos < s.length && count < capacity) {
        char number[kRequestTokenMax + 1], name[kRequestTokenMax + 1], item3[kRequestTokenMax + 1],
            item4[kRequestTokenMax + 1];
        const size_t nn = TakeToken(s, &pos, ',', number, kRequestTokenMax);
        if (nn < 1 || nn > 6) break;
        TakeToken(s, &pos, ',', name, kRequestTokenMax);
        if (TakeToken(s, &pos, ',', item3, kRequestTokenMax) > 12) break;
        if (TakeToken(s, &pos, ';', item4, kRequestTokenMax) > 12) break;
        ProductListEntry& e = entries[count];
        std::memset(&e, 0, sizeof e);
        // Converting to a number and back drops leading zeros, so "000123" is stored as "123".
        std::snprintf(e.number, sizeof e.number, "%d", static_cast<int>(NV_StrAtoI(number)));
        CopyText(e.name, sizeof e.name, name);  // cut to 20
        CopyText(e.item3, sizeof e.item3, item3);
        CopyText(e.item4, sizeof e.item4, item4);
        ++count;
    }
    return count;
}

// Looks up key in one "<#>"-separated group behind "PRODX:", whose items are "key=value" separated
// by ','. The default is placed in out first, so the early returns for a missing tag or group
// leave it there with result 0. With a size of 1 or less, out is not touched.
int GetProductExtraValue(const char* text, size_t length, int group, const char* key, const char* def, char* out,
                         size_t size)
{
    if (!out || size <= 1) return 0;
    char wanted[kProductExtraKeyMax + 1];
    CopyText(wanted, sizeof wanted, key ? key : "");
    const char* want = Trim(wanted);
    out[0] = '\0';
    CopyText(out, size, def ? def : "");
    if (!text) return 0;
    if (length >= kOwnLength) length = std::strlen(text);
    else length = NV_StrLenN(text, length);

    const char* tag = FindText(text, length, "PRODX:");
    if (!tag) return 0;
    Span s = {tag + 6, length - size_t(tag + 6 - text)};
    if (s.length == 0) return 0;

    // The group: "<#>" separates them.
    if (group <= 0) group = 1;
    size_t start = 0;
    // Skips group - 1 separators. For "PRODX:A=1<#>A=2" and group 2, the separator is at offset 3
    // behind the tag, so start becomes 6 and the body is "A=2".
    for (int g = 1; g < group; ++g) {
        const char* sep = FindText(s.text + start, s.length - start, "<#>");
        if (!sep) return 0;
        start = size_t(sep - s.text) + 3;
    }
    const char* next = FindText(s.text + start, s.length - start, "<#>");
    const Span body = {s.text + start, next ? size_t(next - (s.text + start)) : s.length - start};

    size_t pos = 0;
    int found = 0;
    while (pos < body.length) {
        char item[kProductExtraItemMax + 1];
        TakeToken(body, &pos, ',', item, kProductExtraItemMax);
        // Line ends, tabs, 0x1A and ';' become blanks so that the trims below remove them at the
        // edges: "A=1;" yields the value "1". Inside a value they remain as blanks.
        for (char* p = item; *p; ++p)
            if (*p == '\r' || *p == '\n' || *p == '\t' || *p == 0x1A || *p == ';') *p = ' ';
        char* trimmed = Trim(item);
        char* equals = std::strchr(trimmed, '=');
        if (equals) *equals = '\0';
        char itemKey[kProductExtraKeyMax + 1];
        CopyText(itemKey, sizeof itemKey, trimmed);
        // Keys are compared without regard to case and with blanks around them removed. The first
        // match ends the search, even if a later item repeats the key.
        if (NV_StrCaseCompare(Trim(itemKey), want) != 0) continue;
        // A matching key without '=' leaves the default in out and the result 0.
        if (equals) {
            const char* value = Trim(equals + 1);
            found = NV_StrCopy(out, size, value) == NV_SUCCESS ? 1 : 0;
        }
        break;
    }
    // Strips surrounding quotes: "ab" in quotes has n = 4, the move leaves ab and the closing
    // quote, and clearing out[2] leaves ab. Without a matching item out still holds the default,
    // which is treated the same way.
    if (out[0] == '"') {
        const size_t n = std::strlen(out);
        std::memmove(out, out + 1, n);  // with its terminator
        if (n >= 2) out[n - 2] = '\0';
    }
    return found;
}

// Parses by position and stops at the first part that breaks the layout; parts copied before that
// stay in their buffers and make the result true. Null output pointers are skipped.
bool ParseAdmField(const char* text, size_t length, char* out1, char* out2, char* out3, char* out4, char* out5)
{
    if (!text) return false;
    length = length >= kOwnLength ? std::strlen(text) : NV_StrLenN(text, length);
    if (length <= 10 || NV_StrCaseCompareBytes(text, "Adm:", 4) != 0) return false;
    bool wrote = false;
    auto put = [&wrote](char* out, const char* from, size_t n) {
        // Copies bare characters with no terminator, and an empty part leaves its buffer
        // unchanged, so the caller must prepare the buffers beforehand.
        if (out && n) {
            std::memcpy(out, from, n);
            wrote = true;
        }
    };
    auto semicolon = [&](size_t from) -> size_t {
        for (size_t i = from; i < length; ++i)
            if (text[i] == ';') return i;
        // Returning length when no ';' follows lets a text end right after a fixed part:
        // "Adm:12345678" has length 12, passes the test for position 12 and still fills out1.
        return length;
    };
    // 1: eight characters, the ';' at the 13th.
    if (semicolon(4) != 12) return wrote;
    put(out1, text + 4, 8);
    if (length <= 13) return wrote;
    // 2: six characters.
    if (semicolon(13) != 19) return wrote;
    put(out2, text + 13, 6);
    if (length <= 20) return wrote;
    // 3: up to 12 characters, its ';' needed.
    size_t end = semicolon(20);
    // Here end == length means the ';' is missing, which this part does not accept, unlike the two
    // fixed ones before it.
    if (end == length || end - 20 > 12) return wrote;
    put(out3, text + 20, end - 20);
    size_t pos = end + 1;
    if (pos >= length) return wrote;
    // 4: skipped.
    end = semicolon(pos);
    if (end == length) return wrote;
    pos = end + 1;
    // 5: up to 20, ended by ';'.
    end = semicolon(pos);
    if (end == length || end - pos > 20) return wrote;
    put(out4, text + pos, end - pos);
    pos = end + 1;
    // 6: up to 20, ended by ';' or the end.
    end = semicolon(pos);
    if (end - pos > 20) return wrote;
    put(out5, text + pos, end - pos);
    return true;
}

int IsClientVersionAtLeast(const char* version)
{
    if (!version) return 0;
    static const long kReference[4] = {1, 0, 37, 3};
    long parts[4];
    const char* p = version;
    for (int i = 0; i < 4; ++i) {
        if (*p < '0' || *p > '9') return 0;
        long v = 0;
        while (*p >= '0' && *p <= '9') {
            // Bounds the number before it grows: from at most 99999999 one more digit gives at
            // most 999999999, which fits a 32-bit long.
            if (v > 99999999) return 0;
            v = v * 10 + (*p++ - '0');
        }
        parts[i] = v;
        if (i < 3 && *p++ != '.') return 0;
    }
    if (*p != '\0') return 0;
    for (int i = 0; i < 4; ++i)
        if (parts[i] != kReference[i]) return parts[i] > kReference[i] ? 1 : 0;
    return 0;  // equal: not later
}

// The first character of the "VRSCLI:" value selects the rule: 'C' compares the rest as text
// without regard to case, 'M' compares dotted numbers up to a ';', and anything else is compared
// as text with "Q01.00". A missing field counts as not supported.
int IsClientVersionSupported(size_t start, uint8_t* result, const void* request, size_t size)
{
    int supported = 0;
    const Span s = ValueOf(request, size, FindRequestField(request, size, "VRSCLI:", start));
    if (s.text) {
        char value[64];
        const size_t n = s.length < sizeof value - 1 ? s.length : sizeof value - 1;
        std::memcpy(value, s.text, n);
        value[n] = '\0';
        if (value[0] == 'C') {
            supported = NV_StrCaseCompare(value + 1, "c088") >= 0 ? 1 : 0;
        } else if (value[0] == 'M') {
            char* semi = std::strchr(value + 1, ';');
            if (semi) *semi = '\0';
            supported = IsClientVersionAtLeast(value + 1);
        } else {
            supported = std::strcmp(value, "Q01.00") >= 0 ? 1 : 0;
        }
    }
    if (result) *result = uint8_t(supported);
    return supported;
}

// Returns 0 only for the call that raises the alert. Arming, a missing time stamp, a message still
// within the limit and an alert already spent all return 1.
int VerificaTempoMsgAt(int arm, const void* request, size_t size, int64_t now)
{
    if (arm) {
        g_slowAlertArmed.store(1);
        return 1;
    }
    const Span s = ValueOf(request, size, FindRequestFieldFromStart(request, size, "TimeStamp:"));
    if (!s.text) return 1;
    char value[32];
    const size_t n = s.length < sizeof value - 1 ? s.length : sizeof value - 1;
    std::memcpy(value, s.text, n);
    value[n] = '\0';
    // A signed decimal number after leading blanks, read as far as its digits go.
    const char* p = value;
    while (*p == ' ') ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int64_t stamp = 0;
    // Stopping at 18 digits keeps the stamp below 10^18, within the range of int64_t.
    for (int digits = 0; *p >= '0' && *p <= '9' && digits < 18; ++p, ++digits) stamp = stamp * 10 + (*p - '0');
    if (negative) stamp = -stamp;
    if (now < stamp + kSlowProcessingSeconds) return 1;
    int armed = 1;
    // The test and the disarming are one atomic step, so when several threads see slow messages
    // together, just one of them reports.
    if (!g_slowAlertArmed.compare_exchange_strong(armed, 0)) return 1;
    const char* text = "ALERTA: Processamento lento.";
    WriteFrontEndMessage("", "VerificaTempoMsg", kSearchSource, __LINE__, text);
    // The pointer is loaded once, so a concurrent SetRequestDebugPrint cannot change it between
    // the null test and the call.
    if (RequestDebugPrintFn print = g_debugPrint.load()) print(text);
    return 0;
}

int VerificaTempoMsg(int arm, const void* request, size_t size)
{
    return VerificaTempoMsgAt(arm, request, size, NowRounded());
}

void SetRequestDebugPrint(RequestDebugPrintFn fn)
{
    g_debugPrint.store(fn);
}

void ResetRequestFieldsForTest()
{
    g_slowAlertArmed.store(0);
    g_debugPrint.store(nullptr);
}
