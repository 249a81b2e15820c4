// requisicoes.cpp - the request queue of the conversation with the server.
#include "requisicoes.h"

#include <cstdio>

#include "conversa_pipe.h"

// Funnels requests into one FIFO behind a mutex. The Pede* methods choose a code and go through
// Adiciona, which appends at the back, while RetiraPrimeira takes from the front. A caller reads
// Conversa before asking the operator and hands that number back with the request; Esvazia raises
// the number, so a late confirmation finds a mismatch and is dropped instead of reaching a reused
// process number.
bool ListaRequisicoes::Adiciona(int32_t codigo, int32_t valor, const uint64_t* daConversa)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Compared under the same lock as the push, so Esvazia cannot slip in between and leave an old
    // request in the new queue.
    if (daConversa != nullptr && *daConversa != conversa_) return false;
    fila_.push_back(RequisicaoPendente{codigo, valor});
    return true;
}

uint64_t ListaRequisicoes::Conversa() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return conversa_;
}

void ListaRequisicoes::PedeReinicioProcesso(int32_t numero)
{
    Adiciona(conversa::kReqReiniciar, numero);
}

bool ListaRequisicoes::PedeReinicioProcesso(int32_t numero, uint64_t daConversa)
{
    return Adiciona(conversa::kReqReiniciar, numero, &daConversa);
}

bool ListaRequisicoes::PedeComandoProcesso(int32_t numero, int32_t codigo)
{
    if (codigo != conversa::kReqDesativar && codigo != conversa::kReqAtivar) return false;
    return Adiciona(codigo, numero);
}

bool ListaRequisicoes::PedeComandoProcesso(int32_t numero, int32_t codigo, uint64_t daConversa)
{
    if (codigo != conversa::kReqDesativar && codigo != conversa::kReqAtivar) return false;
    return Adiciona(codigo, numero, &daConversa);
}

void ListaRequisicoes::PedeLimpezaChaves(int32_t valor)
{
    Adiciona(conversa::kReqLimparChaves, valor);
}

void ListaRequisicoes::PedeListas()
{
    Adiciona(conversa::kReqListas, 0);
}

bool ListaRequisicoes::RetiraPrimeira(RequisicaoPendente* out)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (fila_.empty()) return false;
    *out = fila_.front();
    fila_.pop_front();
    return true;
}

void ListaRequisicoes::Esvazia()
{
    std::lock_guard<std::mutex> guard(lock_);
    fila_.clear();
    ++conversa_;
}

std::vector<RequisicaoPendente> ListaRequisicoes::Copia() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return std::vector<RequisicaoPendente>(fila_.begin(), fila_.end());
}

size_t ListaRequisicoes::Quantidade() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return fila_.size();
}

size_t FormataValorRequisicao(int32_t valor, char* out, size_t tamanho)
{
    const int n = std::snprintf(out, tamanho, "%ld", static_cast<long>(valor));
    // snprintf returns the length without the NUL, or the length it needed when cut short. 1234
    // gives 4 and returns 5; -2147483648 gives 11 and needs all 12 bytes.
    if (n < 0 || static_cast<size_t>(n) + 1 > tamanho) return 0;
    return static_cast<size_t>(n) + 1;
}
