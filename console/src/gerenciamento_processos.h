// gerenciamento_processos.h - the server's process table and the process manager window
// (unGerenciamentoProcessos).
//
// The server sends its process list through the conversation (conversa_tarvo.h): a begin record
// 'I', one 'P' record per process (the process number in characters 3 to 5, the name as the
// message's second text) and an end record 'F'; first the running processes (message 3, flag 0),
// then the deactivated ones (message 6, flag 1). TabelaProcessos keeps them (at most 500) and
// gives each process the number that the server expects in restart, activate and deactivate
// requests; it also marks, for each module that a process belongs to, whether the module's
// process or its driver ("DrvCom") is up or deactivated. FrmGerenciaProcessos shows the names
// sorted; a double click asks for a restart.
//
// Positions are 1-based (1 to QtdProcessos), as the popup and the manager remember them; -1 means
// none. Sorting reorders the table, so a remembered position is only good until the next end
// record.
//
// What the table needs of the module table (main form) comes through ModulosDosProcessos. A
// malformed record (empty, of an unknown kind, a 'P' without a number in characters 3 to 5) is
// ignored; a 501st process of one list is dropped.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

class QTableWidget;

struct T_PROCESSO {
    int32_t Numero = 0;     // the server's process number (sent with requests 20, 21, 22)
    QString Nome;           // name shown to the operator
    int32_t CodigoIF = -1;  // IF code of the module the process belongs to, or -1
    uint8_t DrvCom = 0;     // 1: the module's communication driver
    uint8_t Ativo = 0;      // 1: listed as running; 0: listed as deactivated
};

// The module table's side, supplied by the main form.
class ModulosDosProcessos {
public:
    virtual ~ModulosDosProcessos() = default;
    // IF code of a name by exact lookup (NomeParaIF in exact mode); false when none.
    virtual bool NomeParaIFExato(const QString& nome, int32_t* codigo) = 0;
    // Finds the module with this IF code, adding it (and its panel) when absent, and sets its
    // EstadoDrvCom (drvCom) or EstadoModulo to estado (1 running, 2 deactivated). No repaint.
    virtual void MarcaEstadoDoProcesso(int32_t codigoIF, bool drvCom, uint8_t estado) = 0;
    // ListaProcessosSemIF: the process name stored for a module known by name only (key
    // compared ignoring case); false when the key is absent.
    virtual bool ProcessoSemIF(const QString& nomeModulo, QString* processo) = 0;
};

// Installation data: driver aliases (name after "DrvCom ", module process it stands for) and the
// name prefixes of the server's auxiliary processes.
struct ApelidoDrvComPar {
    const char* driver;
    const char* processo;
};
extern const ApelidoDrvComPar ApelidosDrvCom[1];
extern const char* const PrefixosAuxiliares[8];

class TabelaProcessos {
public:
    static constexpr int kMaxProcessos = 500;

    explicit TabelaProcessos(ModulosDosProcessos* modulos = nullptr);

    void DefineModulos(ModulosDosProcessos* modulos) { modulos_ = modulos; }
    // Called at each end record; by default the table is sorted (the process manager refreshes
    // itself here instead).
    void DefineFimDaLista(std::function<void()> fim) { fimDaLista_ = std::move(fim); }

    // One process-list record (flag 0: running list, 1: deactivated list).
    void TrataListaProcessos(const QString& registro, const QString& nome, uint8_t flag);
    // Appends one process; false when it was ignored (table full, number not decimal).
    bool AdicionaProcesso(const QString& numero, const QString& nome, uint8_t flag);

    // The alias of a driver name (exact, case-sensitive), or an empty text.
    static QString ApelidoDrvCom(const QString& driver);

    int ProcuraProcessoPorIF(int32_t codigoIF, uint8_t drvCom) const;
    int ProcuraProcessoPorNome(const QString& nome) const;
    bool ProcuraNomeProcessoSemIF(const QString& nomeModulo, QString* processo) const;

    // Sorts by Nome, ascending, comparing the texts code unit by code unit (byte order for the
    // Latin-1 names), exchanging whole records as the manager always has.
    void Ordena();

    int QtdProcessos() const { return static_cast<int>(processos_.size()); }
    // The process at a position, or nullptr outside 1..QtdProcessos.
    const T_PROCESSO* Processo(int posicao) const;
    void Limpa() { processos_.clear(); }

private:
    ModulosDosProcessos* modulos_;
    std::function<void()> fimDaLista_;
    std::vector<T_PROCESSO> processos_;
};

// The process manager: the sorted names; a double click asks for the restart of the process.
class FrmGerenciaProcessos : public QWidget {
    Q_OBJECT

public:
    explicit FrmGerenciaProcessos(TabelaProcessos& tabela, QWidget* parent = nullptr);

    // Receives the position of the process to restart (-1 when the name is no longer in the
    // table, or no row is selected): ConfirmaReinicioProcesso.
    void DefinePedidoReinicio(std::function<void(int)> pedido) { pedidoReinicio_ = std::move(pedido); }

    void AtualizaLista();
    void StrGridProcessosDblClick();
    // Shows the window (non-modal) at the centre of the form.
    void MostraCentrado(QWidget* form);

    QTableWidget* StrGridProcessos = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override;  // FormResize

private:
    TabelaProcessos& tabela_;
    std::function<void(int)> pedidoReinicio_;
};
