// context.h - the module-wide areas of the bank module: the terminal request in hand and its
// reply, the request context that the parameter services fill, the build state of a host
// message, the state of the host answer in hand, the log record buffers, the current company, and
// the module state that the start-up sets (company table, switches, transition time, ...).
//
// The module handles one terminal request or one host answer at a time and keeps all of it here,
// in one instance, rather than in records passed from call to call. None of it is reentrant:
// once the threads run, only the thread that holds the module mutex (BankMutexHold) touches it.
// Nothing here survives a restart; the transaction log is the only persistent state.
//
// Request header (PosMessage, as the core sends it):
//   0-1 slot (u16)  2 message type  3 transaction code  4-11 terminal id  12-14 terminal number
//   15 key byte  16-17 u16 carried into replies  20-27 company code  28-29 variable length (u16 LE)
// The variable part (from byte 30) is a run of NUL-terminated texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "acquirer.h"
#include "nv_sync.h"

inline constexpr int32_t kBankModuleId = 21;
inline constexpr char kBankModuleIdText[] = "021";
inline constexpr size_t kBankPosBufferSize = 4096;
inline constexpr size_t kBankReplyBufferSize = 4608;
inline constexpr size_t kBankHostBufferSize = 4096;
inline constexpr size_t kBankMainRecordSize = 592;
inline constexpr size_t kBankComplementSize = 411;
inline constexpr size_t kCompanyCnfSize = 688;
inline constexpr size_t kReceiptBufferSize = 9000;
inline constexpr int32_t kParkedRequestSlots = 2000;
inline constexpr size_t kGarestEntrySize = 18;
inline constexpr int kFuelDebitProductsMax = 10;

// Request header offsets.
enum : size_t {
    kReqSlot = 0,
    kReqMessageType = 2,
    kReqTrnCode = 3,
    kReqTerminalId = 4,
    kReqTerminalNumber = 12,
    kReqKeyByte = 15,
    kReqCarried = 16,
    kReqCompany = 20,
    kReqVariableLength = 28,
    kReqHeaderSize = 30,
};

// Company states.
enum : uint8_t {
    kCompanyUnknown = 0,
    kCompanyReady = 1,
    kCompanyStateTwo = 2,    // treated like kCompanyNeedsSignOn
    kCompanySignOnSent = 3,  // the sign-on answer is awaited: requests are parked
    kCompanyNeedsSignOn = 5,
    kCompanyClosed = 6,
};

// One company (establishment) of the company table; fields in the order the module keeps them.
struct CompanyTableEntry {
    uint16_t slot;                    // slot of the latest request of this company
    char companyCode[8];              // the table's key
    uint8_t state;                    // kCompany*
    uint8_t* cnf;                     // the company's record (kCompanyCnfSize bytes, heap)
    int32_t reducedTicket;            // "HabilitaTicketReduzido"
    char networkCode[12];             // "CodigoVevo", NUL-terminated
    char establishment[16];           // 15 characters blank-padded, NUL
    uint8_t sendServiceU;             // "EnviaServicoU" is not "NAO"
    char creditSwitches[7];           // '0'/'1'
    char debitSwitches[8];            // '0'/'1'
    uint16_t firstInstallmentTerm;    // "PrazoPrimeiraParcela"
    char signOnKey[33];               // the company's key from the sign-on answer
    int32_t blockChip;                // "BloqueiaChipDravonel"
    char field53[17];                 // host field 53 of the sign-on answer
    int32_t newReceiptClient;         // the terminal's client version takes the newer receipt
    int32_t tableLoadState;           // 10 sign-on sent; 3, 4, 12, 13, 14 belong to the table load
    TableLoadFields tableLoad;        // table code in load, counts, status, versions, last keys
    int32_t terminalWaitsLoad;
    AcquirerTables tables;            // the installed tables in memory
    int32_t mkUsed;                   // "MkUtilizada" 1, 2 or 3
    int32_t infoCvmPdv;               // "InfoCvmPDV"
    int32_t fuelCount;                // the company's fuel product table (built on first use)
    void* fuelEntries;
    int32_t sendJulianDate;           // "EnviaDataJuliana"
};

