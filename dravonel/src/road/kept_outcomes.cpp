// kept_outcomes.cpp - the host's refusals and the originals' marks kept for the log (see
// kept_outcomes.h).
#include "kept_outcomes.h"

#include <cstdio>
#include <cstring>

#include "audit.h"
#include "context.h"
#include "crash_point.h"
#include "crash_points.h"
#include "exchange_expiry.h"
#include "nv_memory.h"
#include "owed_journal.h"
#include "trace_routing.h"
#include "transaction_log.h"
#include "../messages/field_builders.h"

namespace {

const char kTraceId[] = "tvodravo";

constexpr uint8_t kRefusal = 'R';
constexpr uint8_t kCancellation = 'C';
constexpr uint8_t kGiveBack = 'G';
constexpr uint8_t kWord = 'W';

// Offsets in an entry.
enum : size_t {
    kAtKind = 0,
    kAtCompany = 1,
    kAtNsu = 9,
    kAtMmdd = 15,
    kAtTerminal = 19,
    kAtCode = 27,
    kAtState = 29,
    kAtOriginalNsu = 30,
    kAtOriginalDdmm = 39,
};
static_assert(kAtOriginalDdmm + 4 == kKeptOutcomeSize);
static_assert(kAtTerminal == kKeptOutcomeKey);

struct KeptOutcome {
    uint8_t bytes[kKeptOutcomeSize];
};

KeptOutcome g_kept[kKeptOutcomesMax];
int g_count = 0;

// An entry's fixed-width field, terminated.
template <size_t N>
struct Text {
    char s[N + 1] = {};
};
template <size_t N>
Text<N> FieldOf(const uint8_t* entry, size_t at)
{
    Text<N> t;
    std::memcpy(t.s, entry + at, N);
    return t;
}

void Put(uint8_t* entry, size_t at, const char* text, size_t width)
{
    if (text) std::memcpy(entry + at, text, strnlen(text, width));
}

void KeyOf(uint8_t* key, uint8_t kind, const char* company, const char* nsu, const char* mmdd)
{
    std::memset(key, 0, kKeptOutcomeKey);
    key[kAtKind] = kind;
    Put(key, kAtCompany, company, 8);
    Put(key, kAtNsu, nsu, 6);
    Put(key, kAtMmdd, mmdd, 4);
}

int Find(const uint8_t* key)
{
    for (int i = 0; i < g_count; ++i)
        if (std::memcmp(g_kept[i].bytes, key, kKeptOutcomeKey) == 0) return i;
    return -1;
}

void Drop(int index, bool fromJournal)
{
    if (fromJournal) journal_remove(kJournalOutcome, g_kept[index].bytes, kKeptOutcomeKey);
    for (int i = index; i + 1 < g_count; ++i) g_kept[i] = g_kept[i + 1];
    --g_count;
    NV_MemWipe(&g_kept[g_count], sizeof g_kept[g_count]);
}

// Kept and journaled; what (when given) goes to the audit trail.
void Keep(const uint8_t* entry, const char* what)
{
    if (Find(entry) >= 0) return;
    const auto company = FieldOf<8>(entry, kAtCompany);
    const auto nsu = FieldOf<6>(entry, kAtNsu);
    char text[160];
    if (g_count >= kKeptOutcomesMax) {
        std::snprintf(text, sizeof text, "%s: lista cheia, nao guardado (E:%s NSU:%s)",
                      what                            ? what
                      : entry[kAtKind] == kGiveBack ? "Cancelada a devolver"
                      : entry[kAtKind] == kWord     ? "Desfazimento de venda marcada"
                                                    : "Cancelamento aprovado",
                      company.s, nsu.s);
        WriteAuditAndMessage(kTraceId, "keep_outcome", __FILE__, __LINE__, text);
        return;
    }
    // Journaled before it counts as kept: a restart finds it there (a journal that cannot be
    // written is told by the journal; the outcome is kept for this run all the same).
    journal_add(kJournalOutcome, entry, kKeptOutcomeSize, kKeptOutcomeKey);
    std::memcpy(g_kept[g_count++].bytes, entry, kKeptOutcomeSize);
    if (!what) return;
    std::snprintf(text, sizeof text, "%s; gravacao na LOG a seguir (E:%s NSU:%s)", what, company.s, nsu.s);
    WriteAuditText('\0', text, kTraceId, "keep_outcome", __FILE__, __LINE__);
}

void NewEntry(uint8_t* entry, uint8_t kind, const char* company, const char* nsu, const char* mmdd,
              const char* terminal)
{
    std::memset(entry, 0, kKeptOutcomeSize);
    KeyOf(entry, kind, company, nsu, mmdd);
    Put(entry, kAtTerminal, terminal, 8);
}

enum class Step { Done, Again };

void AuditStep(const uint8_t* entry, int rc, const char* what)
{
    const auto company = FieldOf<8>(entry, kAtCompany);
    const auto nsu = FieldOf<6>(entry, kAtNsu);
    char text[160];
    std::snprintf(text, sizeof text, "Erro %d %s (E:%s NSU:%s)", rc, what, company.s, nsu.s);
    WriteAuditText('\0', text, kTraceId, "write_kept_outcomes", __FILE__, __LINE__);
}

// The record in hand written with the outcome's state and code; Again when the log refuses it.
Step Write(const uint8_t* entry, uint8_t* main, uint8_t* complement, const char* what)
{
    const auto company = FieldOf<8>(entry, kAtCompany);
    const auto nsu = FieldOf<6>(entry, kAtNsu);
    const auto mmdd = FieldOf<4>(entry, kAtMmdd);
    // A settled state drops the card copy as it is written (after the main record).
    main[kLogState] = entry[kAtState];
    std::memcpy(main + kLogResponseCode, entry + kAtCode, 2);
    const int rc = write_log_record(company.s, main, complement, nsu.s, mmdd.s);
    if (rc == 0) return Step::Done;
    AuditStep(entry, rc, what);
    return Step::Again;
}

// The refusal over a record still awaiting its answer, or over one already written so whose card
// copy a torn rewrite left.
Step GiveRefusal(const uint8_t* entry, uint8_t* main, uint8_t* complement)
{
    bool copy = false;
    for (size_t i = 0; i < kLogCardWidth; ++i) copy = copy || complement[kCompCard + i] != 0;
    const bool torn = main[kLogState] == kTrnFinished &&
                      std::memcmp(main + kLogResponseCode, entry + kAtCode, 2) == 0 && copy;
    if (main[kLogState] != kTrnSent && !torn) return Step::Done;
    return Write(entry, main, complement, "ao gravar LOG: recusa do host aguarda");
}

// The approved cancellation in hand: its original marked first, then its own record written
// approved. One still awaiting its answer on record whose original the log does not mark was
// never told to its terminal (the module ended before the reply): it is reversed as not completed.
Step GiveCancellation(const uint8_t* entry, uint8_t* main, uint8_t* complement)
{
    const bool awaits = main[kLogState] == kTrnSent;
    // A cancellation cancelled and reversed meanwhile (or settled otherwise) marks nothing.
    if (!awaits && (main[kLogState] != entry[kAtState] || std::memcmp(main + kLogResponseCode, "00", 2) != 0))
        return Step::Done;
    const auto company = FieldOf<8>(entry, kAtCompany);
    const auto original = FieldOf<9>(entry, kAtOriginalNsu);
    const auto ddmm = FieldOf<4>(entry, kAtOriginalDdmm);
    // Awaiting its own confirmation, or finished at its answer (its terminal may still undo it), it
    // may yet end reversed: the sale it marks keeps its card copy under the mark.
    const bool mayEndReversed =
        entry[kAtState] == kTrnApproved || (entry[kAtState] == kTrnFinished && ends_at_its_answer(main[kLogTrnCode]));
    const auto cancellationNsu = FieldOf<6>(entry, kAtNsu);
    const auto cancellationMmdd = FieldOf<4>(entry, kAtMmdd);
    const OriginalMark marked = mark_original(company.s, original.s, ddmm.s, "write_kept_outcomes", mayEndReversed,
                                              cancellationNsu.s, cancellationMmdd.s);
    // Not found in the log any more, it is not marked: one never told to its terminal does not stand
    // beside it either.
    if (marked == OriginalMark::Failed ||
        ((marked == OriginalMark::Ended || marked == OriginalMark::NotFound) && awaits)) {
        if (!awaits) return Step::Again;
        const auto nsu = FieldOf<6>(entry, kAtNsu);
        const auto mmdd = FieldOf<4>(entry, kAtMmdd);
        reverse_unmarked_cancellation(company.s, nsu.s, mmdd.s, main, complement, "write_kept_outcomes");
        return Step::Done;
    }
    if (!awaits) return Step::Done;
    return Write(entry, main, complement, "ao gravar LOG: cancelamento aprovado aguarda");
}

Step GiveBack(const uint8_t* entry);
Step GiveWord(const uint8_t* entry);

// One kept outcome against the log: Done when written or no longer owed, Again when the log did
// not take it yet.
Step Apply(const uint8_t* entry)
{
    if (entry[kAtKind] == kGiveBack) return GiveBack(entry);
    if (entry[kAtKind] == kWord) return GiveWord(entry);
    const auto company = FieldOf<8>(entry, kAtCompany);
    const auto nsu = FieldOf<6>(entry, kAtNsu);
    const auto mmdd = FieldOf<4>(entry, kAtMmdd);
    LogRecordPair r;
    const int read = read_log_record(company.s, r.main, r.complement, nsu.s, mmdd.s);
    Step step = Step::Done;
    if (read != 0) {
        // A record that is not there owes nothing; one that cannot be read is tried again.
        if (!log_record_missing(read)) {
            AuditStep(entry, read, "na leitura da LOG: gravacao guardada aguarda");
            step = Step::Again;
        }
    } else {
        step = entry[kAtKind] == kCancellation ? GiveCancellation(entry, r.main, r.complement)
                                               : GiveRefusal(entry, r.main, r.complement);
    }
    NV_MemWipe(&r, sizeof r);
    return step;
}

// The terminal's word (its 129, 135 or undo) kept on the sale (company, NSU, MMDD) while a
// cancellation marked it, done once the sale is back to awaiting its confirmation: written with
// the state the word asks for, its card copy kept, and its reversal sent or owed.
void DoKeptWord(const char* company, const char* nsu, const char* mmdd)
{
    uint8_t key[kKeptOutcomeKey];
    KeyOf(key, kWord, company, nsu, mmdd);
    const int at = Find(key);
    if (at < 0) return;
    const KeptOutcome kept = g_kept[at];
    if (GiveWord(kept.bytes) == Step::Done) {
        const int now = Find(key);
        if (now >= 0) Drop(now, true);
    }
}

// A record marked cancelled (135) whose mark names a cancellation other than (nsu, mmdd). A mark
// that names none (written before marks named their cancellation) is taken for anyone's.
bool MarkedByAnother(const uint8_t* main, const uint8_t* complement, const char* nsu, const char* mmdd)
{
    if (main[kLogState] != kTrnOriginalOfCancellation) return false;
    const uint8_t* by = complement + kCompMarkedBy;
    bool named = false;
    for (size_t i = 0; i < 10; ++i) named = named || by[i] != 0;
    return named && (std::memcmp(by, nsu, 6) != 0 || std::memcmp(by + 6, mmdd, 4) != 0);
}

// The original (company, host NSU 9, DDMM) of a cancellation that ended reversed, read under the
// module mutex: while it still holds the mark (135) it goes back to what it was before the mark.
// The mark is the cancellation's own: a sale is marked by one cancellation at a time (another is
// refused while it is marked, being cancelled, or while this give-back is kept). What it was is on record: a sale that awaited its confirmation kept its card copy under
// the mark (write_marked_keeping_card) and goes back to awaiting it (2), with the copy its own
// reversal or a new cancellation by reference needs; one without the copy was settled (confirmed,
// or its confirmation sent again) and goes back to 4.
// stillStands: the cancellation's reversed state is still to write (owed with its reversal): an
// original its mark holds waits as it is (Again); one it does not hold owes nothing (Done).
Step GiveBackOriginal(const char* company, const char* nsu9, const char* ddmm, const char* cancellationNsu,
                      const char* cancellationMmdd, bool stillStands)
{
    LogRecordPair found = {};
    int cause = 0;
    Step step = Step::Done;
    // Read at its place first (the cancellation's record names its NSU and date): the day is not
    // walked again for it.
    const LogFind find = FindCancelledOriginal(company, found.main, found.complement, nsu9, ddmm, &cause, nullptr);
    if (find == LogFind::Failed) {
        AuditFailedLogSearch(cause, "cancelada nao devolvida", company, nsu9, "write_kept_outcomes");
        step = Step::Again;
    } else if (find == LogFind::Found) {
        char foundNsu[7] = {};
        std::memcpy(foundNsu, found.main + kLogNsu, 6);
        const char mmdd[5] = {ddmm[2], ddmm[3], ddmm[0], ddmm[1], '\0'};
        int rc = read_log_record(company, found.main, found.complement, foundNsu, mmdd);
        if (rc == 0 && MarkedByAnother(found.main, found.complement, cancellationNsu, cancellationMmdd)) {
            // Another cancellation's mark (this one never marked it, or its mark was settled and
            // another came since): it stands as it is.
            char text[128];
            std::snprintf(text, sizeof text, "Cancelada por outro cancelamento: nao devolvida (E:%.8s NSU:%.6s)", company,
                          foundNsu);
            WriteAuditText('\0', text, kTraceId, "write_kept_outcomes", __FILE__, __LINE__);
        } else if (rc == 0 && found.main[kLogState] == kTrnOriginalOfCancellation && stillStands) {
            step = Step::Again;
        } else if (rc == 0 && found.main[kLogState] == kTrnOriginalOfCancellation) {
            found.main[kLogState] = card_copy_kept(found.complement) ? kTrnApproved : kTrnFinished;
            std::memset(found.complement + kCompMarkedBy, 0, 10);
            rc = write_log_record(company, found.main, found.complement, foundNsu, mmdd);
            if (rc == 0) CrashPoint(kCrashGiveBackOriginalWritten);
            // Back to awaiting its confirmation: a word its terminal said under the mark is done now.
            if (rc == 0 && found.main[kLogState] == kTrnApproved) DoKeptWord(company, foundNsu, mmdd);
        }
        if (rc != 0 && !log_record_missing(rc)) {
            char text[128];
            std::snprintf(text, sizeof text, "Erro %d na LOG: cancelada nao devolvida (E:%.8s NSU:%.6s)", rc, company,
                          foundNsu);
            WriteAuditText('\0', text, kTraceId, "write_kept_outcomes", __FILE__, __LINE__);
            step = Step::Again;
        }
    }
    NV_MemWipe(&found, sizeof found);
    return step;
}

// A kept give-back: done only when the cancellation did end reversed (its record says so); one
// whose reversed state is owed still to write waits while its mark holds the original; one whose
// decision never reached the log (a stop between the give-back's keeping and the cancellation's
// write) gives nothing back.
Step GiveBack(const uint8_t* entry)
{
    const auto company = FieldOf<8>(entry, kAtCompany);
    const auto nsu = FieldOf<6>(entry, kAtNsu);
    const auto mmdd = FieldOf<4>(entry, kAtMmdd);
    LogRecordPair r;
    const int read = read_log_record(company.s, r.main, r.complement, nsu.s, mmdd.s);
    const uint8_t state = r.main[kLogState];
    NV_MemWipe(&r, sizeof r);
    if (read != 0) {
        if (log_record_missing(read)) return Step::Done;
        AuditStep(entry, read, "na leitura da LOG: devolucao da cancelada aguarda");
        return Step::Again;
    }
    const PendingReversal* owed = PendingReversalAt(FindPendingReversal(company.s, nsu.s, mmdd.s));
    // Its decision owed with the state still to write (a word whose write the log did not take):
    // the cancellation still stands on record and at the host until the sender writes that state
    // (and gives the original back itself); an original its mark holds waits as it is.
    const bool stillStands = (state == kTrnSent || state == kTrnApproved || state == kTrnFinished) && owed && owed->mark;
    const bool reversed = state == kTrnTimedOut || state == kTrnCancelled || state == kTrnReversedOnRequest;
    if (!reversed && !stillStands) return Step::Done;
    const auto original = FieldOf<9>(entry, kAtOriginalNsu);
    const auto ddmm = FieldOf<4>(entry, kAtOriginalDdmm);
    return GiveBackOriginal(company.s, original.s, ddmm.s, nsu.s, mmdd.s, stillStands);
}

// A kept word of the sale's terminal against the log: the sale still marked with its card copy
// waits (its cancellation has not ended); given back (awaiting its confirmation), it is done; in
// any other state nothing is owed (the cancellation was confirmed: the sale stays cancelled).
Step GiveWord(const uint8_t* entry)
{
    const auto company = FieldOf<8>(entry, kAtCompany);
    const auto nsu = FieldOf<6>(entry, kAtNsu);
    const auto mmdd = FieldOf<4>(entry, kAtMmdd);
    LogRecordPair r;
    Step step = Step::Done;
    const int read = read_log_record(company.s, r.main, r.complement, nsu.s, mmdd.s);
    if (read != 0) {
        if (!log_record_missing(read)) {
            AuditStep(entry, read, "na leitura da LOG: desfazimento da venda guardado aguarda");
            step = Step::Again;
        }
    } else if (r.main[kLogState] == kTrnOriginalOfCancellation && card_copy_kept(r.complement)) {
        step = Step::Again;
    } else if (r.main[kLogState] == kTrnApproved) {
        const uint8_t mark = entry[kAtState];
        mark_then_reverse(company.s, nsu.s, mmdd.s, r.main, r.complement, mark,
                          mark == kTrnReversedOnRequest ? kCrashPendingReversalRecorded : kCrashNonConfirmationRecorded,
                          true);
    }
    NV_MemWipe(&r, sizeof r);
    return step;
}

// The give-back entry of the cancellation, made (false: the record is no cancellation).
bool GiveBackEntry(const uint8_t* cancellation, const char* mmdd, uint8_t* entry)
{
    char nsu9[10], ddmm[5];
    if (!cancelled_original_of(cancellation, nsu9, ddmm)) return false;
    char company[9] = {}, nsu[7] = {};
    std::memcpy(company, cancellation + kLogCompany, 8);
    std::memcpy(nsu, cancellation + kLogNsu, 6);
    NewEntry(entry, kGiveBack, company, nsu, mmdd, reinterpret_cast<const char*>(cancellation + kLogTerminalId));
    Put(entry, kAtCode, "00", 2);
    Put(entry, kAtOriginalNsu, nsu9, 9);
    Put(entry, kAtOriginalDdmm, ddmm, 4);
    return true;
}

// The original as read under the module mutex still stands approved at the host: awaiting its
// confirmation, confirmed (or its confirmation sent again), or marked already by this very
// cancellation (a pass after a stop marks again), and no reversal of it owed. Given up by its
// terminal (not confirmed, undone, reversed on request: 6 or 134, or the reversal owed with its
// state still to write), timed out, refused or awaiting its answer, it does not.
bool StillStands(const char* company, const char* nsu, const char* mmdd, const uint8_t* main)
{
    const uint8_t state = main[kLogState];
    if (state != kTrnApproved && state != kTrnFinished && state != kTrnConfirmationResent &&
        state != kTrnOriginalOfCancellation)
        return false;
    if (std::memcmp(main + kLogResponseCode, "00", 2) != 0) return false;
    return FindPendingReversal(company, nsu, mmdd) < 0;
}

}  // namespace

