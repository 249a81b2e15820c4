// company_index.h - the bank module's company index: three keyed stores under one mutex for
// per-company data, per-terminal data and parked copies of terminal messages. Nothing in the
// bank module calls it; it completes the company-table unit (company_table.h) of that module.
//
//   store      key (upper-cased)                         element
//   companies  company code, at most 8 characters         the caller's company data (zeroed)
//   terminals  "%.8s%08d" company code, terminal number    the caller's terminal data (zeroed)
//   messages   at most 48 characters                      a parked copy of a PosMessage
// Keys longer than their field are cut to it. Keys are upper-cased (ASCII letters, and bytes from
// 128 up through the runtime's mapping) when stored and when looked up. Every element keeps the
// time of its last use (each lookup and walk refreshes it); no store has a limit. A parked copy
// is the whole message (30-byte header and the variable part its length word gives, which must
// lie within the bytes given) and a NUL after it.
//
// Results are NV_RESULT codes: 22 bad arguments or an index not initialised; 12 no memory;
// 303 (NV_CONTINUE) a parked message was handed over; 61 no parked message of that key; the walks
// give 0 after the last element or the visitor's first non-zero result (301 counts as 0).
//
// Thread-safety: every operation holds the index mutex for its whole work, the visitor calls of
// the walks included: a visitor must not call the index again. The release hooks run under the
// mutex too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_result.h"

inline constexpr size_t kCompanyKeyMax = 8;
inline constexpr size_t kTerminalKeyMax = 32;
inline constexpr size_t kParkedKeyMax = 48;

typedef void (*CompanyIndexReleaseFn)(void* data);
typedef int (*CompanyVisitFn)(void* data, void* element, void* user);
typedef int (*TerminalOfCompanyVisitFn)(void* data, const char* companyCode, int32_t terminalNumber, void* user);

// Creates the company store, the message store, the terminal store and the mutex, in this order;
// on a failure destroys what was created. reserved is kept and not used. 22 when already
// initialised or for a negative size.
NV_RESULT CompanyIndexInit(int32_t companyDataSize, int32_t terminalDataSize, int32_t reserved);
NV_RESULT CompanyIndexSetReleaseHooks(CompanyIndexReleaseFn company, CompanyIndexReleaseFn terminal);

// The element's data, created zeroed when new; null when it cannot be had.
void* GetCompanyData(const char* companyCode);
void* GetTerminalDataByKey(const char* key);
void* GetTerminalData(const char* companyCode, int32_t terminalNumber);

NV_RESULT ForEachCompany(CompanyVisitFn visitor, void* user);
NV_RESULT ForEachTerminal(CompanyVisitFn visitor, void* user);
// Every terminal whose key begins with the company code: the visitor gets the terminal data, the
// key's company part (terminated) and the terminal number.
NV_RESULT ForEachTerminalOfCompany(TerminalOfCompanyVisitFn visitor, const char* companyCode, void* user);

// The release hook sees the data first. 0, or 2 when there is no such element.
NV_RESULT RemoveCompany(const char* companyCode);
NV_RESULT RemoveTerminalByKey(const char* key);
NV_RESULT RemoveTerminal(const char* companyCode, int32_t terminalNumber);

// Replaces the key's parked copy with a fresh copy of the message (size: the bytes given).
NV_RESULT ParkMessage(const void* message, size_t size, const char* key);
// Keys "%.8s%.8s" of the company code (offset 4) and terminal id (offset 20), and "%.8s%08d%.8s"
// with the number between them: company first, as TakeParkedMessageByCode and TakeParkedMessage
// look them up.
NV_RESULT ParkMessageByTerminal(const void* message, size_t size);
NV_RESULT ParkMessageByTerminalAndNumber(const void* message, size_t size, int32_t number);
// Hands the caller (NV_MemFree it) the parked copy of the first element whose key begins with the
// key and removes the element: 303. None: *message null and 0.
NV_RESULT TakeParkedMessageByKey(void** message, const char* key);
NV_RESULT TakeParkedMessageByCode(void** message, const char* companyCode);
NV_RESULT TakeParkedMessage(void** message, const char* companyCode, int32_t terminalNumber);
// 0 when an element with exactly this key exists, else 61.
NV_RESULT HasParkedMessage(const char* key);
// Refreshes the last-use time of the first parked element whose key begins with the prefix (null:
// any). 0.
NV_RESULT TouchParkedMessages(const char* prefix);

// The last-use time of a company element's data (seconds; 0 when unknown). For statistics and
// tests.
int64_t CompanyIndexLastUse(const void* companyData);

// Tests only: everything freed (hooks called), the index back to not initialised.
void CompanyIndexResetForTest();
