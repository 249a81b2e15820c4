// The console's name tables: IF code to display name, names met in console lines and program names
// to IF code, module aliases, server processes without an IF code, the auxiliary modules shown
// without a communication driver, the name of the sentinel module and the name of the server's
// client-export program (which offers no restart from its panel). Their rows are data of the
// installation; the built-in set below is the shipped default and tests build their own.
// Immutable after construction: any thread may read.
#pragma once

#include <QHash>
#include <QString>
#include <QVector>

#include <cstdint>
#include <utility>
#include <vector>

namespace mirante {

// One row of a static table: two texts (UTF-8 source literals).
struct ParTextos {
    const char* nome;
    const char* valor;
};

// Hashed name=value list: names compared ignoring case, table order kept, and a name that occurs
// twice keeps its first place with the later value.
class ListaNomeValor {
public:
    void Adiciona(const QString& nome, const QString& valor);
    bool Valor(const QString& nome, QString* valor) const;
    const QVector<std::pair<QString, QString>>& Itens() const { return itens_; }
    int Tamanho() const { return static_cast<int>(itens_.size()); }

private:
    QVector<std::pair<QString, QString>> itens_;
    QHash<QString, int> indice_;  // lower-case name -> index in itens_
};

// Source rows of the five tables and the sentinel module's name.
struct DadosTabelasNomes {
    std::vector<ParTextos> IFsParaNomes;         // display name, IF code (ascending from 0)
    std::vector<ParTextos> StringsParaIFs;       // name as written, IF code
    std::vector<ParTextos> ApelidosModulos;      // alias, canonical name
    std::vector<ParTextos> NomesProcessosSemIF;  // process name, display name
    std::vector<const char*> NomesAuxiliares;    // modules without DrvCom
    const char* NomeModuloSentinela = "";
    const char* NomeExportadorClientes = "";
};

// The installation's default tables.
const DadosTabelasNomes& TabelasNomesPadrao();

class TabelasNomes {
public:
    TabelasNomes();  // the installation's default tables
    explicit TabelasNomes(const DadosTabelasNomes& dados);

    // Name to IF code. Exact mode: hashed lookup ignoring case. Prefix mode: the first name, in
    // table order, at least as long as the searched one and starting with it. An empty name never
    // has a code (in prefix mode it would match every row).
    bool NomeParaIF(const QString& nome, bool modoPrefixo, int32_t* codigo) const;

    // Display name of an IF code; empty for a negative code or a code no row holds.
    QString IFParaNome(int32_t codigo) const;

    // Cuts the name at its first " -" and then at its first "-"; when the alias table knows the
    // result, the name becomes the canonical name and the answer is true. The name is shortened
    // either way. An empty name answers false.
    bool NomeProcessoCanonico(QString& nome) const;

    bool EhNomeAuxiliar(const QString& nome) const;

    const ListaNomeValor& ListaStringsParaIFs() const { return stringsParaIFs_; }
    const ListaNomeValor& ListaApelidos() const { return apelidos_; }
    const ListaNomeValor& ListaProcessosSemIF() const { return processosSemIF_; }
    const QString& NomeModuloSentinela() const { return sentinela_; }
    const QString& NomeExportadorClientes() const { return exportador_; }

private:
    QVector<std::pair<QString, int32_t>> ifsParaNomes_;
    ListaNomeValor stringsParaIFs_;
    ListaNomeValor apelidos_;
    ListaNomeValor processosSemIF_;
    QVector<QString> auxiliares_;
    QString sentinela_;
    QString exportador_;
};

}  // namespace mirante