void reverse_unmarked_cancellation(const char* company, const char* nsu, const char* mmdd, uint8_t* main,
                                   uint8_t* complement, const char* function)
{
    char text[128];
    std::snprintf(text, sizeof text,
                  "Original do cancelamento nao marcado: cancelamento desfeito como nao concluido (E:%.8s NSU:%.6s)",
                  company, nsu);
    WriteAuditText('\0', text, kTraceId, function, __FILE__, __LINE__);
    // Written cancelled (with the host's approval, "00") before its reversal goes; a mark the log
    // does not take is owed with the reversal (journaled), which the recovery would give it anyway:
    // the approval leaves the list.
    std::memcpy(main + kLogResponseCode, "00", 2);
    mark_then_reverse(company, nsu, mmdd, main, complement, kTrnCancelled, kCrashUndoOnArrivalRecorded, true);
    forget_kept_outcome(company, nsu, mmdd);
}

bool cancelled_original_of(const uint8_t* main, char nsu9[10], char ddmm[5])
{
    const uint8_t code = main[kLogTrnCode];
    if (code != 35 && code != 54 && code != 55 && code != 58) return false;
    char original[12] = {};
    std::memcpy(original, main + kLogOriginalNsu, 11);
    const size_t n = strnlen(original, 11);
    std::memset(nsu9, '0', 9);
    if (n >= 9) std::memcpy(nsu9, original + n - 9, 9);
    else std::memcpy(nsu9 + 9 - n, original, n);
    nsu9[9] = '\0';
    std::memcpy(ddmm, main + kLogOriginalDate, 4);
    ddmm[4] = '\0';
    return true;
}

