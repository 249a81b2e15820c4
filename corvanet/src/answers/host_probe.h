// host_probe.h - the pieces of the answer side that belong to no single transaction answer: the
// host's probe 0600 about one transaction and the module's 0610, the referral list of bit 48
// (response code "77") that reaches the terminal as item '5', and the daily statistics file in
// which every host exchange leaves a line.
//
// Probe: the capture of bit 125 (LeRegBit13) reads the probed transaction from the log through the
// establishment index (bit 42, the NSU of bit 125, the date of bit 13) into the probe record,
// which is kept apart from the answer's log buffers; trata_0600 answers with the 0610 built from
// it and from the 0600 itself (its bits 11, 12, 13, 42, 125 and 127 go back as they came; bit 39
// is the transaction's state as the host reads it, ProbeAnswerCode). The 0610 goes out with frame
// kind 0 and the routing field "00" + the probed NSU. Where the layout's answer rules ask for it
// (host_answer_rules.h), a probe of a transaction that was found is answered only when its bit
// 127 starts with the record's host NSU (a shorter bit 127 does not); otherwise it is audited
// "Sonda:nsu host diferente" and not answered. A record that could not be read (a log read
// failure, not "not found") is audited "Sonda:erro na leitura da log" and not answered either.
//
// Referral (bit 48): 4 characters not used here, the entry count as 2 hexadecimal digits (at
// most 10 are read), entries of 21 characters {2-digit code, 16 characters of text, 2 hexadecimal
// digits of a number, the kind}. Each entry becomes "[ccc<text>,nn,11]" ('M' kind) or ",10]",
// the first preceded by "CNFP001:". Only whole entries inside the field are read; an entry that
// would take the text past 254 characters (what one reply item carries) is left out, and so is
// one whose code or number is not made of digits.
//
// Statistics: "estatist/YYYYMMDD.005" (the local date of the write), one line
// "%4s;%6s;%5s;%8s;%5s;%8s;%1s;\n" per event: MTI, NSU, request date DD/MM and time hh:mm:ss (or
// now for a 0420; empty when none was given), now (empty for confirmations, whose MTI ends in
// '2', and for a 0420), the result ("0" answered or sent, "1" not answered in time, "2" answer
// after the exchange had ended). Written only with HabilitaGravacaoTrace on; a file that cannot
// be opened loses the line silently.
//
// Host input: bit 125 is at most 9 characters (the parser checks it), bits 13 and 42 are cut to
// their widths; nothing is read past a field's length.
//
// Thread-safety: under the module mutex ("RxHost" for the probe and referral; every thread that
// writes a statistics line holds it too).
#pragma once

#include <cstddef>
#include <cstdint>

#include "transaction_log_record.h"

inline constexpr char kProbeMessagePending[] = "Existe transacao CORVANET pendente.";
inline constexpr size_t kReferralTextMax = 254;
inline constexpr int kReferralEntriesMax = 10;
inline constexpr size_t kReferralEntrySize = 21;

// The probe record and its complement, the probed NSU and date, and the probe-in-progress flag.
struct ProbeWorkArea {
    uint8_t main[kLogRecordSize];
    uint8_t complement[kLogComplementSize];
    char nsu[7];
    char mmdd[5];
    int inProgress;
    int found;
    int readFailed;  // the record could not be read: the probe is not answered
};
ProbeWorkArea& ProbeWork();

// The capture of bit 125 of a 0600 (field, length). Returns 1 when the record was found.
int LeRegBit13(const char* field, uint16_t length);
// The 0600 handler: builds and sends the 0610 of the probe record.
void trata_0600();
// Bit 39 of the 0610 (2 characters and a zero) from the probe record; states 1 and 2 also write
// the operator message kProbeMessagePending.
void ProbeAnswerCode(char out[3]);
// The EMV results of the probed transaction still waiting in its establishment's pending list,
// into the transaction context (as the requests send them): 1 loaded, 0 none, -1 the control
// file's record could not be read.
int LoadProbeEmvResults();

// The capture of bit 48 of a 0210 (and of a 0110 with "77"): fills the referral text. 0.
int PegaRespostaReferida(const char* field, uint16_t length);

// One statistics line (date MMDD and time hhmmss may be null or empty; result one character).
void WriteStatistics(const char* mti, const char* nsu, const char* mmdd, const char* hhmmss, const char* result);
// The path of today's statistics file into out (null when it does not fit).
const char* StatisticsFilePath(char* out, size_t size);

// Puts the probe, bit-125, referral and statistics hooks of the answer handling in place.
void InstallProbeHooks();