// One slot of the parked-request table.
struct ParkedRequest {
    char companyCode[8];
    char terminalId[8];
    uint8_t* request;  // heap copy of the whole request
    uint32_t length;
    char savedCompany[9];  // the code the terminal sent before an extended-warranty mapping
};

// One entry of the extended-warranty table.
struct GarestEntry {
    char code[9];   // section name (at most 8 characters)
    char value[9];  // its "GAREST" value
};
static_assert(sizeof(GarestEntry) == kGarestEntrySize);

// One fuel product of a fuel debit.
struct FuelDebitProduct {
    char code[21];
    char tableNumber[21];  // "%02d"
    char name[21];
    char value1[13];
    char value2[13];
};
static_assert(sizeof(FuelDebitProduct) == 89);

// The request context: cleared at every reception and again by the parameter services.
struct RequestContext {
    char entryMode;               // '1' track (also after chip results), '2' typed
    char creditPlan;              // '1' to '4'
    uint8_t trnCode;              // request byte 3
    char processingCode[7];
    char cardData[40];            // the cleaned track 2 or the typed card number
    char track1[101];
    char binGroup[4];             // the card's BIN group code from the BIN table ("001", ...)
    char binFlag;                 // the card's BIN entry flag ('B' fuel data)
    char amount[13];              // 12 digits, cents
    char installments[3];
    char expiry[5];               // YYMM
    char originalNsu[10];
    char originalDate[5];         // day, month
    uint8_t chequeCount;          // 1 to 15
    char securityCode[11];        // "CSEG:"
    char pinBlock[17];
    char postDatedDate[9];        // 4 or 8 digits
    uint8_t chipFlag;             // 1 = chip transaction
    char chipData[1000];          // hexadecimal TLV text of register 01 or 02
    char chipEntryMode[8];        // "051", "059", "801"; after register 04 also "?0?" or "?1?"
    char panSequence[3];
    char chipDecision[3];         // the reason the chip results give (1 character)
    char approver[2];             // "0" after register 01, "1" after register 02
    char register02[1000];
    char installmentPlan[999];    // first character: the plan
    char fuelFirst[21];
    char fuelOdometer[21];
    char fuelDriver[21];
    char fuelPlate[21];           // 8 characters used
    uint16_t fuelProductCount;
    FuelDebitProduct fuelProducts[kFuelDebitProductsMax];
    uint16_t nonConfirmation;
    uint32_t pinPresent;
    char firstInstallmentDate[9]; // "DTPARC1:"
    char sadq1[23];
    char sadq2[41];
    char sadq3[14];
    char sadq4[3];
    char sadq5[4];
    char sadq6[9];
    char sadq7[5];
    char sadq8[15];
    char sadq9[12];
    char cvmResults[21];          // tag 9F34 of the chip data
    char chipRecordCode[4];       // "990" typed, "000" by default
    char register03Prefix[4];     // the first 3 characters of the chip results' register 03
};

// The build state of a host message.
struct HostBuildState {
    uint8_t bitmap[16];                // bits 1 to 128
    uint8_t* messageStart;
    uint8_t* cursor;
    uint16_t length;
    char processingCode[7];
    uint8_t secondaryBitmap;           // the byte after the processing code
    uint8_t* field7;                   // places of fields 7, 11, 12, 13 and 64 in the message
    uint8_t* field11;
    uint8_t* field12;
    uint8_t* field13;
    uint8_t* field64;
    int64_t moment;                    // the build's clock, read at its first date (0 until then)
};