void keep_give_back(const uint8_t* cancellation, const char* mmdd)
{
    uint8_t entry[kKeptOutcomeSize];
    if (GiveBackEntry(cancellation, mmdd, entry)) Keep(entry, nullptr);
}

void forget_give_back(const uint8_t* cancellation, const char* mmdd)
{
    uint8_t entry[kKeptOutcomeSize];
    if (!GiveBackEntry(cancellation, mmdd, entry)) return;
    const int at = Find(entry);
    if (at >= 0) Drop(at, true);
}

void give_back_original(const uint8_t* cancellation, const char* mmdd)
{
    uint8_t entry[kKeptOutcomeSize];
    if (!GiveBackEntry(cancellation, mmdd, entry)) return;
    Keep(entry, nullptr);
    if (Apply(entry) == Step::Again) {
        const auto company = FieldOf<8>(entry, kAtCompany);
        const auto nsu = FieldOf<6>(entry, kAtNsu);
        char text[128];
        std::snprintf(text, sizeof text, "Cancelada a devolver guardada; gravacao na LOG a seguir (E:%s NSU:%s)",
                      company.s, nsu.s);
        WriteAuditText('\0', text, kTraceId, "give_back_original", __FILE__, __LINE__);
        return;
    }
    const int at = Find(entry);
    if (at >= 0) Drop(at, true);
}

