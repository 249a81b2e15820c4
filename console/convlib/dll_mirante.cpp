// dll_mirante.cpp - the console's conversation library (libDllMirante.so): the six entry points
// that the console binds by name at run time, over the server core's message-mode pipe
// (conversa_pipe.h).
//
//   ConectaPipe()                       0 connected; 1 the server is not there; 2 other failure
//   EnviaToken()                        0, or -1 when the connection has gone
//   EsperaToken()                       present for the console's binding; the console never
//                                       calls it; -1
//   EnviaMensagem(code, bytes, length)  0, or -1 (length outside 0..4096, no connection, failure)
//   RecebeMensagem(&code, buffer, cap)  waits for the next message of the server; the payload
//                                       bytes written (at most cap), or -1 when the conversation
//                                       is over (server gone, interrupted, bad arguments)
//   DesconectaPipe()                    closes the connection; 0
// and one entry point that the console uses when it finds it (it is not required):
//   InterrompeConversa()                makes a waiting RecebeMensagem, or the next one, return -1;
//                                       any thread may call it (the others are for one thread)
//
// The pipe lives in the installation's endpoint directory: $TARVO_DIR/tmp/ipc, "/Tarvo/tmp/ipc"
// when TARVO_DIR is unset, as for the modules. The server must run as the console's user: a
// server of another user is refused at connection.
//
// The platform layer is linked in statically and kept private to the library (its symbols are
// not exported), so a program that has its own copy is not disturbed.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "conversa_pipe.h"
#include "dll_mirante.h"
#include "nv_ipc.h"

namespace {

NV_MSGPIPE g_pipe = {-1, -1, 0, 0, 0, 0, 0, 0, {0}};
NV_WAKE g_wake = {-1, 0, -1, 0};
std::once_flag g_inicio;
bool g_pronto = false;

// The wake event, once per process; the endpoint directory of the installation at each connection
// (only the conversation thread connects).
bool Inicia()
{
    std::call_once(g_inicio, [] { g_pronto = NV_WakeCreate(&g_wake) == 0; });
    return g_pronto;
}

bool DefineDiretorio()
{
    const char* base = std::getenv("TARVO_DIR");
    std::string dir = base != nullptr && *base != '\0' ? base : "/Tarvo";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    dir += "/";
    dir += conversa::kSubdiretorioEndpoints;
    return NV_IpcSetEndpointDir(dir.c_str()) == 0;
}

// The server on the other end runs as this user.
bool ServidorConfiavel()
{
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(g_pipe.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == geteuid();
}

int32_t Envia(int32_t codigo, const void* payload, size_t tamanho)
{
    if (g_pipe.fd < 0) return -1;
    uint8_t registro[conversa::kRegistroMax];
    const size_t n = conversa::MontaRegistro(codigo, payload, tamanho, registro);
    if (n == 0) return -1;
    return NV_MsgPipeWrite(&g_pipe, registro, n) == static_cast<ssize_t>(n) ? 0 : -1;
}

}  // namespace

DLLMIRANTE_EXPORT int32_t ConectaPipe(void)
{
    if (!Inicia()) return 2;
    if (g_pipe.fd >= 0) NV_MsgPipeClose(&g_pipe);
    if (!DefineDiretorio()) return 2;
    const int rc = NV_MsgPipeOpen(&g_pipe, conversa::kNomePipe, conversa::kRegistroMax);
    if (rc == -ENOENT) return 1;
    if (rc != 0) return 2;
    if (!ServidorConfiavel()) {
        NV_MsgPipeClose(&g_pipe);
        return 2;
    }
    return 0;
}

DLLMIRANTE_EXPORT int32_t EnviaToken(void)
{
    return Envia(conversa::kCodigoToken, nullptr, 0);
}

DLLMIRANTE_EXPORT int32_t EsperaToken(void)
{
    return -1;
}

DLLMIRANTE_EXPORT int32_t EnviaMensagem(int32_t codigo, const char* bytes, int32_t tamanho)
{
    if (tamanho < 0 || static_cast<size_t>(tamanho) > conversa::kPayloadMax) return -1;
    if (tamanho > 0 && bytes == nullptr) return -1;
    return Envia(codigo, bytes, static_cast<size_t>(tamanho));
}

DLLMIRANTE_EXPORT int32_t RecebeMensagem(int32_t* codigo, char* buffer, int32_t capacidade)
{
    if (codigo == nullptr || buffer == nullptr || capacidade < 0 || g_pipe.fd < 0) return -1;
    uint8_t registro[conversa::kRegistroMax];
    for (;;) {
        NV_IPC_MSGINFO info;
        const int rc = NV_MsgPipeRead(&g_pipe, registro, sizeof registro, -1, &g_wake, &info);
        if (rc == -EMSGSIZE) continue;  // longer than any record: dropped
        if (rc != 0) return -1;         // server gone, interrupted, or the read failed
        int32_t c;
        const uint8_t* payload;
        size_t n;
        if (!conversa::LeRegistro(registro, info.length, &c, &payload, &n)) continue;
        if (n > static_cast<size_t>(capacidade)) n = static_cast<size_t>(capacidade);
        if (n > 0) std::memcpy(buffer, payload, n);
        *codigo = c;
        return static_cast<int32_t>(n);
    }
}

DLLMIRANTE_EXPORT int32_t DesconectaPipe(void)
{
    NV_MsgPipeClose(&g_pipe);
    return 0;
}

DLLMIRANTE_EXPORT void InterrompeConversa(void)
{
    if (Inicia()) NV_WakeSet(&g_wake);
}
