// transaction_context.h - the per-request work area that the dispatcher, the services and the
// host-message builders share while one terminal request is turned into one host request.
//
// One module-wide record (CorvanetModule::context). It is all zero at the start of every
// request, after every host send (SendHostMessage) and after the offline and advice paths. Text
// fields are zero-terminated within their room, except device data 1 and 3, which a full-length
// "DPIN:" token fills. The fields keep the order in which the units that fill them were laid
// out; the record is a memory work area only and is never written to a file or a peer as it is.
//
// The layout-L0502 build uses the same record: its context simply leaves the last field
// (PanSequenceNumber) unused.
//
// Thread-safety: touched only under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kCollectedPromptMax = 19;
inline constexpr int kCollectedPromptPairs = 16;

// One prompt answer of the terminal ("CNFP" fields).
struct CollectedPrompt {
    char promptId[4];
    int32_t pairCount;
    struct {
        char code[4];
        char value[3];
    } pairs[kCollectedPromptPairs];
    char text[17];
};

struct TransactionContext {
    uint8_t TrnCode;                   // internal transaction code
    char ProcessingCode[7];
    char CardData[41];                 // track 2 without sentinels, or the keyed card number
    char Amount[13];
    char Installments[3];
    char SecondAmount[13];             // fee value or another value of the terminal
    char InstallmentValue[13];
    char InterestRate[7];
    char Expiry[5];                    // YYMM
    char Track1[101];
    char ChipData[401];                // hexadecimal text
    char EntryMode[51];                // first 3 characters: the POS entry mode
    char ChipSequenceNumber[11];
    char PinBlock[41];
    char ChipDecision;
    char ChipDecisionDetail;
    char ChipResultCode[4];
    char ChipExtraCodes[2];
    char ConsumerCreditItemValue[12];
    char ConsumerCreditDueDates[3];
    char OriginalAuthorization[7];
    char ConsumerCreditDocument[10];
    char PlanCode[3];
    char SecurityCode[7];
    char OriginalDocument[10];
    char OriginalDate[5];              // DDMM
    char PreDatedDate[7];              // YYMMDD
    char SettlementDate[5];            // MMDD
    char DownPayment[13];
    uint8_t OriginalState;
    uint16_t InterfaceVersion;         // header word 0 of the request
    uint8_t CaptureKind;               // 1 swiped, 2 keyed
    uint8_t SecurityCodeWaived;
    char PostalCode[10];
    char AddressDigits[9];
    char TaxpayerNumber[12];
    char BarCodeKind;                  // '0' read, '1' typed
    char BarCode[51];
    char BillDueDate[9];
    int32_t BarCodeSubCode;            // 64 with sub-code 16 is sent as "9200"
    int32_t CollectedPromptCount;
    CollectedPrompt CollectedPromptTable[kCollectedPromptMax];
    int32_t TrackOneOnlyFlag;          // the card field began with "CMT:"
    uint32_t AdminFieldRefs[7];        // request positions of the administrative fields
    char EncryptedPan[25];
    char EncryptedTrack2[41];
    char EncryptedTrack1[101];
    char CipherKind[4];
    uint8_t CipherFlags[4];
    int32_t CashBackFlag;
    char CashAmount[13];
    char TotalAmount[13];              // purchase plus cash
    char PinpadSerial[21];             // "DPIN:" token 1
    char SpecialData[10];              // "ESPEC:"
    char PinpadVersion[10];            // "DPIN:" token 2
    char PartialApprovalCapability;    // first character of "VLDISP:"
    char ChipDataFromTerminal;         // "DPCHIP:"; a time-out reply then carries the R11 item
    char CardholderName[27];
    char CtahValue[12];
    char PeripheralCode[2];
    int32_t EmvResultLength;
    uint8_t EmvResult[1000];
    int32_t IssuerScriptLength;
    uint8_t IssuerScript[1000];
    char EmvResultKey[18];
    uint32_t KeyInjectorBlockRef;      // request position of the injector's key block
    char KeySerialNumbers1[3][21];     // "KSNKC:" values 1 to 3
    uint8_t Tag015Flag;                // the amount builders ask for the bit-47 sub-field 015
    uint32_t SubField015Position;      // its placeholder in the host request (0: none)
    char DeviceData4[21];              // "DPIN:" token 6
    char VehicleCode[9];
    char DriverCode[9];
    char ProductNetworkCode[5];
    char Quantity[8];
    char Odometer[11];
    int32_t CipherFieldsSeen;          // the request carried enciphered card data
    char ChipClientValueA[4];          // two more values of the chip-read item
    char ChipClientValueB[3];
    uint32_t ChipAidRef;               // request position of the chip's AID value
    uint8_t DebitTrn58Flag;            // "TRN:58"
    char ChipValues[17];               // four 4-character values of the chip-read item
    char NewPinBlock[21];
    char NewPinConfirmation[21];
    char Echo[10];                     // "ECHO:"
    char KeySerialNumbers2[3][21];     // "KSNKC:" values 4 to 6
    char ChipApplicationKind[3];
    char DeviceData1[21];              // "DPIN:" token 3
    char DeviceData2[20];              // "DPIN:" token 4
    char DeviceData3[43];              // "DPIN:" token 7
    char ClientVersion[16];            // "VRSCLI:"
    char CardholderNameExtended[91];   // chip tag 9F0B
    char ClientVersionDetail[16];      // part of "VRSCLI:" after ';'
    char PanSequenceNumber[11];        // chip tag 5F34 (layout L0503 only)
};

// The module's context (CorvanetModule::context).
TransactionContext& Context();
// Every byte of the context zero (a wipe: it holds card data).
void ClearTransactionContext();