bool keep_word_of_marked_sale(const char* company, const char* nsu, const char* mmdd, const uint8_t* main,
                              const uint8_t* complement, uint8_t mark)
{
    if (main[kLogState] != kTrnOriginalOfCancellation || !card_copy_kept(complement) ||
        std::memcmp(main + kLogResponseCode, "00", 2) != 0)
        return false;
    uint8_t entry[kKeptOutcomeSize];
    NewEntry(entry, kWord, company, nsu, mmdd, reinterpret_cast<const char*>(main + kLogTerminalId));
    Put(entry, kAtCode, "00", 2);
    entry[kAtState] = mark;
    if (Find(entry) >= 0) return true;  // its first word stands
    Keep(entry, nullptr);
    char text[128];
    std::snprintf(text, sizeof text, "Venda marcada por cancelamento: desfazimento guardado ate o fim dele (E:%s NSU:%s)",
                  FieldOf<8>(entry, kAtCompany).s, FieldOf<6>(entry, kAtNsu).s);
    WriteAuditText('\0', text, kTraceId, "keep_word_of_marked_sale", __FILE__, __LINE__);
    return true;
}

bool word_kept_for(const char* company, const char* nsu, const char* mmdd)
{
    uint8_t key[kKeptOutcomeKey];
    KeyOf(key, kWord, company, nsu, mmdd);
    return Find(key) >= 0;
}

