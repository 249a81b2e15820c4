// requisicoes.h - the operator's requests to the server, waiting for the server's token.
//
// The GUI thread queues a request (restart, deactivate or activate a process; clear the server's
// cryptographic keys) and returns at once; the conversation thread sends at most one each time
// the server hands it the token, first queued first, and empties the queue when a conversation
// starts (requests left from an earlier conversation, or queued while none was active, are never
// sent).
//
// Thread-safety: every member may be called from any thread; the list has its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

struct RequisicaoPendente {
    int32_t Codigo = 0;  // request code: 20, 21, 22, 25 or 26
    int32_t Valor = 0;   // process number, or -1 for the key clearing
};

inline bool operator==(const RequisicaoPendente& a, const RequisicaoPendente& b)
{
    return a.Codigo == b.Codigo && a.Valor == b.Valor;
}

class ListaRequisicoes {
public:
    // The conversation the queue serves now: it changes each time the queue is emptied for a new
    // conversation (Esvazia). A process number belongs to the conversation whose process list gave
    // it, so a command confirmed by the operator names that conversation and is refused (false)
    // when another one has begun since: the confirmation runs an event loop of its own, in which a
    // new conversation can start.
    uint64_t Conversa() const;

    // Queue {20, number}.
    void PedeReinicioProcesso(int32_t numero);
    bool PedeReinicioProcesso(int32_t numero, uint64_t daConversa);
    // Queue {code, number}; code is 21 (deactivate) or 22 (activate), anything else is refused
    // (false).
    bool PedeComandoProcesso(int32_t numero, int32_t codigo);
    bool PedeComandoProcesso(int32_t numero, int32_t codigo, uint64_t daConversa);
    // Queue {25, value} (the console passes -1).
    void PedeLimpezaChaves(int32_t valor);
    // Queue {26, 0}: the server is asked for its process lists and its latest console line.
    void PedeListas();

    // Takes the first request; false when the list is empty.
    bool RetiraPrimeira(RequisicaoPendente* out);
    // Discards every queued request; a new conversation begins.
    void Esvazia();
    // A copy of the queue, first request first (for the tests and the log).
    std::vector<RequisicaoPendente> Copia() const;
    size_t Quantidade() const;

private:
    // daConversa null: any conversation.
    bool Adiciona(int32_t codigo, int32_t valor, const uint64_t* daConversa = nullptr);

    mutable std::mutex lock_;
    std::deque<RequisicaoPendente> fila_;
    uint64_t conversa_ = 0;
};

// The request's payload: the value in decimal ASCII ('-' first when negative, no leading zeros or
// blanks) and one NUL. Writes into out (at least 12 bytes) and returns the length, NUL included.
size_t FormataValorRequisicao(int32_t valor, char* out, size_t tamanho);
