// service_fields.cpp - the reply service-field builders (see service_fields.h).
#include "service_fields.h"

#include <cstring>

#include "aux_routines.h"

namespace {

// Low byte first: 300 (0x012C) is stored as 2C 01. Higher bits are dropped, so callers check
// against 0xFFFF beforehand.
void PutLe16(uint8_t* p, size_t value)
{
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
}

// A sub-field of the "Q018" record.
struct SubField {
    const char* name;
    bool digit;
    int value;          // digit
    const char* text;   // text
    size_t length;
};

// Both passes of PutServiceFieldQ018 ask this, which keeps the counted size equal to the bytes
// written. A digit 0 means the sub-field is left out, not sent as '0'.
bool Present(const SubField& f)
{
    return f.digit ? f.value != 0 : (f.text && f.length != 0);
}

size_t ContentLength(const SubField& f)
{
    return f.digit ? 1 : f.length;
}

}  // namespace

// The smallest item takes 2 bytes, so a result of 0 can only mean failure. The header is written
// before the data is moved; data must therefore not lie under the header bytes.
size_t PutServiceField(uint8_t* buffer, size_t size, char tag, const void* data, size_t length)
{
    if (!buffer || (!data && length)) return 0;
    // 'X' is kept out of the short form because an empty short item also begins with the byte 1,
    // and 1 followed by 'X' marks the long form.
    if (tag != 'X' && length < 255) {
        if (length + 2 > size) return 0;
        buffer[0] = uint8_t(length + 1);
        buffer[1] = uint8_t(tag);
        if (length) std::memmove(buffer + 2, data, length);
        return length + 2;
    }
    const size_t head = tag == 'X' ? 4 : 5;
    // The length word counts the tag byte when there is one: 300 data bytes with tag 'I' give head
    // 5, follows 301 and a result of 305.
    const size_t follows = length + (head - 4);
    if (follows > 0xFFFF || length + head > size) return 0;
    buffer[0] = 1;
    buffer[1] = 'X';
    PutLe16(buffer + 2, follows);
    if (tag != 'X') buffer[4] = uint8_t(tag);
    if (length) std::memmove(buffer + head, data, length);
    return length + head;
}

size_t PutServiceFieldTokens(uint8_t* buffer, size_t size, size_t position, const char* first, size_t firstLength,
                             const char* second, size_t secondLength)
{
    if (!buffer || position > size) return 0;
    const bool haveFirst = first && firstLength;
    const bool haveSecond = second && secondLength;
    size_t pos = position;
    bool full = false;
    // pos and full are shared by both lists: the second continues where the first stopped, and the
    // first item that does not fit ends everything while earlier items stay.
    auto putList = [&](const char* list, size_t length) {
        size_t at = 0;
        // A token runs to the next '@' inside the given length; the list ends when its length is
        // used up (or at a terminator inside it).
        while (!full && at < length && list[at] != '\0') {
            size_t end = at;
            while (end < length && list[end] != '@' && list[end] != '\0') ++end;
            size_t n = end - at;
            // The excess of a long token is dropped, not carried into another item, since the next
            // token starts behind end. Empty tokens still produce an item: "AB@@C" gives items of
            // 4, 2 and 3 bytes.
            if (n > kServiceTokenMax) n = kServiceTokenMax;
            const size_t put = PutServiceField(buffer + pos, size - pos, 'I', list + at, n);
            if (put == 0) {
                full = true;
                break;
            }
            pos += put;
            at = end + 1;
        }
    };
    if (haveFirst) putList(first, firstLength);
    if (haveFirst && haveSecond && !full) {
        if (pos + 2 <= size) {
            buffer[pos++] = 1;
            buffer[pos++] = '/';
        } else {
            // Without room for the separator the second list is dropped too, so its items cannot
            // pass for part of the first.
            full = true;
        }
    }
    if (haveSecond && !full) putList(second, secondLength);
    return pos - position;
}