void keep_refusal(const char* company, const char* nsu, const char* mmdd, const char* terminal, const char* code)
{
    uint8_t entry[kKeptOutcomeSize];
    NewEntry(entry, kRefusal, company, nsu, mmdd, terminal);
    Put(entry, kAtCode, code, 2);
    entry[kAtState] = kTrnFinished;
    Keep(entry, "Recusa do host nao gravada na LOG");
}

void keep_approved_cancellation(const char* company, const char* nsu, const char* mmdd, const char* terminal,
                                uint8_t state, const char* originalNsu9, const char* originalDdmm)
{
    uint8_t entry[kKeptOutcomeSize];
    NewEntry(entry, kCancellation, company, nsu, mmdd, terminal);
    Put(entry, kAtCode, "00", 2);
    entry[kAtState] = state;
    Put(entry, kAtOriginalNsu, originalNsu9, 9);
    Put(entry, kAtOriginalDdmm, originalDdmm, 4);
    Keep(entry, nullptr);
}

void forget_kept_outcome(const char* company, const char* nsu, const char* mmdd)
{
    for (const uint8_t kind : {kRefusal, kCancellation}) {
        uint8_t key[kKeptOutcomeKey];
        KeyOf(key, kind, company, nsu, mmdd);
        const int at = Find(key);
        if (at >= 0) Drop(at, true);
    }
}

