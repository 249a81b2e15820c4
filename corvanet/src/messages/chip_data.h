// chip_data.h - the chip (EMV) data of a transaction: the request's "EMV:" and "DPCHIP:" fields
// turned into transaction-context values (entry mode, chip data, chip decision, application
// kind), the chip data adjusted to the issuer's AID entry, the EMV results the terminal reports
// when it confirms a chip transaction (second generate-AC data and issuer-script results) kept in
// a 529-byte result record of the establishment's control file and in its list of results
// pending for the host, and the packed card data of the complement log record.
//
// "DPCHIP:" items: a 2-digit type, a 3-digit length and that many characters of value, items
// separated by ';'. An item whose length passes what remains of the field ends the walk; values
// are cut to the room they go into (ChipData 400 characters); the chip-read item (type 3) reads
// its positions only when it is long enough for them.
//
// The control file of the results and the pending list's file belong to the control-file unit;
// they are reached through EmvControlHooks (by default that unit's functions; tests plug in their
// own).
//
// Card data: chip data and card texts never go to a trace or an audit record; the card-data text
// of the complement is wiped once it is packed.
//
// Thread-safety: under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

struct CompanyTableEntry;

inline constexpr size_t kEmvResultRecordSize = 529;
inline constexpr size_t kEmvResultKeySize = 18;       // bytes 7-24 of the result record
inline constexpr size_t kEmvScriptMax = 1000;         // characters of issuer-script results kept
inline constexpr int kEmvPendingGrowth = 100;

// One result waiting for the host (16 bytes, the layout of the pending-EMV file): the control
// file's date MMDD, the transaction's NSU, the record number (int32 little-endian), the state (1
// pending, 2 sent with a request) and a zero byte. The first 14 bytes are the key.
struct EmvPendingEntry {
    char date[4];
    char nsu[6];
    uint8_t recordNumber[4];
    uint8_t state;
    uint8_t zero;
};
static_assert(sizeof(EmvPendingEntry) == 16);
inline constexpr size_t kEmvPendingKeySize = 14;

// The control-file unit's operations.
struct EmvControlHooks {
    // Appends the record to the company's control file of the day (mmdd null: today): 0 with
    // *recordNumber, else a negative result.
    int (*appendResultRecord)(const char* companyCode, const uint8_t* record, const char* mmdd,
                              int32_t* recordNumber);
    // Reads record recordNumber of the control file of mmdd into buffer (529 bytes): 0 or negative.
    int (*readResultRecord)(const char* companyCode, uint8_t* buffer, int32_t recordNumber, const char* mmdd);
    // Rewrites the establishment's pending-EMV file from its list.
    void (*writePendingList)(CompanyTableEntry* entry);
};
const EmvControlHooks& EmvControl();
void SetEmvControlHooks(const EmvControlHooks* hooks);

// ----- the request's chip fields -----------------------------------------------------------------
// The dispatcher's chip-data step: 1 when "EMV:" or "DPCHIP:" was found from position on.
int TakeChipData(size_t position);
// The "DPCHIP:" item walk over value (length characters).
void ParseDpchipItems(const char* value, size_t length);
// The value of the first item of the 2-character type into out (room bytes, cut and terminated):
// its length as given, 0 when there is none.
size_t FindDpchipItem(const char* value, size_t length, const char* type, char* out, size_t room);
// 1 when the request's "DPCHIP:" has an item "05" whose value starts with "01".
int IsDpchipResult01(size_t position);

// ----- chip data ----------------------------------------------------------------------------------
// Tags 5F34 and 9F0B into the context, then every tag of the hexadecimal discard list removed from
// chipData (terminated hexadecimal text).
void AdjustEmvDataForAid(const char* discardList, size_t listLength, char* chipData);
// The whole TLV of tag as hexadecimal text into out (room bytes): its length, 0 when absent or the
// chip data is 800 characters or longer.
size_t FilterEmvData(const char* chipData, char* out, size_t room, uint32_t tag);
// The TLVs of 9F26, 9F27, 9F10, 9F37 and 95 in this order into out (room bytes): the length.
size_t SelectEmvResultTags(const char* chipData, char* out, size_t room);
// The terminal's EMV results of a confirmation: item "02" filtered (SelectEmvResultTags) into
// data, item "06" whole into script (each room kEmvScriptMax + 1). 1 when either was found.
int TakeDpchipEmvResults(char* data, size_t* dataLength, size_t position, char* script, size_t* scriptLength);

// ----- result records and the pending list -------------------------------------------------------
// The key of a result: host reference right-aligned in 12 '0'-filled characters, the transaction's
// MMDD and the two year digits (the control file's year, one less when the control file's date is
// in January and the transaction's in December, one more the other way round).
void CompleteYearOfMmdd(const char* hostReference, size_t referenceLength, const char* transactionMmdd,
                        const char* controlMmdd, int controlYear, uint8_t key[kEmvResultKeySize]);
