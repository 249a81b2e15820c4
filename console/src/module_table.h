// The module table of the console: one `TModulo` per server module the console has heard of, in
// the order met (the index is the module number used by panels, display order and process table).
// Modules are found by IF code or by name and appended on the fly; a new module's panel is created
// at once through the callback the main form installs. GUI thread only.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

#include "message_buffers.h"
#include "name_tables.h"

namespace mirante {

// States of a module and of its DrvCom.
enum : uint8_t {
    kEstadoAtivoRoteador = 0,  // DrvCom only: up with its router reported active
    kEstadoNoAr = 1,
    kEstadoFora = 2,
    kEstadoNaoInformado = 3,
};

struct TModulo {
    QString Nome;             // display name
    int32_t CodigoIF = -1;    // -1: known by name only
    uint8_t TemDrvCom = 1;
    BufferMensagens<50> MsgsModulo;   // count: QtdMsgsModulo
    BufferMensagens<50> MsgsDrvCom;   // count: QtdMsgsDrvCom
    BufferMensagens<100> MsgsTodas;   // count: QtdMsgsTodas
    QString DesdeModulo;
    QString VersaoModulo;
    QString PortaDrvCom;
    QString DesdeDrvCom;
    QString VersaoDrvCom;
    uint8_t AssinadoModulo = 0;
    uint8_t AssinadoDrvCom = 0;
    uint8_t EstadoModulo = kEstadoNaoInformado;
    uint8_t EstadoDrvCom = kEstadoNaoInformado;
    QString Rota;     // " - Pri" / " - Sec"
    QString TipoLog;  // "500k", "por Empresa", "por Emp/Vevo"
    int32_t Posicao = -1;
};

class TabelaModulos {
public:
    // More modules than any server runs; past it, console lines cannot add modules any more (a
    // stream of malformed lines must not grow the table and the panels without bound).
    static constexpr int kMaxModulos = 500;

    explicit TabelaModulos(const TabelasNomes& nomes) : nomes_(nomes) {}

    // Called right after a module was appended and filled (its panel is created there).
    void SetAoAdicionar(std::function<void(int)> f) { aoAdicionar_ = std::move(f); }

    int Tamanho() const { return static_cast<int>(modulos_.size()); }
    bool Valido(int m) const { return m >= 0 && m < Tamanho(); }
    TModulo& operator[](int m) { return modulos_[static_cast<size_t>(m)]; }
    const TModulo& operator[](int m) const { return modulos_[static_cast<size_t>(m)]; }
    void Limpa() { modulos_.clear(); }

    int ProcuraModuloPorIF(int32_t codigo, bool soBusca);
    // The name is cut at its first " -". An empty name, or a name with control characters, finds
    // nothing and adds nothing.
    int ProcuraModuloPorNome(const QString& nome, bool soBusca);

    // Append a module at `numero`, which must be the current length (anything else is refused).
    void AdicionaModuloIF(int numero, int32_t codigo);
    void AdicionaModuloNome(int numero, const QString& nome);

private:
    bool Adiciona(int numero, int32_t codigo, const QString& nome);

    const TabelasNomes& nomes_;
    std::vector<TModulo> modulos_;
    std::function<void(int)> aoAdicionar_;
};

}  // namespace mirante