bool outcome_kept_for(const uint8_t* main, const char* mmdd)
{
    char company[9] = {}, nsu[7] = {};
    std::memcpy(company, main + kLogCompany, 8);
    std::memcpy(nsu, main + kLogNsu, 6);
    for (const uint8_t kind : {kRefusal, kCancellation}) {
        uint8_t key[kKeptOutcomeKey];
        KeyOf(key, kind, company, nsu, mmdd);
        if (Find(key) >= 0) return true;
    }
    return false;
}

void note_marked_by(uint8_t* complement, const char* nsu, const char* mmdd)
{
    std::memcpy(complement + kCompMarkedBy, nsu, 6);
    std::memcpy(complement + kCompMarkedBy + 6, mmdd, 4);
}

OriginalMark mark_original(const char* company, const char* nsu9, const char* ddmm, const char* function,
                           bool keepCard, const char* cancellationNsu, const char* cancellationMmdd)
{
    LogRecordPair found = {};
    int cause = 0;
    OriginalMark result = OriginalMark::NotFound;
    bool byPlace = false;
    const LogFind find = FindCancelledOriginal(company, found.main, found.complement, nsu9, ddmm, &cause, &byPlace);
    if (find == LogFind::Failed) {
        AuditFailedLogSearch(cause, "original do cancelamento nao marcado", company, nsu9, function);
        result = OriginalMark::Failed;
    } else if (find == LogFind::Found) {
        char foundCompany[9] = {}, foundNsu[7] = {};
        std::memcpy(foundCompany, found.main + kLogCompany, 8);
        std::memcpy(foundNsu, found.main + kLogNsu, 6);
        const char mmdd[5] = {ddmm[2], ddmm[3], ddmm[0], ddmm[1], '\0'};
        // Read again under the module mutex before it changes (read where it lies, it was).
        int rc = byPlace ? 0 : read_log_record(foundCompany, found.main, found.complement, foundNsu, mmdd);
        if (rc == 0 && (!StillStands(foundCompany, foundNsu, mmdd, found.main) ||
                        MarkedByAnother(found.main, found.complement, cancellationNsu, cancellationMmdd))) {
            // Given up by its terminal while the cancellation was with the host (or ended
            // otherwise): the host no longer holds it, and the cancellation must not stand either.
            char text[128];
            std::snprintf(text, sizeof text, "Original do cancelamento nao esta de pe (E:%.8s NSU:%.6s estado %u)",
                          foundCompany, foundNsu, unsigned(found.main[kLogState]));
            WriteAuditText('\0', text, kTraceId, function, __FILE__, __LINE__);
            NV_MemWipe(&found, sizeof found);
            return OriginalMark::Ended;
        }
        if (rc == 0) {
            // A sale awaiting its confirmation keeps its card copy under the mark while the
            // cancellation may still end reversed (given back, it needs the copy again).
            // Marked already (a pass after a stop marks again) with the copy: the copy stays.
            const bool keep = keepCard && (found.main[kLogState] == kTrnApproved ||
                                           (found.main[kLogState] == kTrnOriginalOfCancellation &&
                                            card_copy_kept(found.complement)));
            const bool dropsCopy = !keep && card_copy_kept(found.complement);
            found.main[kLogState] = kTrnOriginalOfCancellation;
            note_marked_by(found.complement, cancellationNsu, cancellationMmdd);
            rc = keep ? write_marked_keeping_card(foundCompany, found.main, found.complement, foundNsu, mmdd)
                      : write_log_record(foundCompany, found.main, found.complement, foundNsu, mmdd);
            // Marked already with the copy, the state does not change: a rewrite whose complement did
            // not go reads as done. The record is read again to see the copy gone.
            if (rc == 0 && dropsCopy) {
                LogRecordPair now;
                rc = read_log_record(foundCompany, now.main, now.complement, foundNsu, mmdd);
                if (rc == 0 && card_copy_kept(now.complement)) rc = -1;
                NV_MemWipe(&now, sizeof now);
            }
        }
        if (rc == 0) {
            result = OriginalMark::Marked;
        } else if (!log_record_missing(rc)) {
            char text[128];
            std::snprintf(text, sizeof text, "Erro %d na LOG: original do cancelamento nao marcado (E:%.8s NSU:%.6s)",
                          rc, foundCompany, foundNsu);
            WriteAuditText('\0', text, kTraceId, function, __FILE__, __LINE__);
            result = OriginalMark::Failed;
        }
    }
    NV_MemWipe(&found, sizeof found);
    return result;
}

