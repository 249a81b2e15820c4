// bank_sale_maker.h - a credit sale made as a terminal's request makes it: the module's request
// parsing, parameter services and host-message build, the log insert and the send (captured), then
// the host's answer built by the host simulator's codec and handed to the module's answer handling,
// or the exchange's time-out. The tests that need an original (reversal, confirmation,
// cancellation, receipt) take it from here: its record is the one the module wrote. For fixtures
// with a company in the table and the host link captured (BankLinkTree, a TrnTree that sets
// SetBankLinkOps to the capture).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bank_link_fixture.h"
#include "bank_test_support.h"
#include "exchange_expiry.h"
#include "framework_test_support.h"
#include "host_sim.h"
#include "leresp.h"
#include "timeout_table.h"
#include "transaction_log.h"
#include "trn_requests.h"
#include "tvodravo.h"

namespace banktest {

// What a run held in memory (the time-out table, the owed reversals, the kept requests and
// outcomes, the owed confirmations, the journal's picture, the files the recovery could not read)
// forgotten, as after a stop or a kill, before the next start-up is played.
inline void ForgetWhatTheRunHeld()
{
    ResetTimeoutTableForTest();
    ClearPendingReversalsForTest();
    ClearKeptRequestsForTest();
    ClearKeptOutcomesForTest();
    ClearOwedConfirmationsForTest();
    ForgetJournalForTest();
    ClearUnreadLogFilesForTest();
}

enum class SaleCard {
    Swiped,  // code 48, the card only in the track
    Chip,    // code 48 with the chip data (its card number in tag 5A)
};
enum class SaleEnd {
    Approved,    // the host approves (field 38 "A1B2C3"); the terminal's confirmation awaited
    Declined,    // the host declines with 51
    Unanswered,  // no answer: the exchange times out and its reversal goes
    Awaited,     // no answer yet: the record sent, the exchange still in the table
    Confirmed,   // approved, then confirmed by the terminal (the record settled)
};
enum class SaleKind {
    Credit,            // a credit sale (code 48)
    PreAuthorisation,  // a pre-authorisation (code 18, kind "0")
};

struct SaleOptions {
    const char* terminal = "TERM0001";
    uint8_t keyByte = 0;
    SaleKind kind = SaleKind::Credit;
    std::string answerOptions;  // more options of the host's approval (e.g. "set=62:..." or "unset=62")
};

inline constexpr char kMadeSaleCard[] = "5500000000000004";
inline constexpr char kMadeSaleAmount[] = "000000002000";
inline constexpr char kMadeSaleAuthorisation[] = "A1B2C3";

struct MadeSale {
    std::string nsu;
    std::string mmdd;
    hostsim::IsoMessage request;          // the sale's host message as the host reads it
    std::vector<std::string> hostAnswer;  // empty, or the answer handed to the module
    uint8_t main[kBankMainRecordSize] = {};
    uint8_t complement[kBankComplementSize] = {};
};

// The chip data of the chip sale: cryptogram, application label, TVR, PAN sequence, card number.
inline std::string MadeSaleChipData()
{
    const std::string chip = std::string("9F2608" "1122334455667788" "9F3602" "0012") + "500C" "56495341204352454449544F" +
                             "9505" "0000008000" "5F3401" "01" "5A08" + kMadeSaleCard;
    char registers[16];
    std::snprintf(registers, sizeof registers, "01%03zu", chip.size());
    return std::string("DPCHIP:") + registers + chip;
}

// The terminal's request fields of the sale.
inline std::vector<std::string> MadeSaleFields(SaleCard card, SaleKind kind = SaleKind::Credit)
{
    const std::string track = std::string(kMadeSaleCard) + (card == SaleCard::Chip ? "=29122010000" : "=29121010000");
    if (kind == SaleKind::PreAuthorisation) return {"0", track, "", kMadeSaleAmount, ""};
    if (card == SaleCard::Chip) return {kMadeSaleAmount, track, MadeSaleChipData()};
    return {kMadeSaleAmount, track};
}

inline bool ParseHostMessage(const std::string& wire, hostsim::IsoMessage* m)
{
    std::string why;
    const bool ok = hostsim::ParseIso(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), m, &why,
                                      hostsim::Layout::Bank);
    EXPECT_TRUE(ok) << why;
    return ok;
}

