// company_steps.h - the company and reply steps of the terminal-request handling that the
// transaction requests use: the company table search, the opening of a company and its sign-on,
// the error reply to the terminal, and the sends to the terminal and to the host.
//
// Thread-safety: under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

struct CompanyTableEntry;

// The company state (non-zero) and *index of the company code (8 characters); 0 when unknown.
int find_company_entry(const char* companyCode, int32_t* index);
// Opens the company of the request in hand and sends its sign-on: 1 with *index, 0 on failure.
// errorText (may be null) is cleared.
int abre_pdv(int32_t* index, char* errorText);
// Builds, logs and sends the company's sign-on 0800.
void send_company_signon(CompanyTableEntry* entry);
// Bank().reply: the request's header with result, a 'D' item of the text and an 'H' item of the
// 2-character code and 83 zero bytes; *total the reply's length (text length + 119).
void build_error_reply(uint8_t result, const char* text, const char* code, uint16_t* total);
// Sends the reply to the terminal (the company code the extended warranty replaced put back
// first); the reply is zeroed over its length.
void send_pdv_reply(uint8_t* reply, uint16_t total);
// Sends the message to the host with the frame kind and the 8-character routing field; the
// message is zeroed over its length.
void send_host_message(uint8_t kind, const char* routing, uint8_t* message, uint16_t length);
