// montamsg_tables.h - the host message tables: the format of each of the 128 bits, the request
// definitions (MTI, processing code and the ordered bits with the builder of each) and the
// confirmation definitions. They are the one place where a layout's messages are declared:
// adding a bit to a message is a change of one table row.
//
// Each host layout has its own HostMessageTables record (its request and confirmation rows name
// its own builders; the field definitions are the same in every layout). The request builder
// works on the active record: the tables the program's traits name (request_field_rules.h), the
// layout-L0503 tables when they name none, unless another was set with SetHostMessageTables.
//
// Rules every table keeps (checked by the tests): the field-definition table holds bits 1..128
// in order; every request and confirmation definition begins with bit 1 and lists its bits in
// strictly ascending order (the order of the rows is the order on the wire); at most 32 slots.
//
// Thread-safety: the tables are constant. SetHostMessageTables is called once at start-up
// before the threads exist; the lookups read only constant data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "field_builders.h"

// Format kinds; 4 to 7 are written exactly like a fixed field, they only document the content.
enum IsoFormatKind : uint8_t {
    kIsoFixed = 1,
    kIsoLlvar = 2,   // 2 length digits
    kIsoLllvar = 3,  // 3 length digits
    kIsoMmdd = 4,
    kIsoHhmmss = 5,
    kIsoMmddhhmmss = 6,
    kIsoYymm = 7,
};

// Data types.
enum IsoDataType : uint8_t {
    kIsoBinary = 1,       // b: max length in bits; travels as max/8 bytes in 2*max/8 hex characters
    kIsoNumeric = 2,      // n
    kIsoAlpha = 3,        // a
    kIsoAlphaNumeric = 4, // an
    kIsoAnyPrintable = 5, // ans
    kIsoTrack = 6,        // z
};

// One bit's format (6 bytes).
struct IsoFieldDefinition {
    uint8_t bit;          // 1..128
    uint8_t formatKind;   // IsoFormatKind
    uint8_t dataType;     // IsoDataType
    uint8_t reserved;     // 0
    uint16_t maxLength;   // characters (for fixed kinds the exact length), bits for type b
};
static_assert(sizeof(IsoFieldDefinition) == 6, "IsoFieldDefinition is 6 bytes");

inline constexpr int kIsoFieldCount = 128;
inline constexpr int kIsoMaxSlots = 32;
// Value flag of a slot whose builder takes no request field; any other value (the tables use
// kIsoValueFromRequest) hands the builder the next field of the terminal's request.
inline constexpr uint8_t kIsoNoValue = 1;
inline constexpr uint8_t kIsoValueFromRequest = 15;

struct IsoFieldBuilder {
    uint8_t bit;
    uint8_t valueFlag;
    IsoFieldBuilderFn builder;
};

struct IsoRequestDefinition {
    uint8_t code;                  // internal transaction code; 0 for the entries found by MTI
    const char* mti;               // 4 characters
    const char* processingCode;    // 6 characters, or "" when the message has none
    uint8_t fieldCount;            // at most 32
    IsoFieldBuilder fields[kIsoMaxSlots];
};

struct IsoConfirmationDefinition {
    const char* mti;
    uint8_t fieldCount;
    IsoFieldBuilder fields[kIsoMaxSlots];
};

struct HostMessageTables {
    const char* layout;  // "L0503"
    const IsoFieldDefinition* fields;
    int fieldCount;
    const IsoRequestDefinition* requests;
    int requestCount;
    const IsoConfirmationDefinition* confirmations;
    int confirmationCount;
};

inline constexpr int kL0503RequestCount = 36;
inline constexpr int kL0503ConfirmationCount = 6;

// The tables of layout L0503.
const HostMessageTables& CorvanetL0503HostTables();
// The tables of layout L0502: the layout-L0503 rows, MTIs, processing codes and field lists, with
// the layout-L0502 builders of bit 23 (codes 48, 50, 56, 32, 34, 36, 18, 25, 64, 130), bit 55
// (the same codes with 109 for 130; code 130 its own), bit 39 of code 131 ("00"), bit 52 (the
// issuer's PIN flag) and bit 123 of every request and confirmation.
const HostMessageTables& CorvanetL0502HostTables();
// The field-definition table shared by the layouts (128 entries, bit order).
const IsoFieldDefinition* IsoFieldDefinitions();

// The tables the request builder uses: those set here, else the running program's layout's
// (request_field_rules.h), else the layout-L0503 tables. Null puts the layout's back.
const HostMessageTables& ActiveHostTables();
void SetHostMessageTables(const HostMessageTables* tables);

// Lookups in the active tables; 1 found (*index set), 0 not found (*index untouched).
// By code (byMti 0) the key's first byte is compared with each entry's internal code; otherwise
// the key's first four characters with each entry's MTI (a key shorter than four characters
// matches nothing). Entries are scanned from index 0 and the first match wins.
int FindRequestDefinition(int byMti, const char* key, int* index);
// The index of the field definition whose bit equals bit.
int FindFieldDefinition(int bit, int* index);
// Whole-text comparison of the MTI with the confirmation MTIs in order.
int FindConfirmationDefinition(const char* mti, int* index);

// The same lookups in the given tables.
int FindRequestDefinitionIn(const HostMessageTables& tables, int byMti, const char* key, int* index);
int FindFieldDefinitionIn(const HostMessageTables& tables, int bit, int* index);
// FindFieldDefinitionIn for the per-field loops: the layouts' tables hold bit n at entry n - 1,
// which is taken without a call; any other table is searched.
inline int FindFieldDefinitionInline(const HostMessageTables& tables, int bit, int* index)
{
    if (bit >= 1 && bit <= tables.fieldCount && tables.fields[bit - 1].bit == bit) {
        *index = bit - 1;
        return 1;
    }
    return FindFieldDefinitionIn(tables, bit, index);
}
int FindConfirmationDefinitionIn(const HostMessageTables& tables, const char* mti, int* index);