// The answer the host simulator gives to the request under the rule (its action and options).
inline std::string HostAnswerTo(const hostsim::IsoMessage& request, const std::string& rule)
{
    hostsim::Rule r;
    std::string why;
    EXPECT_TRUE(hostsim::ParseRule("* " + rule, &r, &why)) << why;
    hostsim::Frame frame;
    frame.routing = "00000001";
    uint32_t reference = 122;
    const hostsim::Answer a = hostsim::BuildAnswer(request, frame, r, &reference);
    std::string wire;
    EXPECT_TRUE(hostsim::BuildIso(a.message, &wire, &why, hostsim::Layout::Bank)) << why;
    return wire;
}

// Makes the sale of the terminal and ends it as asked; the host messages it sent stay in
// SentHostMessages() (the 0200 first, then for an unanswered sale its 0420, for a confirmed one its
// 0202), the replies in
// SentReplies(). The record is read back as the module reads it.
inline void MakeSale(SaleCard card, SaleEnd end, MadeSale* out, const SaleOptions& options = {})
{
    BankModule& b = Bank();
    const char* terminal = options.terminal;
    const uint8_t code = options.kind == SaleKind::PreAuthorisation ? 18 : 48;
    const size_t sentBefore = SentHostMessages().size();
    std::vector<uint8_t> request = Request(MadeSaleFields(card, options.kind), 1, code);
    std::memcpy(&request[kReqTerminalId], terminal, 8);
    request[kReqKeyByte] = options.keyByte;
    std::memset(b.request, 0, sizeof b.request);
    std::memcpy(b.request, request.data(), request.size());
    b.requestLength = uint16_t(request.size());
    clear_request_work_areas();
    {
        fwtest::FdCapture quiet(1);
        handle_trn_pdv();
    }
    ASSERT_EQ(SentHostMessages().size(), sentBefore + 1) << "the sale did not reach the host";
    ASSERT_TRUE(ParseHostMessage(SentHostMessages().back().message, &out->request));
    ASSERT_EQ(out->request.mti, "0200");
    out->nsu = out->request.fields.at(11);
    out->mmdd = out->request.fields.at(13);
    if (end == SaleEnd::Awaited) {
        // The answer is still awaited.
    } else if (end == SaleEnd::Unanswered) {
        // Its time is up: the main loop's watchdog cancels the exchange and its paced sender sends
        // the reversal.
        int index = -1;
        ASSERT_NE(find_timeout_entry(1, terminal, "EMP00001", &index), 0);
        PendingExchanges().entries[index].expiry = 0;
        fwtest::FdCapture quiet(1);
        main_loop_pass();
    } else {
        const std::string wire = HostAnswerTo(out->request, end == SaleEnd::Declined
                                                                ? std::string("decline 51")
                                                                : std::string("approve set=38:") + kMadeSaleAuthorisation +
                                                                      (options.answerOptions.empty() ? "" : " " + options.answerOptions));
        out->hostAnswer.push_back(wire);
        fwtest::FdCapture quiet(1);
        trata_msg_host(reinterpret_cast<const uint8_t*>(wire.data()), uint16_t(wire.size()));
        if (end == SaleEnd::Confirmed) {
            // The terminal's confirmation, as the reception hands it over; its 0202 stays in
            // SentHostMessages() after the sale's request.
            std::vector<uint8_t> confirmation = Request({out->mmdd + out->nsu}, kPdvConfirmation, code);
            std::memcpy(&confirmation[kReqTerminalId], terminal, 8);
            handle_pdv_message(confirmation.data(), confirmation.size());
        }
    }
    ASSERT_EQ(read_log_record("EMP00001", out->main, out->complement, out->nsu.c_str(), out->mmdd.c_str()), 0);
}

// For a fixture whose host link is not captured (it reads the host messages from the audit): the
// sale is made with the link captured for it, then the link is put back and what the capture kept
// is forgotten.
inline void MakeSaleOnCapturedLink(SaleCard card, SaleEnd end, MadeSale* out, const SaleOptions& options = {})
{
    static const BankLinkOps kCapture = {CaptureReply, CaptureHost};
    SetBankLinkOps(&kCapture);
    MakeSale(card, end, out, options);
    SetBankLinkOps(nullptr);
    SentHostMessages().clear();
    SentReplies().clear();
}

}  // namespace banktest