bool cancellation_kept_for(const char* company, const char* nsu9, const char* ddmm)
{
    for (int i = 0; i < g_count; ++i) {
        const uint8_t* e = g_kept[i].bytes;
        if ((e[kAtKind] == kCancellation || e[kAtKind] == kGiveBack) &&
            std::memcmp(e + kAtCompany, company, 8) == 0 && std::memcmp(e + kAtOriginalNsu, nsu9, 9) == 0 &&
            std::memcmp(e + kAtOriginalDdmm, ddmm, 4) == 0)
            return true;
    }
    return false;
}

void write_kept_outcomes()
{
    int i = 0;
    while (i < g_count) {
        const KeptOutcome kept = g_kept[i];
        if (Apply(kept.bytes) == Step::Again) {
            ++i;
            continue;
        }
        const int at = Find(kept.bytes);
        if (at >= 0) Drop(at, true);
    }
}

void restore_kept_outcome(const uint8_t* entry, size_t length)
{
    if (!entry || length != kKeptOutcomeSize || Find(entry) >= 0 || g_count >= kKeptOutcomesMax) return;
    std::memcpy(g_kept[g_count++].bytes, entry, kKeptOutcomeSize);
}

int KeptOutcomeCount()
{
    return g_count;
}

void ClearKeptOutcomesForTest()
{
    while (g_count > 0) Drop(g_count - 1, false);
}