NV_RESULT FillRcRecord(uint8_t* config, size_t configSize, uint8_t* out, size_t outSize, size_t* length)
{
    if (length) *length = 0;
    if (!config || configSize < kRcConfigMinSize || !out || outSize < kRcRecordSize) return NV_EINVAL;
    char mmdd[5];
    // Byte 91 is the last character of a stored MMDD; zero there means bytes 88-90 hold a day
    // count instead.
    if (config[91] == 0) {
        const int days = AtoiN(reinterpret_cast<const char*>(config + 88), 3);
        char ddmmyy[7];
        TodayPlusDays(days, ddmmyy);
        if (std::strlen(ddmmyy) != 6) return NV_EINVAL;
        // Day and month change places: "250324" becomes "0325".
        mmdd[0] = ddmmyy[2];
        mmdd[1] = ddmmyy[3];
        mmdd[2] = ddmmyy[0];
        mmdd[3] = ddmmyy[1];
    } else {
        std::memcpy(mmdd, config + 88, 4);
    }
    mmdd[4] = '\0';
    char yyyymmdd[9];
    // If a zero byte shortens the day or the conversion fails, bytes 48-55 keep their old content
    // and the record is still built.
    if (std::strlen(mmdd) == 4 && MmddToFutureYyyymmdd(yyyymmdd, mmdd) == NV_SUCCESS)
        std::memcpy(config + 48, yyyymmdd, 8);

    out[0] = 'R';
    out[1] = 'C';
    uint8_t* rc = out + 2;
    // Must come after the date is stored: config bytes 48-55 land at rc + 20. The next copy then
    // replaces bytes 88-91, at rc + 60, with the day worked out above.
    std::memcpy(rc, config + 28, 72);
    std::memcpy(rc + 60, mmdd, 4);
    std::memcpy(rc + 72, config + 16, 2);
    std::memcpy(rc + 74, config + 512, 2);
    std::memcpy(rc + 76, config + 514, 2);
    rc[78] = config[516];
    rc[79] = config[517];
    rc[80] = config[518];
    if (length) *length = kRcRecordSize;
    return NV_SUCCESS;
}

// The first pass checks and measures, the second writes, so a rejected record leaves the buffer
// untouched.
size_t PutServiceFieldQ018(uint8_t* buffer, size_t size, size_t position, int ncDigit, const char* cc,
                           size_t ccLength, const char* rc, size_t rcLength, int nlDigit, const char* ll,
                           size_t llLength, const char* rl, size_t rlLength, int nuDigit, const char* uu,
                           size_t uuLength, const char* ru, size_t ruLength)
{
    if (!buffer || position > size) return 0;
    const SubField fields[] = {
        {"nc", true, ncDigit, nullptr, 0}, {"cc", false, 0, cc, ccLength}, {"rc", false, 0, rc, rcLength},
        {"nl", true, nlDigit, nullptr, 0}, {"ll", false, 0, ll, llLength}, {"rl", false, 0, rl, rlLength},
        {"nu", true, nuDigit, nullptr, 0}, {"uu", false, 0, uu, uuLength}, {"ru", false, 0, ru, ruLength},
    };
    size_t total = 4;  // "Q018"
    for (const SubField& f : fields) {
        if (f.digit && (f.value < 0 || f.value > 9)) return 0;
        if (!Present(f)) continue;
        if (ContentLength(f) > 0xFFFF - 2) return 0;
        // Length word, name and content: digit 1 with a two-character cc gives 4 + 5 + 6 = 15, and
        // the function returns 19.
        total += 2 + 2 + ContentLength(f);
    }
    if (total > 0xFFFF || total + 4 > size - position) return 0;

    uint8_t* p = buffer + position;
    p[0] = 1;
    p[1] = 'X';
    PutLe16(p + 2, total);
    std::memcpy(p + 4, "Q018", 4);
    p += 8;
    for (const SubField& f : fields) {
        if (!Present(f)) continue;
        // The sub-field's length word leaves itself out, hence 2 less than was added to total.
        PutLe16(p, 2 + ContentLength(f));
        std::memcpy(p + 2, f.name, 2);
        p += 4;
        if (f.digit) {
            *p++ = uint8_t('0' + f.value);
        } else {
            // One byte replaces one byte, so the length already written stays right.
            for (size_t i = 0; i < f.length; ++i) *p++ = f.text[i] == '@' ? uint8_t('\n') : uint8_t(f.text[i]);
        }
    }
    return total + 4;
}

size_t PutServiceFieldQ018Basic(uint8_t* buffer, size_t size, size_t position, int ncDigit, const char* cc,
                                size_t ccLength, int nlDigit, const char* ll, size_t llLength)
{
    return PutServiceFieldQ018(buffer, size, position, ncDigit, cc, ccLength, nullptr, 0, nlDigit, ll, llLength,
                               nullptr, 0, 0, nullptr, 0, nullptr, 0);
}
