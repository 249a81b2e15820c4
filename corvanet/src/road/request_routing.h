// request_routing.h - how a terminal's transaction request reaches the host: the establishment
// of the request's company is found or opened (an 0800 sign-on), the request is parked while the
// opening runs, the service is chosen and prepared, the host request is built, the log record
// written, the exchange entered in the timeout table and sent; and what becomes of an exchange
// that the host does not answer in time (cancela_transacao, the timeout scan of the main loop).
//
// Establishment states (company_entry.h): none -> abre_pdv -> 5 (opening requested) -> opening
// sent -> 1 (tables already loaded) or 3 (requests parked until the answer) -> answer: 1 with
// the parked requests re-run, or 5 with them refused; an opening that cannot be sent -> 2, and
// the next request sends a new one. The daily transition marks open entries; the next request
// moves a marked entry through 5 again (at most 10 per slow pass).
//
// The service dispatcher (transaction_dispatcher.h ObtemParametro), the host request builder
// (montamsg.h) and the host link (intercom.h) are reached through RoutingHooks, so that tests can
// put their own in place. A host request the builder refuses is answered with its error kind's
// text and code (company_table.h). The issuer and chip steps (issuer name and chip data of the
// records, the pending EMV result sent along, the offline and advice roads of a chip decision)
// are request_chip_steps.h.
//
// Outside values: the company code of a request becomes part of paths and ini sections; a code
// that is not 8 letters or digits is refused ("Nao existe conf."/"S5") before anything is looked
// up. A request is never read past its received length.
//
// Thread-safety: everything here runs under the module mutex ("RxPdv", "RxHost", main loop).
#pragma once

#include <cstddef>
#include <cstdint>

#include "company_entry.h"
#include "pos_message.h"
#include "routing_tables.h"

inline constexpr size_t kHostRequestMax = 4096;
// A refusal text and its terminator; the longest text of the services has 33 characters.
inline constexpr size_t kRefusalTextSize = 34;
inline constexpr int kFixedResendTimeoutSeconds = 30;   // reversal and offline re-sends
inline constexpr uint16_t kBuilderNotAvailable = 99;    // error kind: no builder for the message

// Terminal replies of the request road.
inline constexpr char kTextNotConfigured[] = "Nao existe conf.";
inline constexpr char kTextInvalidEstablishment[] = "Cod.estab inval.";
inline constexpr char kTextCardNeedsCipher[] = "Cartao exige cripto";
inline constexpr char kTextInProgress[] = "Trn em andamento";
inline constexpr char kTextTerminalOpen[] = "Terminal Aberto";
inline constexpr char kTextInvalidTransaction[] = "Transacao invalida";
inline constexpr char kTextOfflineWaitRefused[] = "Servico Indisp.";

struct RoutingHooks {
    // The service dispatcher (ObtemParametro): 1 go on with *internalCode, 0 refused with the
    // text (at most 33 characters) and the 2-character code for the terminal.
    int (*obtainParameter)(char text[kRefusalTextSize], char code[3], uint8_t* internalCode);
    // The host request builder: the definition of mti when given, else of internalCode, into out.
    // 0 built (*length set), or the error kind (company_table.h turns it into a reply text). The
    // default fills the builder's inputs from the request, the log record in preparation and the
    // current establishment, and runs monta_msg_host.
    uint16_t (*buildHostRequest)(uint8_t internalCode, const char* mti, uint8_t* out, size_t size,
                                 uint16_t* length);
    // Writes the NSU, date and time the log insertion allocated into the message just built
    // (default: over the fields the builders kept for bits 11, 12 and 13).
    void (*fillAllocatedFields)(uint8_t* message, uint16_t length, const char* nsu, const char* mmdd,
                                const char* hhmmss);
    // Hands one frame to the host link (kind, 8 routing characters, message).
    void (*sendHost)(uint8_t kind, const char routing[8], const void* message, size_t length);
};
const RoutingHooks& Routing();
// Puts hooks in place (null members keep the default); null puts the defaults back.
void SetRoutingHooks(const RoutingHooks* hooks);

