// Bounded message buffers of the console: the general and alert lists (100 lines each), the three
// lists of every module (50, 50 and 100 lines) and the 51 replayed lines. Lines are kept oldest
// first; once full, each new line pushes the oldest out. The count of a buffer is the number of
// lines ever added, which keeps growing past the number of slots (it stops at INT32_MAX rather
// than wrapping). GUI thread only, like every console datum.
#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <limits>

namespace mirante {

template <int N>
struct BufferMensagens {
    static constexpr int kUltimoIndice = N - 1;

    std::array<QString, N> Slots;  // oldest first; unused slots are empty
    int Usados = 0;                // slots in use
    int32_t Qtd = 0;               // lines ever added

    void Limpa()
    {
        for (QString& s : Slots) s.clear();
        Usados = 0;
        Qtd = 0;
    }

    // The newest line, or an empty text.
    const QString& Ultima() const
    {
        static const QString vazio;
        return Usados > 0 ? Slots[static_cast<size_t>(Usados - 1)] : vazio;
    }
};

// Appends a line: into the first free slot, or, when the last slot is in use, after moving every
// line one slot towards the start (the first is lost). Adds one to the count.
template <int N>
void AddMsgBuffer(BufferMensagens<N>& buffer, const QString& linha)
{
    if (buffer.Usados == N) {
        for (int i = 0; i + 1 < N; ++i) buffer.Slots[static_cast<size_t>(i)].swap(buffer.Slots[static_cast<size_t>(i + 1)]);
        buffer.Slots[static_cast<size_t>(N - 1)] = linha;
    } else {
        buffer.Slots[static_cast<size_t>(buffer.Usados++)] = linha;
    }
    if (buffer.Qtd < std::numeric_limits<int32_t>::max()) ++buffer.Qtd;
}

}  // namespace mirante
