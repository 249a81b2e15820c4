// emv_files.h - the EMV parameter files the terminals of a company download, derived from the
// establishment's table file: "config/empresas/<code>/corvanet.emv" (one record per accepted AID
// and per CA public key, the parameter digest) and "geral.emv" beside it (table version and
// digest), and the small record helpers of the generator.
//
// A generation whose parameters did not change (same digest in the installed "corvanet.emv" and
// in "geral.emv") changes nothing. Otherwise the new file is built as "corvanet.tmp" and renamed
// over "corvanet.emv"; "geral.emv" is written (digest and version in one rewrite) only once that
// rename went through, so a failure leaves both files as they were, and a failed write of
// "geral.emv" alone is made good by the next generation. Every read of a record is bounded by the
// record: a length inside an AID or CA key record that would lead past it makes the record count
// as missing. The packed bytes at the end of an AID record stop at the first zero byte or line
// break, so the record always fits one line of the file.
//
// Thread-safety: under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

struct CompanyTableEntry;

inline constexpr int kEmvSourceTmp = 0;  // the table file a load just filled
inline constexpr int kEmvSourceIni = 1;  // the installed table file
inline constexpr size_t kCardCryptoRecordSize = 68;
inline constexpr size_t kEmvAidRecordLength = 284;
inline constexpr size_t kEmvCaKeyRecordLength = 611;

// Errors of BuildEmvParameterFiles.
enum : int {
    kEmvNoTerminal = -1,
    kEmvMissingIcc = -3,
    kEmvNoAid = -4,
    kEmvMissingAid = -5,
    kEmvNoCaKey = -6,
    kEmvMissingCaKey = -7,
    kEmvRenameFailed = -8,
};

// 0 (written or unchanged) or one of the errors above.
int BuildEmvParameterFiles(const char* companyCode, const char* establishmentCode, int source, int keepAll);
// The files of an establishment from its installed tables: the establishment code from its
// company record's module block, the keep-all flag from its DesabilitaDescarteAids setting.
int BuildEmvFilesOf(const CompanyTableEntry& entry);
// The card-data cipher record (68 bytes) from the Tabela_nn entries of the table file.
void GetCardCryptoTable(char out[kCardCryptoRecordSize], const char* tableFile);
// 1 when an enabled issuer of the table file refers to the AID (its first two characters).
int HasEnabledIssuer(const char* tableFile, const char* aidValue);
// 1 when the file's [Hash] value for this module id equals the digest text.
int MatchesStoredHash(const char* file, const char* digest);

// Record helpers (positions 1-based).
// The number ("%d") into width characters at position: right-aligned over fill, or left-aligned
// over -fill when fill is negative; a longer number keeps its last digits.
void PutNumberField(int fill, char* record, int position, int width, long number);
// count bytes from hexadecimal text (2 characters each) stored as bytes at position.
void HexToBytesAt(int position, const char* hex, char* record, int count);
// Trailing "FF" pairs of the length characters at start become "00".
void ReplaceTrailingFF(char* record, int start, int length);
