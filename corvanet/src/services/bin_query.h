// bin_query.h - the BIN query (transaction code 21): before a sale the terminal asks how to
// capture the card it has just read, and the module answers at once, without the host, with the
// service-1 reply. Also here: the pieces of that reply that other replies share (the capture
// record, the card-cipher parameter items, the prompt list, the special-BIN patterns) and the
// R11 item that a refused chip request carries.
//
// The service-1 reply: the request's 30-byte header with result 0 and the variable length, then
// typed items (length byte, tag, data; pos_reply.h PutTextItem) or long items (1, 'X', u16):
//   '1' capture record, 43 characters (interface version 768) or 25 (older terminals)
//   '2' terminal flags (11 or 8 for credit, 10 for debit)
//   '3' / 'X' "Q023"  the establishment's card-cipher parameters (old / current client)
//   'R' "02" / 'X' "R21"  AID and key data of the card's issuer (emv_reply_items.h)
//   '6' card-cipher parameters of set B, old form (clients that are not current)
//   '4' "90" (debit: ";23" and ";08" may follow)
//   '5' capture instructions, "TAG:value" entries joined by ';'
//   'Q' MAPACAP list, and for debit the prompt marker
// The capture record's columns, the terminal flags and the instructions follow the issuer entry
// (card_data_checks.h kIssuer*), the Terminal record and the acquirer configuration's product
// blocks (module_config.h).
//
// Group and prompt tables of the host (company_entry.h): a group record holds its 2-digit number
// (0-1) and the issuer code (2-3); a prompt record its 2-digit id (0-1), the number of its group
// (2-3), its 16-character label (4-19), its size as 2 hexadecimal characters (20-21) and its two
// format characters (22-23).
//
// Client flags: the query sets them from "VRSCLI:" for the reply it builds (current client: the
// card-cipher parameters go in the current form; old client: the AID item is the 'R' form).
//
// Thread-safety: under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module_config.h"  // kCashBackPatternSize
#include "request_routing.h"

struct CompanyTableEntry;

inline constexpr uint16_t kCurrentInterfaceVersion = 0x300;
inline constexpr size_t kCaptureRecordSize = 43;
inline constexpr size_t kOldCaptureRecordSize = 25;
inline constexpr size_t kInstructionsMax = 500;
inline constexpr size_t kQueueItemMax = 254;

// The query as the terminal asked it.
struct BinQueryRequest {
    char kind;          // query kind: '0'/'4' credit, '7' fleet, others debit
    int type;           // query type ("TRN:", 0 when absent)
    bool chipCapable;   // "EMV:" above 0
    char fallback;      // first character of the fallback indicator ('\0' none)
    bool chipInserted;  // read mode 3
    int captureMode;    // 1 swiped, 2 keyed
};

// The reply under construction in the module's reply buffer.
class BinReply {
public:
    // Header of the request, result 0, no item yet.
    BinReply();
    // Typed item (tag and at most 254 characters); nothing when it does not fit.
    void Typed(char tag, const char* data, size_t length);
    void Typed(char tag, const char* text);
    // Room at the end, for a builder that writes there and returns its size; Add takes the size.
    uint8_t* Here();
    size_t Room() const;
    void Add(size_t written);
    // Sets the variable length and sends the reply (the reply buffer is cleared).
    void Send();
    size_t Length() const { return at_; }

private:
    uint8_t* buffer_;
    size_t at_;
};

// The refusal of a service: the text and, when refusalCode is given, the 2-character code; 0.
int RefuseRequest(char text[kRefusalTextSize], char code[3], const char* why, const char* refusalCode);
// Position p of the current establishment's Terminal record, '0' without one.
char TerminalPosition(int position);

// ----- pieces of the reply ------------------------------------------------------------------------
// Items '1' and '2' after the header of the reply; the reply's length so far.
size_t BuildBinQueryReplyHead(BinReply& reply, const char* record, size_t recordLength, const char* flags,
                              size_t flagsLength);
// Item '3' (set A, old form): 53 or 21 bytes.
size_t BuildMerchantDataField(uint8_t* at, size_t room, const CompanyTableEntry& entry);
// Item '6' (set B, old form): always 54 bytes.
size_t BuildMerchantField6(uint8_t* at, size_t room, const CompanyTableEntry& entry);
// The 'X' "Q023" item (sets A and B, current form); 0 when no parameter is present.
size_t BuildMerchantInfoField(uint8_t* at, size_t room, const CompanyTableEntry& entry);
// Appends "entry" to a ';'-joined list of size bytes: a ';' first unless the list is empty or
// ends with one (or, in the layout-L0502 build, unless the list is empty: service_rules.h). 0
// (list unchanged) when it does not fit.
int AppendSemicolonField(char* list, size_t size, const char* entry);