// The state of the request being routed.
struct RoutingState {
    int32_t current;                       // index of the current establishment, -1 none
    uint8_t moduleBlock[kModuleBlockSize]; // of the current establishment's company record
    uint8_t emvKey[kEmvKeySize];           // pending EMV result sent along (zero: none)
    char tableLoadCode[4];                 // given to the field builders ("001" for an opening)
    uint8_t hostMessage[kHostRequestMax];
    uint16_t hostLength;
};
RoutingState& CurrentRouting();
// Wipes the host request buffer (the built request holds tracks, PIN block and chip data).
void WipeHostRequestBuffer();

// The current establishment (null when none) and making an entry current (its company record,
// acquirer configuration and module block).
CompanyTableEntry* CurrentEstablishment();
void SetCurrentEstablishment(int32_t index);

// Handles the transaction request in the request buffer.
int abre_pdv(const char* companyCode, int32_t* index);
// Sends the 0800 of the entry; *stateOut (may be the entry's own state) becomes 1 when its tables
// are loaded, else 3. 1 sent, 0 failed.
int solicita_abertura(int32_t index, uint8_t* stateOut);

// The parked requests of an establishment: re-run (state 1) or refused with result 131 (state 5).
void ResumeOpeningWaitRequests(int32_t index);
void RejectPendingRequests(int32_t index, const char* text, const char* code);
void RejectPendingServiceUnavailable(int32_t index);
// The request parked in the offline wait table: re-run (0 when the slot holds none), or refused
// with result 255 "Servico Indisp."/"FF" (a slot without a copy is only removed).
int ResumeOfflineWaitRequest(int slot);
void RejectOfflineWaitRequest(int slot);

// Times out the exchange of timeout entry index (removes the entry) with the record's new state.
// A record that cannot be read (not a missing one) keeps its state write and its terminal's reply
// for the reversal pass (RetryKeptTimeouts); an opening's is only audited. A record read whose
// rewrite fails has its terminal answered at once and keeps its state write for the pass.
void cancela_transacao(int index, uint8_t newState);
// The reversal pass's part: each kept time-out whose record reads now is finished as on the
// ordinary road (its reply only when not given yet) while the record still awaits its answer,
// else dropped (audited); a record that still cannot be read, or rewritten, stays kept.
void RetryKeptTimeouts();
// Whether a time-out is kept for the record (company, NSU, MMDD).
bool TimeoutKeptFor(const char* company, const char* nsu, const char* mmdd);
// Empties the kept time-outs (the module's start).
void InitKeptTimeouts();
// The timeout scan of the main loop's tick: every entry whose expiry lies before now.
void ScanTimeoutTable(int64_t now);
// Puts an offline transaction whose send timed out back to state 35 for the offline sender.
void PreparaParaRetryOffLine(const char* companyCode, const char* nsu, const char* mmdd);

// The one way a host request leaves the module: the frame to the host link, then the
// transaction context cleared whether or not the send went through.
void SendHostMessage(uint8_t kind, const char routing[8], const void* message, size_t length);
// Inserts the log record in preparation (Module().logRecord[0], with its complement when asked)
// into the company's log: NSU, MMDD and hhmmss of the insertion out; 0 or the library's error.
int InsertRoutingLogRecord(const char* company, bool withComplement, char nsu[7], char mmdd[5], char hhmmss[7]);
// The per-message state of the field builders, reset before each build.
void ClearMessageBuildState();

// The 81 characters of terminal data of the "Terminal Aberto" reply from a company record
// (688 bytes; its expiry date is written back into bytes 48-55).
void BuildTerminalDataItem(uint8_t* companyRecord, char out[81]);
// The "Terminal Aberto" reply to the request in the buffer for the entry; *length out.
void ReplyTerminalOpen(const CompanyTableEntry& entry, uint16_t* length);

// Finds the establishment of the header's company, opening it when it is missing or closed; 1
// with *index when it exists afterwards, else 0 (the request is then not answered by this).
int FindOrOpenEstablishment(const char* companyCode, int32_t* index);

// Shared with the offline and advice roads (request_chip_steps.h): a reply to the request in the
// buffer, and the log insertion of the records in preparation (main and, when asked, complement)
// with the NSU, MMDD and hhmmss allocated (also written into the main record). 0 or the error.
void ReplyToRequest(uint8_t result, const char* text, const char* code);
int InsertRequestRecord(const char* company, bool withComplement, char nsu[7], char mmdd[5], char hhmmss[7]);

// Tests only: tables, state and hooks back to their start.
void ResetRoutingForTest();
