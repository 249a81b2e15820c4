// card_data_checks.h - the steps every card service starts with: the card data taken out of the
// terminal's request into the transaction context, the card range and issuer entry of the loaded
// host tables that the card belongs to, and the checks of the card data against the issuer's
// rules (tracks to be captured, service code, chip, PIN, security code).
//
// The host tables hang on the current establishment (request_routing.h CurrentEstablishment,
// company_entry.h EstablishmentTables). Records read here:
//   card range (44 characters): 0-15 lower limit, 16-31 upper limit, 32-33 issuer code;
//   issuer (74 characters): the positions named by kIssuer* below ('1' on, '0' off).
// Private-label BINs (the second range table) have the range layout.
//
// The functions work on the request in the module's request buffer: its NUL-separated
// "TAG:value" fields are searched from the given position within the bytes received, and no
// value is read past them. The services decide which checks apply and what their refusals say;
// CheckTrackParameters and RejectSwipedChipCard carry their own.
//
// Card data: tracks, card numbers and security codes never go to a trace or an audit record;
// audit texts of a mismatch name the rule that failed, not the data. Without a current issuer
// entry every issuer position reads '0' (nothing is asked of the card; the track rule refuses).
//
// Module-wide values (not in the context): the chip-read flag (reset by the dispatcher for every
// request, set by the chip-data parse when "DPCHIP:" is present), and the current card range
// and issuer entry, kept until a service selects others or a new request starts. The selection
// is kept by position in the establishment's tables, so a table reload or an establishment that
// moved makes it read as none rather than as freed memory.
//
// Thread-safety: everything here runs under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "request_routing.h"

// Issuer entry positions.
enum : int {
    kIssuerCaptureTrack1 = 25,
    kIssuerCaptureTrack2 = 26,
    kIssuerKeyedAllowed = 27,
    kIssuerServiceCodeChip = 28,     // '0': the chip rules follow position 50 alone
    kIssuerServiceCodePin = 29,      // '0': the PIN rule ignores the service code
    kIssuerShortTrack101 = 30,       // '1': a short track 2 has the service code "101"
    kIssuerDebitPromptsChip = 31,
    kIssuerCheckExpiry = 34,
    kIssuerAlwaysPin = 36,
    kIssuerDebitPrompts = 37,
    kIssuerCashBack = 38,
    kIssuerPrivateLabel = 39,
    kIssuerVoucher = 40,
    kIssuerDebit2 = 41,
    kIssuerRangeKind6 = 42,
    kIssuerCredit = 43,
    kIssuerDebit = 44,
    kIssuerFleet = 45,
    kIssuerCvvKeyed = 46,
    kIssuerCvvIndicator = 47,        // '0': the terminal is told "CSEG:2"
    kIssuerCvvSwiped = 48,
    kIssuerLastFourDigits = 49,
    kIssuerChipMode = 50,            // '0' never, '1' always, other values by service code
    kIssuerEmbossedCheck = 51,
};
inline constexpr size_t kRangeIssuerOffset = 32;
inline constexpr size_t kRangeLimitWidth = 16;

// Refusals of the checks.
inline constexpr char kTextTrackParameters[] = "Erro param.trilhas";
inline constexpr char kTextTrackReadError[] = "Erro leitura tarja";
inline constexpr char kTextCardNeedsChip[] = "Cartao exige chip";

// Audit texts of ConsisteTrilha_Pan_Venc_ServCode (kind 'C').
inline constexpr char kAuditTrack2NoSeparator[] = "Trilha2 sem =";
inline constexpr char kAuditTrackNoExpiry[] = "Trilha2 sem dtvenc ou servcode";
inline constexpr char kAuditTrack1NoSeparator[] = "Trilha1 sem ^";
inline constexpr char kAuditPanDiffers[] = "trilha2_1 pan diferente";
inline constexpr char kAuditExpiryDiffers[] = "trilha2_1 data vcto diferente";
inline constexpr char kAuditServiceCodeDiffers[] = "trilha2_1 servcode diferente";

inline constexpr size_t kKeySerialSlots = 6;
inline constexpr size_t kCipherPresentFlag = 0;  // CipherFlags[0]: the "TCRIP:" settings are there

// The value of the first field of the request buffer that begins with tag (searched from
// position, without regard to case) and its length within the bytes received; false when none.
bool FindRequestValue(const char* tag, size_t position, const char** value, size_t* length);

// ----- module-wide values -----------------------------------------------------------------------
int ChipReadFlag();
void SetChipReadFlag(int on);
// The current range and issuer entry (null when none, or when the tables they were in are gone).
const char* CurrentCardRange();
const char* CurrentIssuer();
// Makes a range or issuer entry of the current establishment's tables current; a pointer that is
// not the start of one of its records clears the selection instead.
void SetCurrentCardRange(const char* range);
void SetCurrentIssuer(const char* issuer);
void ClearCardSelection();
// Position p of the current issuer entry, '0' without one.
char IssuerPosition(int position);

