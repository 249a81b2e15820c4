// conversa_pipe.h - how the console's conversation library and the server core talk over their
// message-mode pipe. Shared by the library (console/convlib) and the core simulator (tools/).
//
// The console sees only the library's six entry points (message codes, payloads, the token); what
// travels on the pipe underneath is fixed here:
//   - the server core creates the pipe "Tarvo/pipes/mirante" in the installation's endpoint
//     directory (<base>/tmp/ipc, nv_ipc.h) and accepts one console at a time;
//   - every record is one pipe message: the message code as a 32-bit little-endian integer, then
//     the payload (0 to kPayloadMax bytes);
//   - the token is a record with code kCodigoToken and no payload, in both directions: the console
//     hands it to the server right after connecting and after each token it got back; the server
//     returns it with code 0, and between getting it and handing it back the console may send one
//     request (codes 20, 21, 22, 25, 26; payload: the value in decimal ASCII and one NUL). The
//     console's first request of every conversation is 26 (value 0): a console that was
//     restarted asks the server for its process lists and its latest console line again.
//   - messages of the server (codes 3, 4, 5 and 6) may come at any time.
// A record shorter than the code, or longer than kRegistroMax, is not a record of this protocol:
// the reader drops it and reads on.
//
// Thread-safety: constants and pure functions only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace conversa {

inline constexpr char kNomePipe[] = "Tarvo/pipes/mirante";
inline constexpr char kSubdiretorioEndpoints[] = "tmp/ipc";  // under the installation's base

inline constexpr size_t kTamanhoCodigo = 4;
inline constexpr size_t kPayloadMax = 4096;
inline constexpr size_t kRegistroMax = kTamanhoCodigo + kPayloadMax;

// Codes from the server.
inline constexpr int32_t kCodigoToken = 0;
inline constexpr int32_t kMsgProcessoAtivo = 3;
inline constexpr int32_t kMsgLinhaConsole = 4;
inline constexpr int32_t kMsgOperador = 5;
inline constexpr int32_t kMsgProcessoDesativado = 6;

// Requests of the console.
inline constexpr int32_t kReqReiniciar = 20;
inline constexpr int32_t kReqDesativar = 21;
inline constexpr int32_t kReqAtivar = 22;
inline constexpr int32_t kReqLimparChaves = 25;
inline constexpr int32_t kReqListas = 26;  // send the process lists and the latest console line again

// Writes code and payload into out (kRegistroMax bytes). Returns the record's length, or 0 when
// the payload is longer than kPayloadMax.
inline size_t MontaRegistro(int32_t codigo, const void* payload, size_t tamanho, uint8_t* out)
{
    if (tamanho > kPayloadMax) return 0;
    const uint32_t c = static_cast<uint32_t>(codigo);
    out[0] = static_cast<uint8_t>(c & 0xFF);
    out[1] = static_cast<uint8_t>((c >> 8) & 0xFF);
    out[2] = static_cast<uint8_t>((c >> 16) & 0xFF);
    out[3] = static_cast<uint8_t>(c >> 24);
    if (tamanho > 0) std::memcpy(out + kTamanhoCodigo, payload, tamanho);
    return kTamanhoCodigo + tamanho;
}

// Splits a record; false when it is not one (too short or too long).
inline bool LeRegistro(const uint8_t* registro, size_t tamanho, int32_t* codigo,
                       const uint8_t** payload, size_t* tamanhoPayload)
{
    if (tamanho < kTamanhoCodigo || tamanho > kRegistroMax) return false;
    const uint32_t c = static_cast<uint32_t>(registro[0]) | (static_cast<uint32_t>(registro[1]) << 8) |
                       (static_cast<uint32_t>(registro[2]) << 16) |
                       (static_cast<uint32_t>(registro[3]) << 24);
    *codigo = static_cast<int32_t>(c);
    *payload = registro + kTamanhoCodigo;
    *tamanhoPayload = tamanho - kTamanhoCodigo;
    return true;
}

}  // namespace conversa
