// host_templates.h - the bank module's host message tables: the field-definition table that the
// request builder and the answer parser share, the 18 request templates and the 4 confirmation
// templates, and their searches.
//
// Wire format of a request (all ASCII, no header): MTI (4), bitmap as 16 upper-case hexadecimal
// characters (32 when the template holds bit 1, the secondary bitmap), then the fields in bit
// order, each formatted by monta_campo (montamsg.h) by its definition.
//
// The tables are constant data; the searches touch nothing else and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Length kinds.
enum : uint8_t {
    kIsoFixed = 1,
    kIsoLlvar = 2,
    kIsoLllvar = 3,
    kIsoMmdd = 4,
    kIsoHhmmss = 5,
    kIsoMmddhhmmss = 6,
    kIsoYymm = 7,
};

// Data kinds.
enum : uint8_t {
    kIsoBinary = 1,     // b: the maximum counts bits, the bytes travel as hexadecimal
    kIsoNumeric = 2,    // n
    kIsoAlpha = 3,      // a
    kIsoAlphaNum = 4,   // an
    kIsoAnyText = 5,    // ans
    kIsoTrack = 6,      // z
};

struct IsoFieldDefinition {
    uint8_t bit;
    uint8_t lengthKind;
    uint8_t dataKind;
    uint8_t reserved;
    uint16_t maxLength;
};

inline constexpr size_t kIsoFieldDefinitionCount = 126;  // bits 1 to 128 without 5 and 6
extern const IsoFieldDefinition kIsoFieldDefinitions[kIsoFieldDefinitionCount + 1];  // + the end entry

// A field builder: the request value (null when the entry takes none) and the field's index in
// the field-definition table; 0 or an error number.
using IsoFieldBuildFn = uint16_t (*)(const char* value, uint16_t fieldIndex);

inline constexpr uint8_t kIsoNoValue = 1;     // the builder takes no request value
inline constexpr uint8_t kIsoTakesValue = 15; // the builder is handed the next request value

struct IsoFieldBuilder {
    uint8_t bit;
    uint8_t valueSource;
    uint8_t reserved[2];
    IsoFieldBuildFn build;
};

inline constexpr size_t kIsoTemplateFieldsMax = 32;

struct IsoRequestDefinition {
    uint8_t code;              // the POS transaction code served; 0 for the templates found by MTI
    uint8_t reserved[3];
    char mti[5];
    char processingCode[7];    // "" when none
    int32_t fieldCount;
    IsoFieldBuilder fields[kIsoTemplateFieldsMax];
};

struct IsoConfirmationDefinition {
    char mti[5];
    int32_t fieldCount;
    IsoFieldBuilder fields[kIsoTemplateFieldsMax];
};

inline constexpr size_t kIsoRequestTemplateCount = 18;
inline constexpr size_t kIsoConfirmationTemplateCount = 4;
extern const IsoRequestDefinition kIsoRequestTemplates[kIsoRequestTemplateCount];
extern const IsoConfirmationDefinition kIsoConfirmationTemplates[kIsoConfirmationTemplateCount];

// byMti 0: the first template whose code equals code[0]; else the first whose MTI equals the
// first 4 characters of code. 1 and *index when found, else 0.
int find_msg_template(uint16_t byMti, const char* code, uint16_t* index);
// The first confirmation template of the MTI (4 characters): 1 and *index, else 0.
int find_confirmation_template(const char* mti, uint16_t* index);
// The index of the first definition of the bit (the end entry included, as bit 0): 1, else 0.
int find_field_def(uint8_t bit, uint16_t* index);