// The state of the host answer in hand.
struct HostAnswerState {
    uint8_t hostMsg[kBankHostBufferSize];
    uint16_t hostMsgLength;
    uint8_t primaryBitmap[8];
    uint8_t secondaryBitmap[8];
    const uint8_t* cursor;
    uint16_t answerDefIndex;           // 0 to 7
    const uint8_t* fieldPtr[128];      // bit n at index n - 1 (bits 1 to 128)
    uint16_t fieldLen[128];
    char logDate[5];                   // MMDD of the matched exchange
    char exchangeText[64];
    char chipRecordCode[4];
    char cvmResults[21];
    uint32_t pinPresent;
    uint32_t infoCvmPdv;
    uint32_t undoRequested;
    char text[41];
    uint16_t textLength;               // 0: no 'D' item
    char acqTerminal[9];               // field 41
    char bit44[26];
    char establishment[16];            // field 42
    char bit62Text[51];
    char bit62Text903[75];
    char bit62Text3800[88];
    const uint8_t* bit62SpanA;
    uint16_t bit62SpanALength;
    const uint8_t* bit62SpanB;
    uint16_t bit62SpanBLength;
    char bit2Parts[4][11];             // 4, 4, 10 and 1 characters used
    uint32_t bit2Present;
    uint32_t hostReceiptSupplied;
    uint32_t receiptColumns;
    uint8_t receiptTrnCode;
    char secondaryCode[3];             // "00" unless the cheque-query receipt restricts
    uint8_t receipt[kReceiptBufferSize];
    uint16_t receiptLength;
};

// A main record and its complement.
struct LogRecordPair {
    uint8_t main[kBankMainRecordSize];
    uint8_t complement[kBankComplementSize];
};

struct BankModule {
    // ----- set up by the start-up -----
    NV_MUTEX mutex;
    CompanyTableEntry* companies;
    int32_t companyCount;
    int32_t companyLimit;
    ParkedRequest parked[kParkedRequestSlots];
    uint16_t parkedCount;
    char today[11];                    // "dd/mm/yyyy"
    uint32_t reversalSequence;         // 980000 + hour x 60 + minute at start (after today's last, reversal_sequence.h)
    int32_t blockChip;                 // "BloqueiaChip"
    int32_t blockGarest;               // "BloqueiaGarest"
    char transitionTime[7];            // "HHMMSS"
    uint8_t transitionState;           // 0 first pass, 1 before the time, 2 the day's transition ran
    int32_t brandTable;                // the brand table is enabled (both lists loaded)
    GarestEntry* garest;
    int32_t garestCount;
    const char* versionText;           // the build's version
    char field64KeyPrefix[8];          // the field-64 key prefix (7 characters), from etc/dravonel.key
    // ----- the request in hand -----
    uint8_t receive[kBankPosBufferSize];
    uint8_t request[kBankPosBufferSize];
    uint16_t requestLength;
    uint8_t reply[kBankReplyBufferSize];
    char savedCompany[9];
    CompanyTableEntry* currentCompany;
    uint8_t currentCnf[kCompanyCnfSize];
    char currentNetworkCode[12];
    RequestContext context;
    char workText[45];
    uint8_t chequeQuery[93];
    // ----- host messages -----
    HostBuildState build;
    uint8_t hostRequest[kBankHostBufferSize];   // sign-on, transactions, confirmations, reversals
    uint8_t hostFollowUp[kBankHostBufferSize];  // the answer side's follow-up messages
    uint8_t hostReceive[kBankHostBufferSize];   // "RxHost" receive buffer
    HostAnswerState answer;
    // ----- log records by role -----
    LogRecordPair requestLog;
    LogRecordPair reversalLog;
    LogRecordPair answerLog;
};

BankModule& Bank();

// Holds the module mutex for a scope.
class BankMutexHold {
public:
    BankMutexHold();
    ~BankMutexHold();
    BankMutexHold(const BankMutexHold&) = delete;
    BankMutexHold& operator=(const BankMutexHold&) = delete;
};

// Zeroes the 45-byte work text, the 93-byte cheque-query data and the request context, in this
// order. Called at the reception of every request.
void clear_request_work_areas();

// Tests only: every area back to zero (the mutex kept), the pending exchanges emptied, the
// company table and the extended-warranty table freed.
void ResetBankModuleForTest();
