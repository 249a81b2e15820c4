// company_opening.h - the companies (establishments) of the bank module: their entries in the
// company table, the opening of a company (its ".cnf" record, its acquirer file, its installed
// tables and switches), the sign-on 0800 that every opening sends to the host, the reply
// "Terminal Aberto" and the card-range list that the module registers with the server core.
//
// A company code becomes part of paths and ini sections: only 8 letters or digits are opened;
// any other code fails the opening.
//
// Company files (under the base directory):
//   config/<C>.cnf                         the company record (688 bytes, first u16 >= 272)
//   config/empresas/<C>/dravonel.ini       the company's own acquirer file, else
//   config/dravonel.ini                    [geral] CodigoEstabelecimento, CodigoVevo; [<C>] and
//                                          [Geral] MkUtilizada, EnviaDataJuliana; [Credito] and
//                                          [Debito] product switches
//   config/tarvocfg.ini                    [Config] TipoConfTarvo; [<C>] BloqueiaChipDravonel,
//                                          InfoCvmPDV ([Geral]), HabilitaTicketReduzido ([Config])
//   config/empresas/<C>/tarvo.ini, else config/tarvo.ini   [Servicos] EnviaServicoU
//
// A sign-on is sent only when the time-out table has room for its exchange and its 0800 could be
// built; otherwise nothing is logged or sent and the company waits for a new sign-on (state 5).
//
// Thread-safety: under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

struct CompanyTableEntry;

// The terminal fields that a sign-on logs and the slot its company entry takes: from the request
// in hand, or from a logged record when a reversal opens the company.
struct SignOnTerminal {
    uint16_t slot;
    char terminalId[8];
    char terminalNumber[3];
    uint8_t keyByte;
};
SignOnTerminal SignOnTerminalOfRequest();
SignOnTerminal SignOnTerminalOfRecord(const uint8_t* mainRecord);

// The company state (non-zero) and *index, or 0 when the code (8 bytes) is not in the table.
int find_company_entry(const char* companyCode, int32_t* index);
// Opens the company of the request in hand (its company code and terminal fields). 1 with *index
// written, else 0. errorText (may be null) is cleared and never filled.
int abre_pdv(int32_t* index, char* errorText);
// Opens the company of the code for the terminal: 1 with *index written, else 0.
int open_company(const char* companyCode, const SignOnTerminal& terminal, int32_t* index);
// State 6 for the request's company when it is in the table: 1, else 0.
int close_company_entry();
// The company record of the path (a new heap block of 688 bytes), or null when the file is
// missing, short, or its first u16 is below 272.
uint8_t* load_company_cnf(const char* path);

// A value switches on ('1') when it is "Sim" (any case) or starts with '1'.
void parse_switch(const char* value, char* sw);
// The company's own dravonel.ini when it has a non-empty value of the probe key, else the
// general one.
void choose_product_ini(const char* companyCode, char* path, size_t size, const char* section, const char* probeKey);
void read_credit_switches(const char* companyCode, CompanyTableEntry* entry);
void read_debit_switches(const char* companyCode, CompanyTableEntry* entry);

// Builds, logs and sends the sign-on 0800 of the company for the terminal of the request in hand
// (or the given one) and sets the company's state: 3 when it was sent, 5 when nothing was sent
// (the next request tries again). The callers leave the state as it is set here.
void send_company_signon(CompanyTableEntry* entry);
// The same; 1 sent, 0 not.
int send_company_signon(CompanyTableEntry* entry, const SignOnTerminal& terminal);

// Inserts the request record (Bank().requestLog) and writes what the log gives back into the
// record and into the places of fields 7, 11, 12 and 13 of the host message just built; mmdd
// (5 bytes) gets the log date. A failure of the log ends the module (fatal code 4).
void insert_request_log(const char* companyCode, char mmdd[5]);
// The same without ending the module: 0, or the log's result (nothing written back).
int try_insert_request_log(const char* companyCode, char mmdd[5]);

// The reply "Terminal Aberto" with the 'C' item of the company record, in Bank().reply; 130 bytes.
void build_terminal_open_reply(uint8_t* cnf, uint16_t* total);
// Sends the company's card-range list to the core (transaction code 254) under the company's own
// code; nothing without ranges.
void send_bin_list_to_core(CompanyTableEntry* entry);
