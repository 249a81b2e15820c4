// libFuzzer target over the ini line parser.
//
// Input: one byte choosing the read size and the flags, then the document. The document is
// parsed twice - in one piece and in small reads - and both parses must give the same events and
// the same result; every event's texts must lie inside the line it describes (the section name of
// a key line may lie before it) and inside the parser's buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "nv_inifile_parser.h"

namespace {

struct Reader {
    const uint8_t* data;
    size_t length;
    size_t position;
    size_t chunk;
};

NV_RESULT Read(void* context, size_t* count, void* dst, size_t room)
{
    auto* r = static_cast<Reader*>(context);
    size_t n = r->length - r->position;
    if (n > room) n = room;
    if (n > r->chunk) n = r->chunk;
    memcpy(dst, r->data + r->position, n);
    r->position += n;
    *count = n;
    return r->position == r->length ? NV_FINISHED : NV_SUCCESS;
}

void Check(bool ok)
{
    if (!ok) __builtin_trap();
}

NV_RESULT Collect(const NV_INIFILE_EVENT* ev, void* context)
{
    auto* out = static_cast<std::string*>(context);
    const char* lineEnd = ev->line + ev->lineLength;
    Check(ev->lineEndLength >= 1 && ev->lineEndLength <= 2);
    Check(memchr(ev->line, '\r', ev->lineLength) == nullptr);
    Check(memchr(ev->line, '\n', ev->lineLength) == nullptr);
    if (ev->kind == NV_INIFILE_EVENT_KEY) {
        Check(ev->key >= ev->line && ev->key + ev->keyLength <= lineEnd);
        Check(ev->value >= ev->key + ev->keyLength && ev->value + ev->valueLength <= lineEnd);
        Check(ev->section + ev->sectionLength <= ev->line || ev->sectionLength == 0);
    } else if (ev->kind == NV_INIFILE_EVENT_HEADER) {
        Check(ev->section > ev->line && ev->section + ev->sectionLength < lineEnd);
        Check(ev->sectionLength > 0);
    } else {
        Check(ev->sectionLength == 0 && ev->keyLength == 0 && ev->valueLength == 0);
    }
    out->push_back(static_cast<char>('0' + ev->kind));
    out->append(ev->section, ev->sectionLength).push_back('\x01');
    out->append(ev->key, ev->keyLength).push_back('\x01');
    out->append(ev->value, ev->valueLength).push_back('\x01');
    out->append(ev->line, ev->lineLength).push_back('\x01');
    out->append(ev->lineEnd, ev->lineEndLength).push_back('\x02');
    return NV_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    unsigned control = data[0];
    unsigned flags = (control & 1 ? NV_INIFILE_OTHER_LINES : 0) |
                     (control & 2 ? NV_INIFILE_KEEP_QUOTES : 0);
    size_t chunk = (control >> 2) + 1;  // 1 to 64 bytes per read
    ++data;
    --size;

    std::string whole, pieces;
    Reader r1 = {data, size, 0, static_cast<size_t>(-1)};
    Reader r2 = {data, size, 0, chunk};
    NV_RESULT rc1 = NV_InifileParse(Read, &r1, Collect, &whole, "fuzz", flags);
    NV_RESULT rc2 = NV_InifileParse(Read, &r2, Collect, &pieces, "fuzz", flags);
    Check(rc1 == rc2);
    Check(whole == pieces);
    Check(rc1 == NV_SUCCESS || rc1 == NV_EILSEQ);
    return 0;
}