// Builds the 529-byte record of the transaction (its main log record) and the lengths cut with
// the audit texts "Tam Isr=%d > 1000" and "Tam Emv=%d > %d".
void BuildEmvResultRecord(const uint8_t* mainRecord, const char* data, size_t dataLength, const char* script,
                          size_t scriptLength, uint8_t record[kEmvResultRecordSize]);
// Builds and appends the record to the control file of controlMmdd (null: today); 1 written with
// *recordNumber and the key (18 bytes), 0 not. A caller that also lists the record as pending takes the
// day once and gives it to both, so a record written just before midnight is listed under its own file.
int InsereRegResultEmv(const uint8_t* mainRecord, uint8_t* complement, size_t dataLength, const char* data,
                       size_t scriptLength, const char* script, uint8_t* key, int32_t* recordNumber,
                       const char* controlMmdd = nullptr);
// The record's script and chip data back as hexadecimal text (rooms kEmvScriptMax + 1 and 1001).
void ParseEmvResultRecord(const uint8_t* record, size_t* dataLength, char* data, size_t* scriptLength,
                          char* script);
// Appends a pending entry (state 1); 0 with "Inclui-falta mem" audited when the list cannot grow.
int IncluiTabelaEnvioEmvFinish(CompanyTableEntry& entry, const char* controlMmdd, const char* nsu,
                               int32_t recordNumber);
int FindEmvPendingEntry(const CompanyTableEntry& entry, const uint8_t* key, int* index);
int RemoveEmvPendingEntry(CompanyTableEntry& entry, const uint8_t* key);
void ResetEmvPendingStates(CompanyTableEntry& entry);
// The control-file record of a pending entry (read from the control file of the entry's date).
// 0, or the read's error.
int ReadEmvPendingRecord(const char* company, const EmvPendingEntry& e, uint8_t record[kEmvResultRecordSize]);
// A result record's data, issuer script and key into the context's EmvResult, IssuerScript and
// EmvResultKey (each cut to its room).
void LoadEmvResultRecord(const uint8_t* record);
// The first pending entry (state 1) whose record reads back: its data into the context's
// EmvResult / IssuerScript and EmvResultKey, its 14-byte entry key into entryKey; entries whose
// record cannot be read are removed. 1 found, 0 none.
int FindPendingEmvResult(CompanyTableEntry& entry, uint8_t entryKey[kEmvPendingKeySize], int* index);
// The results of transaction NSU of date mmdd (MMDD) that wait in the establishment's pending
// list into the context's EmvResult / IssuerScript and EmvResultKey; the entry stays. 1 loaded.
int LoadEmvResultOf(const CompanyTableEntry& entry, const char* nsu, const char* mmdd);
// Frees the establishment's pending list.
void FreeEmvPendingList(CompanyTableEntry& entry);

// ----- packed card data of the complement -----------------------------------------------------------
inline constexpr size_t kComplementCardText = 43;  // text (up to 48) or the marker 0xFF
inline constexpr size_t kComplementPackedCard = 44;  // 24 packed bytes
inline constexpr size_t kComplementProductCode = 150;
// Packs the card text at 43 (when there is one; nothing when position 43 is zero or already the
// marker) into 44-67 and wipes the text.
void PackCardDataText(uint8_t* complement);
// 0xFF and the 24 packed bytes of text padded with 'F' to 48 into field (25 bytes).
void PackHexPaddedF(uint8_t field[25], const char* text);
void CopyPackedBlock(uint8_t field[25], const uint8_t* complement);
// The packed card data of the complement back as text (cut at the first 'F'); out 49 bytes.
void UnpackHexPaddedF(char out[49], const uint8_t* complement);
// The same for any field of that packed form (empty when field[0] is not 0xFF).
void UnpackPackedField(char out[49], const uint8_t field[25]);
// Kind '1' for processing codes "182000" and "290020", else '0', then the issuer's code; for issuer
// "24" the kind is the product number's letter. out 4 bytes.
void BuildProductKey(char kind, const char* issuerCode, int productNumber, char out[4]);
// Packs the card data and stores the card's product code (10 bytes) in the complement.
void CompleteComplementRecord(const uint8_t* mainRecord, uint8_t* complement, const char* issuer);

// Puts the answer handling's hooks of this unit in place (host_answer_hooks.h): the issuer of an
// answer's record made current, a pending result removed, the pending list rewritten. Start-up.
void InstallChipAnswerHooks();

// Tests only.
void ResetChipDataForTest();