// ----- tables -----------------------------------------------------------------------------------
// The current establishment's issuer entry with the 2-character code, or null (also without an
// establishment or an issuer table).
const char* FindIssuerEntry(const char* issuerCode);
// The range holding the card (first n = min(length, 16) characters of the card data between the
// first n characters of both limits, inclusive, byte comparison), in table order, whose issuer
// qualifies for the kind: '0'/'4' credit (issuer 43 or 39; the private-label table first), '1'/'3'
// (44, 41 or 40), '5' (43 is '0', or 44, 41 or 40), '6' (42 or 41); any other kind: none.
const char* FindCardRange(char kind, const char* cardData);
// As FindCardRange over the range table only, for a fleet-card issuer (position 45).
const char* FindRangeEntry(const char* cardData);
// 1 when the card's first six digits are in the current establishment's special-BIN table.
int IsSpecialBin(const char* cardData);
// For issuer "24" only: the two digits 15 and 16 places after '=' in track 2 as a number, when
// more than 16 characters follow '=' and both are digits; otherwise 0.
int GetIssuer24ProductDigits(const char* issuer, const char* cardData);

// ----- tracks -------------------------------------------------------------------------------------
// The card-data field (field bytes available in fieldSize): optional "CMT:" prefix (sets
// TrackOneOnlyFlag), track 2 up to the first byte 0x04, track 1 after it. 0 when track 2 is empty
// or longer than 40 characters. Track 2 goes to CardData (leading ';' dropped, cut at '?' or
// 0x04); a track 1 of 20 to 99 characters to Track1 and its name to CardholderName.
int ParseCardTracks(const char* field, size_t fieldSize);
// The name between the first and second '^' (at most 26 characters kept) into name (27 bytes);
// returns the position of the second '^' (index in track1), 0 without both.
size_t TakeCardholderName(const char* track1, char name[27]);
// 1 when track 2 and track 1 agree on card number, expiry and service code; else 0 with the
// reason audited (kind 'C').
int ConsisteTrilha_Pan_Venc_ServCode(const char* track1, const char* cardData);
// The issuer's track rules: 0 with "Erro param.trilhas"/"FF" when it captures neither track, 0
// with "Erro leitura tarja"/"FF" when it captures both, both are present and they disagree.
int CheckTrackParameters(char text[kRefusalTextSize], char code[3]);
// 1 when the text holds '=' and the month of the YYMM behind it lies between "01" and "12".
int IsTrack2MonthValid(const char* cardData);
// The service code of a track 2: the 3 characters 5 places after '=' (fewer when the track ends
// there); "101" when option is '1' and at most 13 characters follow '=' (never in the layouts
// that keep the service code, request_field_rules.h); empty without '='. The 4 bytes of out are
// always written: the code, then zero bytes.
void GetServiceCode(const char* track2, char option, char out[4]);

// ----- security code, PIN, chip -------------------------------------------------------------------
// "CVV:" (a one-character '0', '1', 'I' or 'N' is an indicator and gives nothing), else "CSEG:";
// at most 5 characters into out (6 bytes); empty when neither is there.
void GetCardSecurityCode(size_t position, char out[6]);
// Kind 2 (keyed) asks issuer position 46, any other kind position 48. See the unit's source.
int AdjustCvvIndicator(char* securityCode, int kind);
int RequiresPin(const char* cardData);
int IsChipCard(const char* cardData, char fallback);
int IsChipRequired(const char* cardData, char fallback);
// 1 allowed; 0 with "Cartao exige chip"/"FF" for a swiped card that must be read by chip.
int RejectSwipedChipCard(char text[kRefusalTextSize], char code[3], char kind);

// ----- tagged fields ----------------------------------------------------------------------------
// "TCRIP:" settings and the enciphered card data ("NUMCRP:", "TR2CRP:", "TR1CRP:").
void BuscaParametroTrilhaCriptografada(size_t position);
// "CTAH:" (1 to 11 characters kept) into CtahValue.
void TakeCtahValue(size_t position);
// "PERIFERICO:": none 1; "04" '1', "06" '2', "01"/"02" '0' (1); any other value 0.
int TakePeripheralCode(size_t position);
// "KSNKC:" n=value,... (n '1' to '6', values cut at 20) into the six key-serial slots; a token
// with another n, or without '=', ends the parse.
void TakeKeySerialNumbers(size_t position);
// Key-serial slot n (1 to 6) of the context, null for another n.
char* KeySerialSlot(int n);
// Every "CNFP" field from position on (at most 19, the others are ignored) into
// CollectedPromptTable; returns the number of entries (the table's count is the caller's).
int ParseCnfpFields(size_t position);

// Tests only: module-wide values back to their start.
void ResetCardChecksForTest();
