// field_builders.h - the field builders of the bank module's host messages: one small operation
// per bit (and per group of templates where a bit differs) that decides what the field carries,
// writes it through monta_campo and keeps it in the transaction record in preparation
// (Bank().requestLog, or the reversal source Bank().reversalLog for the 0420).
//
// Every builder has the template form (host_templates.h): request value or null, field index;
// 0 or an error number. A builder that leaves its field out clears its bit and writes nothing.
// The cancellation by reference (code 58) takes the original's card number from the enciphered
// copy that the original keeps until it is settled; an original that keeps only the masked
// number is refused with 26 (audited), so that no cancellation without its card reaches the host.
//
// Thread-safety: module-wide state; called under the module mutex during a build.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transaction_log.h"
#include "utilities.h"

inline constexpr uint16_t kIsoBuilderUnavailable = 3;  // "Campo Indefinido"
inline constexpr uint16_t kIsoErrorCannotCancel = 2;
inline constexpr uint16_t kIsoErrorOriginalNotFound = 9;
inline constexpr uint16_t kIsoErrorInconsistent = 10;
inline constexpr uint16_t kIsoErrorEstablishment = 12;
inline constexpr uint16_t kIsoErrorAmount = 22;
inline constexpr uint16_t kIsoErrorLogUnreadable = kErrorLogUnreadable;

#define DRAVONEL_BUILDERS(X)                                                                        \
    X(bit1_secondary_bitmap) X(bit1_cancel_by_reference)                                            \
    X(bit2_card_number) X(GuardaNumCartaoCancelEMV) X(bit2_typed_card) X(bit2_confirmation)         \
    X(bit3_processing_code) X(bit3_template_code) X(bit3_received) X(bit3_reversal) X(bit3_record)  \
    X(bit4_amount) X(bit4_zero) X(bit4_cheque) X(bit4_reversal) X(bit4_record)                      \
    X(bit7_placeholder) X(bit7_received) X(bit7_now)                                                \
    X(bit11_placeholder) X(bit11_received) X(bit11_reversal_counter) X(bit11_record)                \
    X(bit12_placeholder) X(bit12_received) X(bit12_record)                                          \
    X(bit13_placeholder) X(bit13_received) X(bit13_reversal) X(bit13_record)                        \
    X(bit14_expiry) X(bit_always_omitted) X(bit15_post_dated)                                       \
    X(bit22_entry_mode) X(bit22_record) X(bit22_reversal)                                           \
    X(bit23_pan_sequence) X(bit23_complement)                                                       \
    X(bit32_card_prefix) X(bit32_network) X(bit32_probe) X(bit32_reversal) X(bit32_record)          \
    X(bit35_track2) X(bit35_reversal) X(bit38_record)                                               \
    X(bit39_78) X(bit39_response) X(monta_codigo_resp)                                              \
    X(bit41_terminal) X(bit41_reversal) X(bit41_record)                                             \
    X(bit42_establishment) X(bit42_received) X(bit42_reversal) X(bit42_record)                      \
    X(bit45_track1) X(bit49_currency) X(bit49_record) X(bit52_pin_block) X(bit53_sign_on_text)      \
    X(bit55_chip_data) X(bit60_cmc7) X(bit61_configuration)                                         \
    X(bit62_table_key) X(bit62_debit) X(DadosCombustivelEMV) X(bit62_sadq) X(monta_datas_parcelas) X(bit62_credit)         \
    X(bit62_cheque_count) X(bit63_identification) X(bit64_placeholder)                              \
    X(bit67_installments) X(bit70_table_code) X(bit70_082)                                          \
    X(MontaCampo90Cancel) X(bit90_by_reference) X(bit90_reversal)                                   \
    X(bit122_security_code) X(bit125_received)                                                      \
    X(bit127_preauth) X(bit127_received) X(bit127_complement) X(bit127_record)

#define DRAVONEL_DECLARE_BUILDER(name) uint16_t name(const char* value, uint16_t fieldIndex);
DRAVONEL_BUILDERS(DRAVONEL_DECLARE_BUILDER)
#undef DRAVONEL_DECLARE_BUILDER

// The 0420's counter of field 11: the value sent next (the module's reversal sequence).
uint32_t next_reversal_counter();

inline constexpr size_t kField64KeyPrefixLength = 7;
// The authentication value of field 64, written over its placeholder in the last message built
// once the log has given the NSU and the time: the block of the NSU's last 3 characters, the
// time's last 3 and "00", enciphered with the 8-byte block cipher under the key prefix and the
// 8 characters at offset 4 of the company's configuration record, as 16 hexadecimal characters.
// 0; 3 when the message has no field 64; 22 when the cipher cannot run or a text is short.
uint16_t write_field64_value(const char* keyPrefix, const char* nsu, const char* time);

// A settled transaction keeps its card number only masked (first 6 and last 4): its '*' match any
// digit, the lengths must agree.
bool same_logged_card(const char* logged, const char* card);
// The first record of the company's log of the day (ddmm) whose NSU, right-aligned in 9
// characters and zero-filled, is nsu9, whose module is this one and whose code is no
// cancellation (35, 54, 55, 58); failing that day, the day before. 1 with the records (card
// number restored); NotFound; Failed when a day's log could not be searched (*cause the library's
// result; the day before is then not searched).
LogFind FindLoggedTransaction(const char* company, uint8_t* main, uint8_t* complement, const char* nsu9,
                              const char* ddmm, int* cause);
// The original an approved cancellation names (nsu9, and DDMM: the NSU and date of the record its
// request's search found, kept on the cancellation's record): read again where it lies, its NSU in
// the day file of its date, and taken when it is still that original (this module's, no
// cancellation, the same NSU and date); *byPlace then true. Otherwise the search of
// FindLoggedTransaction, with its results.
LogFind FindCancelledOriginal(const char* company, uint8_t* main, uint8_t* complement, const char* nsu9,
                              const char* ddmm, int* cause, bool* byPlace);
// Audits a log search that failed (its cause and what it was for) and names the transaction.
void AuditFailedLogSearch(int cause, const char* what, const char* company, const char* nsu, const char* function);
