// installation_refusals.h - what a module tells when a file of its installation keeps it from
// serving: a company record, a table file, a key or a setting that is missing or that cannot be
// what it should be. Each refusal goes once to the audit trail and once to the operator (an
// operator-message file: "<file>: <reason>"), per file and per state of that file: the same
// refusal of the same unchanged file on every terminal request says nothing new, while a file
// that changed (written again, removed, put back) and is refused again is told again. A file
// that is accepted clears its entry, so its next refusal is told.
//
// Also the checks of a company record's contents that both module families share.
//
// Thread-safety: the refusal table has its own lock; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Tells the refusal of the installation's file (a path as the module opened it) for the reason
// (a short text without secrets), unless the same refusal of the file in the same state was told
// already. Returns 1 when it was told now, 0 when it had been.
int ReportInstallationRefusal(const char* file, const char* reason, const char* id, const char* function,
                              const char* sourceFile, int line);
// The file was read and accepted: its next refusal is told again.
void ClearInstallationRefusal(const char* file);
// Forgets every refusal (tests).
void ResetInstallationRefusalsForTest();

// Checks a whole company record (kCompanyRecordSize bytes) for the module: the version, the
// module's block (15 characters of text, neither all '0' nor all blanks), the printer's flags
// (8 hexadecimal characters, or never written), the pre-dated limit ("DDD" and a zero byte, four
// digits "MMDD", or never written) and the receipt header lines (a count that fits the record,
// each line text up to its end). 1 when usable; else 0 with the reason (Portuguese, as the
// audit shows it) in why.
int CheckCompanyRecord(const uint8_t* record, int moduleId, char* why, size_t whySize);
// Checks a whole company record for a module that reads no block of its own: the version and what
// goes to a terminal or onto a receipt as text (the pre-dated limit, and the header lines up to
// the count, a count beyond the record's room read as the lines that fit). 1 when usable; else 0
// with the reason in why.
int CheckCompanyRecordTexts(const uint8_t* record, char* why, size_t whySize);
