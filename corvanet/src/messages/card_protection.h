// card_protection.h - the card-data protection indicator that bit 48 carries, the transaction
// block of bit-47 sub-field 015, and the card-data helpers the field builders and the services
// share (expiry, tracks, service code, PIN demand, prompts, chip tags).
//
// Card-protection settings of the request, as the card-data checks leave them in the context:
//   CipherFlags[0]  1 when the settings are known: a "TCRIP:" value of two or more characters
//                   (its first three characters in CipherKind[0..2]), or no "TCRIP:" field at all
//                   (CipherKind[1] '3', no kinds); 0 for a "TCRIP:" value of one character
//   CipherKind[0]   the cipher kind, [1] the enciphered-card flag, [2] the second cipher kind
// When the settings cannot decide, the audit text "Sem dados do TCRIP:" is written.
//
// Transaction key: set A's 32-hexadecimal-character key of the current establishment's card
// cipher parameters. The block proves amount and NSU to the host: the 12 amount digits and
// characters 3 to 6 of the NSU, packed to 8 bytes and enciphered with two-key triple DES
// (encipher key 1, decipher key 2, encipher key 1). Key bytes and the clear block live on the
// stack and are wiped before returning.
//
// Card data: the helpers that take a card number hand it to the log record (masked) and to the
// module's clear copy (the 41-byte card work area) only; nothing here traces a card number,
// track, PIN block or security code.
//
// Thread-safety: under the module mutex (they read the context, the establishment and the
// issuer entry of field_builder_sources.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "card_data_checks.h"  // IsSpecialBin, GetServiceCode

inline constexpr char kNoCipherDataText[] = "Sem dados do TCRIP:";
inline constexpr char kExpiryCheckOffVariable[] = "NAO_VALIDA_DATA_CARTAO_DE_CREDITO_LOCAL";
inline constexpr char kExpiryCheckOffValue[] = "ativo";
inline constexpr size_t kEmvTagDataLimit = 800;   // chip data of this length or more is not searched

// ----- protection indicator -------------------------------------------------------------------
// '1', '2', '0' or '4' by the settings (see the header); without settings '0', or '2' with the
// audit text when the transaction has a PIN block.
char RetornaTipoCriptografia();
// '1', '2', '0' by the enciphered-card flag; otherwise the audit text and '2'.
char RetornaFlagCartaoCriptografado();
// The 2-character indicator of the kind and flag.
void RetornaStringCripto(char kind, char flag, char out[2]);
// The indicator of the current transaction.
void CipherCardData(char out[2]);
// The indicator of a reversal from the current establishment's crypto table: kind '1', '2' or
// '4' from the first of its three kind switches that is set (entry positions 2, 3, 4), else
// '0'; flag likewise from its three flag switches (positions 5, 6, 7).
void CipherIndicatorFromEstablishment(char out[2]);

// ----- transaction block ------------------------------------------------------------------------
// True when the current establishment has a transaction key.
bool HasTransactionKey();
// The block of the NSU (6 digits) and amount (1 to 12 digits, zero-filled on the left to the 12
// of bit 4) under the key (32 hexadecimal characters) as 16 upper-case hexadecimal characters:
// 1, or 0 when an input does not fit.
int ComputeTransactionBlock(const char* nsu, const char* amount, const char* key, char out[16]);
// Writes the block of the allocated NSU and the amount kept in the complement record in
// preparation over the sub-field 015 placeholder of the message just built (its position in
// the context). 1 written, 0 nothing to do or no key / bad input (placeholder left as it is).
int FillTransactionBlock(uint8_t* message, size_t length, const char* nsu);

// ----- card-data helpers ------------------------------------------------------------------------
// 1 valid, 0 expired (or not a YYMM). Always valid when the environment variable
// NAO_VALIDA_DATA_CARTAO_DE_CREDITO_LOCAL is "ativo"; else valid when 2000 + YY is after the
// current year, or the same year with MM not before the current month (local time).
int CheckCardExpiry(const char* yymm);
// Track 1: the digits before '^' (a leading format character skipped, at most 19) become the
// card number of the log record (masked) and of the clear copy; with the issuer's expiry switch
// the two '^' must exist (37), the month after the second one be 01-12 (35) and the card not be
// expired (16). 0 passes.
uint16_t CheckTrack1(const char* track1);
// For bit 35: 38 when the issuer captures neither track, 37 when the track-1-only flag is set
// without a track 1 or there is neither track 1 nor card data; else 0.
uint16_t CheckTrackAvailability();
// Hands a clear card number (not terminated, length characters) to the log record in
// preparation (masked) and to the module's clear copy.
void KeepClearCardNumber(const char* cardNumber, size_t length);

// Equal lengths and every pattern character '*' or equal.
bool MatchesMask(const char* pattern, const char* text);
// The decimal digits of text, terminated within size; returns their count.
size_t KeepDigits(const char* text, char* out, size_t size);
// A track copied without a leading ';', up to '?', 0x04, a zero byte or bound characters;
// terminated within outSize. Returns the length copied.
size_t CopyTrackData(const char* track, size_t bound, char* out, size_t outSize);
// Skips a leading 0x04 and copies up to the next 0x04 (or the end); -1 when the copy is empty or
// longer than bound (out then empty), else its length (out terminated; out holds bound + 1).
int CopyUntilEot(const char* value, char* out, size_t bound);
// The service code of the card data (issuer option byte 30) asks for a PIN: its third digit is
// '0', '5', '6' or '7'.
bool ServiceCodeAsksPin(const char* cardData);
// The PIN rule of the field builders' issuer entry: byte 36 '1' always; byte 29 '0' never;
// otherwise ServiceCodeAsksPin.
bool IssuerRequiresPin(const char* cardData);
// The card number was keyed: the log record's entry mode is "01x" (or, before the service set
// one, the card data holds no '=').
bool IsKeyedEntry();
// Number of prompt entries of the card issuer's prompt groups.
int CountGroupPrompts();
// text right-aligned in width characters, '0'-filled (cut to its last width characters).
void RightAlignZeroFill(const char* text, char* out, size_t width);
// The fee (second amount) is 0 or at most amount x percentage / 100, the percentage being the
// Terminal record's two digits at 557 for plan codes '1' and '3', 559 for ';' and '<', 561 for
// '=' and '>'; other plan codes always pass.
bool IsFeeWithinPercentage();
// The value of the tag in hexadecimal chip data as hexadecimal text (terminated within
// outSize); returns its length in characters, 0 when absent, the data is empty, of 800
// characters or more, or the value does not fit.
size_t ExtractEmvTags(const char* hexData, char* out, size_t outSize, uint32_t tag);
// The collected prompts encoded for bit 48: per prompt its pair count, each pair (code, value)
// as two bytes, its 16-character label; every byte as 2 upper-case hexadecimal characters.
// lengthOut gets the character count as one byte in hexadecimal. Returns the characters
// written, or -1 when they do not fit out or one byte (255).
int EncodeCnfpData(char* out, size_t outSize, char lengthOut[2]);
