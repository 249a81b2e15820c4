// advice_report.h - the readable report of a chip transaction that the card refused offline (an
// advice): who and when, the main EMV data objects of the card, every data object of the chip
// data and the AID record of the company's EMV table that applies to the card's application.
//
// Reports go to config/dravonel/<C>/Advice-01-Offline.log (the newest), Advice-02 (the one before)
// and Advice-03 (the oldest); each file holds one report and the module never reads them. The
// files are created owner-only (0600). Card numbers never reach them: the PAN line carries the
// last four digits, and the data objects that hold the card number or track data (5A, 57, 56,
// 9F1F) show their length and '*' in place of the value.
//
// Thread-safety: under the module mutex (the report files of a company have no other writer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct RequestContext;

inline constexpr int kAdviceReportFiles = 3;

// The path of report number (1 to 3) of the company (8 letters or digits): 1, or 0 (path empty).
int AdviceReportPath(const char* companyCode, int number, char* out, size_t size);

// Writes one report: request (its header: company at 20-27, terminal id at 4-11), the AID record
// (284 characters), the parsed request (card number and chip data; the chip data loses the tags
// the module keeps, in place) and the main log record (NSU at 12, time at 54). No result.
void WriteAdviceOfflineLog(const uint8_t* request, const char* aidRecord, RequestContext* parsed,
                           const uint8_t* mainRecord);

// Prints one line per primitive data object of the data ("Tag", the tag aligned to four
// characters, its length in bytes, then each byte); constructed objects are walked into. hex: the
// data is hexadecimal text and length counts characters. -1 for null data or a length below 1,
// else 0.
int DumpEmvTlv(FILE* out, const void* data, int length, int hex);
