// company_table.h - the module's table of companies (establishments) and the error-kind table of
// refused requests.
//
// Company table: a heap array of fixed-size entries owned by the module, described by three
// values the caller keeps: the array, the number of entries in use (the first ones) and the
// current limit (entries allocated). It starts with room for 2000 zero-filled entries and grows
// by 2000 when an index reaches the limit; compaction drops the entries a predicate rejects and
// keeps the order of the others. The entry layout belongs to the module; this unit only knows the
// entry size, remembered at initialisation (0 = not initialised). Messages go to the audit trail
// and to the operator with context "tabempresa".
//
// Error-kind table: the 16-character terminal text and the 2-character response code of each
// internal error kind of a refused request.
//
// Thread-safety: the company table has no lock of its own; the module calls it under its module
// mutex. GetErrorReplyText may be called from any thread.
#pragma once

#include <cstdint>

inline constexpr int32_t kCompanyTableStep = 2000;  // initial room and growth step

// Returns the array: *count 0, *limit 2000, 2000 zero-filled entries of entrySize bytes. Without
// memory (or for an entry size not above 0) it writes "Nao conseguiu alocar memoria" to the audit
// trail and the operator and ends the process with exit code 1.
void* InicializaTabEmpresas(int32_t* count, int32_t* limit, int32_t entrySize);

// 1 when index is below *limit or the table was grown by 2000 entries (new entries zeroed, the old
// array freed, *array and *limit updated, "Novo limite de empresas: %d" written); an index further
// on grows it by as many steps of 2000 as it takes to hold the index, so that 1 always means the
// entry at index may be used. 0 when the table is not initialised or could not be grown (it is
// then unchanged).
int AumentaMemTabEmpresaSeNecessario(int32_t index, int32_t* limit, void** array);

typedef int (*CompanyKeepFn)(const void* entry);  // 0: drop the entry
typedef void (*CompanyReleaseFn)(void* entry);    // called on each dropped entry before it is zeroed

// Drops every entry in use for which keep returns 0 (release, when given, sees it first) and moves
// the kept ones down in order; the places freed at the end are zeroed and *count is updated.
// The predicate is evaluated on every entry before any entry moves.
void CompactaTabEmpresas(CompanyKeepFn keep, CompanyReleaseFn release, int32_t* count, void* array);

// Where the table's messages go (id, function, source file, line, text). By default
// WriteAuditAndMessage: the audit trail and the operator; tests put their own writer here. Null
// restores the default. Returns the writer that was in place.
typedef void (*CompanyTableMessageFn)(const char* id, const char* function, const char* file, int line,
                                      const char* text);
CompanyTableMessageFn SetCompanyTableMessageWriter(CompanyTableMessageFn writer);

// Error-kind table. The kind is taken as a 16-bit number. text (17 bytes, may be null) receives
// the text, at most 16 characters, zero-filled to 17; code (3 bytes, may be null) the 2-character
// code and a zero. An unknown kind gives "ERRO" and "FF". Returns code when given, else text when
// given, else the table's own text.
const char* GetErrorReplyText(int32_t kind, char* text, char* code);