// ----- capture records ----------------------------------------------------------------------------
// The capture records fill record (43 characters, '0'-filled first). 1 / 0 refused with text and
// code "FF" (chip function off for an inserted card; the debit block of the establishment).
int MontaServico1Credito0x300(char record[kCaptureRecordSize], const BinQueryRequest& q, char text[kRefusalTextSize],
                              char code[3]);
int MontaServico1Debito0x300(char record[kCaptureRecordSize], const BinQueryRequest& q, char text[kRefusalTextSize],
                             char code[3]);
// The old 25-character debit record.
void FillDebitCaptureRecord(char record[kOldCaptureRecordSize], const BinQueryRequest& q);
// The DDMMYYYY dates the debit record announces: the earliest and latest pre-dated date and the
// latest first-instalment date that the debit unit keeps for the establishment (today when there
// is no establishment).
void DebitDateLimits(const CompanyTableEntry* entry, char earliest[9], char latest[9], char firstInstalment[9]);

// Pieces of the capture records that the fleet record shares: the module id "%04d" at 0-3,
// position 9 and the card number's last four digits at 10-13, the card product code of a debit
// record at 4-8 (brand code of the debit list, else the products database's code; unchanged when
// neither applies; false then), and the debit columns 16-39.
void PutCaptureModuleId(char* record);
void PutCaptureLastFour(char* record);
bool PutDebitProductCode(char* out);
void PutDebitRecordColumns(char* record);
// The card-cipher parameter item for the client ('X' "Q023" current, else '3') and item '6' for a
// client that is not current.
void AddMerchantItem(BinReply& reply);
void AddMerchantField6(BinReply& reply);

// ----- the query ----------------------------------------------------------------------------------
// The credit and debit replies (sent here): 1 sent / 0 refused.
int MontaConsultaBinsCredito(char text[kRefusalTextSize], char code[3], const BinQueryRequest& q);
int MontaConsultaBinsDebito(char text[kRefusalTextSize], char code[3], const BinQueryRequest& q);
// The client flags of the reply being built.
int CurrentClientFlag();
int OldClientFlag();

// ----- prompts and patterns -------------------------------------------------------------------------
// Up to 4 group numbers (2 characters each) of the issuer's groups; returns the count.
int FindCardGroups(const CompanyTableEntry& entry, const char* issuer, char groups[4][3]);
// The prompt-table indexes of the group (at most 256); returns the count.
int FindGroupPrompts(const CompanyTableEntry& entry, const char group[2], int indexes[256]);
// The number of prompt entries of all the issuer's groups (0 without an issuer).
int CountIssuerGroupPrompts(const CompanyTableEntry& entry, const char* issuer);
// Chooses want of the count indexes at random without repetition (all of them when want >= count),
// in the order drawn; returns the number chosen.
int ChooseGroupPrompts(const int* indexes, int count, int want, int* chosen);
// "CNFP001:" and the chosen prompts of the issuer's groups into out; 1 when the field is there
// (longer than 8 characters), 0 when not (no prompt, or a prompt of size 0).
int BuildCnfpPromptList(const CompanyTableEntry& entry, const char* issuer, char* out, size_t size);
// Splits a ';'-separated list into at most max patterns of at most 15 characters, in text order;
// empty items and longer ones are skipped. Returns the count.
int SplitPatternList(const char* list, char patterns[][kCashBackPatternSize], int max);
// 1 when a pattern matches the card number (tried from the last to the first): a prefix, or two
// bounds joined by '-' between which the card's first characters (as many as each bound has) lie.
int MatchesAnyPattern(const char* cardNumber, const char patterns[][kCashBackPatternSize], int count);
// Terminal position 57 and issuer position 38 both not '0'.
int IsDebitOption23Enabled();
// The amount (cents) reaches the issuer's minimum (positions 54-57, whole units).
int MeetsIssuerMinimumAmount(const char* amount);

// The two check digits of an 11-digit CPF (modulo 11, weights from 2 at the rightmost digit); any
// other length or a character that is not a digit gives 0.
int IsCpfValid(const char* cpf, size_t length);

// ----- R11 of a refusal -------------------------------------------------------------------------------
// Appends the 'X' R11 item to the reply of length replyLength in the module's reply buffer when a
// card range was selected, the request carried chip data and the chip decision is '2': code "54"
// for transaction codes 35 and 16, "Z3" otherwise. Returns the new length.
uint16_t AppendRangeR11Field(uint8_t transactionCode, uint16_t replyLength);
