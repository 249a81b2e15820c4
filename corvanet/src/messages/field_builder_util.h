// field_builder_util.h - small shared pieces of the field builders (inside the corvanet
// library only): reading the records they work from and writing the log records in preparation.
//
// Thread-safety: under the module mutex, like the builders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "company_entry.h"
#include "console_status.h"
#include "corvanet_module.h"
#include "field_builder_sources.h"
#include "montamsg.h"
#include "nv_memory.h"
#include "request_routing.h"
#include "transaction_context.h"
#include "transaction_log_record.h"

namespace fb {

// Length of a context text (terminated within its room, or filling it).
template <size_t N>
inline size_t Len(const char (&text)[N])
{
    return strnlen(text, N);
}
template <size_t N>
inline bool Has(const char (&text)[N])
{
    return text[0] != '\0';
}

// The module's record and its transaction context: one object for the life of the process, so
// the builders look its address up once.
inline CorvanetModule& Mod()
{
    static CorvanetModule& module = Module();
    return module;
}
inline TransactionContext& Ctx()
{
    static TransactionContext& context = Context();
    return context;
}

// Byte n of the current establishment's Terminal record, '0' without one.
inline char TerminalByte(size_t n)
{
    const CompanyTableEntry* e = CurrentEstablishment();
    if (!e || !e->tables.terminal || n >= size_t(kTerminalRecordWidth)) return '0';
    return e->tables.terminal[n];
}
inline const char* TerminalRecord()
{
    const CompanyTableEntry* e = CurrentEstablishment();
    return e ? e->tables.terminal : nullptr;
}

// Byte n of the card's issuer entry, '0' without one.
inline char IssuerByte(size_t n)
{
    const char* issuer = BuilderIssuer();
    if (!issuer || n >= size_t(kIssuerRecordWidth)) return '0';
    return issuer[n];
}

// The request had chip data (the card was read by chip).
inline bool ChipRead()
{
    return Context().SecurityCodeWaived != 0;
}
inline bool HasPinBlock()
{
    return Context().PinBlock[0] != '\0';
}

// One field of the log records in preparation, read or written in place: the other bytes of the
// record are not touched and nothing is decoded. Name the field with LOG_FIELD / COMPLEMENT_FIELD
// (text and byte fields only).
struct LogFieldRef {
    uint8_t* at;
    size_t width;
};
inline LogFieldRef RecordField(uint8_t* image, const LogFieldPosition& p)
{
    return {image + p.offset, p.width};
}
// The place of a field is looked up once per field (the record layouts are fixed).
template <size_t Member>
inline const LogFieldPosition& RecordFieldPlace()
{
    static const LogFieldPosition place = LogRecordFieldOf(Member);
    return place;
}
template <size_t Member>
inline const LogFieldPosition& ComplementFieldPlace()
{
    static const LogFieldPosition place = LogComplementFieldOf(Member);
    return place;
}
#define LOG_FIELD(name) \
    ::fb::RecordField(::fb::Mod().logRecord[0], ::fb::RecordFieldPlace<offsetof(TransactionLogRecord, name)>())
#define COMPLEMENT_FIELD(name) \
    ::fb::RecordField(::fb::Mod().logComplement[0], ::fb::ComplementFieldPlace<offsetof(TransactionLogComplement, name)>())
// A text: at most the field's width, the rest zero bytes (as SetLogText).
inline void SetField(const LogFieldRef& f, const char* text)
{
    SetLogText(reinterpret_cast<char*>(f.at), f.width, text);
}
// Exactly n bytes at the field's start (n at most its width).
inline void SetFieldBytes(const LogFieldRef& f, const void* bytes, size_t n)
{
    std::memcpy(f.at, bytes, n < f.width ? n : f.width);
}
// n bytes from offset at within the field (cut at the field's end).
inline void SetFieldBytesAt(const LogFieldRef& f, size_t at, const void* bytes, size_t n)
{
    if (at >= f.width) return;
    std::memcpy(f.at + at, bytes, n < f.width - at ? n : f.width - at);
}
inline void SetFieldByte(const LogFieldRef& f, uint8_t value)
{
    f.at[0] = value;
}
// The field as a terminated text (it stops at the first zero byte).
struct FieldTextOut {
    char text[32];
};
inline FieldTextOut TextOfField(const LogFieldRef& f)
{
    FieldTextOut out;
    LogTextOf(reinterpret_cast<const char*>(f.at), f.width < sizeof out.text ? f.width : sizeof out.text - 1, out.text);
    return out;
}

// A decoded copy of a main record and its complement kept elsewhere than in the log areas in
// preparation (the reversal's, the stored offline transaction's), wiped when the scope ends.
struct RecordView {
    TransactionLogRecord r;
    TransactionLogComplement c;
    RecordView(const uint8_t* main, const uint8_t* complement)
    {
        DecodeLogRecord(main, &r);
        DecodeLogComplement(complement, &c);
    }
    ~RecordView()
    {
        NV_MemWipe(&r, sizeof r);
        NV_MemWipe(&c, sizeof c);
    }
    RecordView(const RecordView&) = delete;
    RecordView& operator=(const RecordView&) = delete;
};

// A copy of a log field as a terminated text.
template <size_t N>
struct FieldText {
    char text[N + 1];
};
template <size_t N>
inline FieldText<N> TextOf(const char (&field)[N])
{
    FieldText<N> out;
    LogTextOf(field, N, out.text);
    return out;
}

// text (at most length characters, up to a zero byte) blank-filled into width characters.
inline void Blanked(char* out, size_t width, const char* text, size_t length)
{
    size_t n = 0;
    if (text)
        while (n < length && n < width && text[n]) ++n;
    if (n) std::memcpy(out, text, n);
    std::memset(out + n, ' ', width - n);
}

// Writes a terminated text as the field.
inline uint16_t Put(const char* text, int fieldIndex)
{
    return FormatField(text, std::strlen(text), fieldIndex);
}
inline uint16_t Omit(int fieldIndex)
{
    OmitHostField(fieldIndex);
    return kIsoBuildOk;
}

inline constexpr size_t kBuilderPathMax = 300;

// A text of the terminal's request at a position a service kept (0: none), at most max
// characters and never past the request's received length; *text "" when there is none.
inline size_t RequestTextAt(uint32_t position, size_t max, const char** text)
{
    const HostBuildInputs& in = CurrentHostBuildInputs();
    *text = "";
    if (position < 30 || !in.request || position >= in.requestLength) return 0;
    const char* p = reinterpret_cast<const char*>(in.request) + position;
    size_t room = in.requestLength - position;
    if (room > max) room = max;
    *text = p;
    return strnlen(p, room);
}

// The point-of-service data of bit 61: "00000000008", with '4' in its seventh character (the
// transaction status) for a pre-authorisation.
inline void PosDataText(bool preAuthorisation, char out[12])
{
    std::memcpy(out, "00000000008", 12);
    if (preAuthorisation) out[6] = '4';
}

// The transaction code of the log record in preparation.
inline uint8_t LogCode()
{
    return Mod().logRecord[0][kLogOffsetCode];
}

}  // namespace fb
