// Name tables of the console (see name_tables.h) and the installation's default rows.
#include "name_tables.h"

namespace mirante {

// Answers questions about names and codes from tables that the constructor fills once.
// ListaNomeValor pairs a vector, which keeps the row order, with a hash from lower-case name to
// vector index: exact lookups go through the hash, prefix lookups walk the vector. Display-name
// codes are parsed while loading, whereas the codes in the string table stay text and go through
// LeCodigo at each lookup.
void ListaNomeValor::Adiciona(const QString& nome, const QString& valor)
{
    const QString chave = nome.toLower();
    auto it = indice_.constFind(chave);
    if (it != indice_.constEnd()) {
        // The row keeps the spelling of the name it was first added with; only its value changes.
        itens_[*it].second = valor;
        return;
    }
    // Taken before the append, the size is the index the new row is about to get.
    indice_.insert(chave, static_cast<int>(itens_.size()));
    itens_.append({nome, valor});
}

bool ListaNomeValor::Valor(const QString& nome, QString* valor) const
{
    auto it = indice_.constFind(nome.toLower());
    if (it == indice_.constEnd()) return false;
    if (valor) *valor = itens_[*it].second;
    return true;
}

namespace {

// On failure *codigo keeps the caller's value. The whole trimmed text must be a decimal number: "
// 7 " gives 7, while "7a" and an empty text are refused.
bool LeCodigo(const QString& texto, int32_t* codigo)
{
    bool ok = false;
    const int v = texto.trimmed().toInt(&ok);
    if (!ok) return false;
    *codigo = v;
    return true;
}

}  // namespace

TabelasNomes::TabelasNomes() : TabelasNomes(TabelasNomesPadrao()) {}

TabelasNomes::TabelasNomes(const DadosTabelasNomes& dados)
{
    for (const ParTextos& p : dados.IFsParaNomes) {
        // A row whose code is not a number is skipped and the rows after it are still loaded.
        int32_t codigo = 0;
        if (LeCodigo(QString::fromUtf8(p.valor), &codigo))
            ifsParaNomes_.append({QString::fromUtf8(p.nome), codigo});
    }
    for (const ParTextos& p : dados.StringsParaIFs)
        stringsParaIFs_.Adiciona(QString::fromUtf8(p.nome), QString::fromUtf8(p.valor));
    for (const ParTextos& p : dados.ApelidosModulos)
        apelidos_.Adiciona(QString::fromUtf8(p.nome), QString::fromUtf8(p.valor));
    for (const ParTextos& p : dados.NomesProcessosSemIF)
        processosSemIF_.Adiciona(QString::fromUtf8(p.nome), QString::fromUtf8(p.valor));
    for (const char* n : dados.NomesAuxiliares) auxiliares_.append(QString::fromUtf8(n));
    // A null pointer in the source rows becomes an empty text.
    sentinela_ = QString::fromUtf8(dados.NomeModuloSentinela ? dados.NomeModuloSentinela : "");
    exportador_ = QString::fromUtf8(dados.NomeExportadorClientes ? dados.NomeExportadorClientes : "");
}

bool TabelasNomes::NomeParaIF(const QString& nome, bool modoPrefixo, int32_t* codigo) const
{
    const QString procurado = nome.toLower();
    if (procurado.isEmpty()) return false;
    QString valor;
    if (!modoPrefixo) {
        if (!stringsParaIFs_.Valor(procurado, &valor)) return false;
        return LeCodigo(valor, codigo);
    }
    // Row order decides between names that share a prefix: with the default rows "corvanetl" meets
    // "corvanetl0503" before "corvanetl0502" and gives 1. The search ends at the first match, even
    // if its code cannot be read.
    for (const auto& [n, v] : stringsParaIFs_.Itens()) {
        if (n.size() >= procurado.size() && n.startsWith(procurado, Qt::CaseInsensitive))
            return LeCodigo(v, codigo);
    }
    return false;
}

QString TabelasNomes::IFParaNome(int32_t codigo) const
{
    // Modules known by name only carry -1, which must not match a row.
    if (codigo < 0) return QString();
    for (const auto& [nome, c] : ifsParaNomes_)
        if (c == codigo) return nome;
    return QString();
}

bool TabelasNomes::NomeProcessoCanonico(QString& nome) const
{
    if (nome.isEmpty()) return false;
    // With the default aliases "drav-2 - x" becomes "drav-2", then "drav", and finally "Dravonel".
    const qsizetype corte = nome.indexOf(QLatin1String(" -"));
    if (corte >= 0) nome.truncate(corte);
    const qsizetype hifen = nome.indexOf(QLatin1Char('-'));
    if (hifen >= 0) nome.truncate(hifen);
    QString canonico;
    if (!apelidos_.Valor(nome, &canonico)) return false;
    nome = canonico;
    return true;
}

bool TabelasNomes::EhNomeAuxiliar(const QString& nome) const
{
    for (const QString& a : auxiliares_)
        if (a.compare(nome, Qt::CaseInsensitive) == 0) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Default rows of this installation. IF codes ascend from 0; every code of StringsParaIFs is one
// of IFsParaNomes. Program names reach the console as "tvo<name>.exe", "tvo_<name>" or the bare
// name; the many 8-character names are the short program names of the older modules.

const DadosTabelasNomes& TabelasNomesPadrao()
{
    // Built on the first call, which C++ guards against concurrent callers, and kept until the
    // program ends, so the returned reference stays valid. Auxiliary names are compared with whole
    // module names and therefore must be written exactly as the display names are, apart from
    // case.
    static const DadosTabelasNomes dados{
        // IFsParaNomes
        {
            {"Gerenciador PDV", "0"},
            {"Corvanet", "1"},
            {"Corvanet L0502", "2"},
            {"Dravonel", "3"},
            {"Roteador", "4"},
            {"Auditoria", "5"},
            {"Monitor", "6"},
            {"Carga de Tabelas", "7"},
        },
        // StringsParaIFs
        {
            {"gerpdv", "0"},
            {"gerenciador pdv", "0"},
            {"gerenciapdv", "0"},
            {"corvanet", "1"},
            {"corvanetl0503", "1"},
            {"corvanet l0503", "1"},
            {"corvanetl0502", "2"},
            {"corvanet l0502", "2"},
            {"drav4", "3"},
            {"dravonel", "3"},
            {"tvodrav4", "3"},
            {"roteador", "4"},
            {"auditoria", "5"},
            {"audit", "5"},
            {"monitor", "6"},
            {"cargatab", "7"},
            {"carga de tabelas", "7"},
        },
        // ApelidosModulos
        {
            {"gerpdv", "Gerenciador PDV"},
            {"drav", "Dravonel"},
            {"corv", "Corvanet"},
            {"monit", "Monitor"},
        },
        // NomesProcessosSemIF
        {
            {"Servico", "tarvoservice"},
            {"Console", "tvoconsole"},
        },
        // NomesAuxiliares
        {"Gerenciador PDV", "Auditoria", "Monitor", "Carga de Tabelas", "Roteador"},
        // NomeModuloSentinela
        "Gerenciador PDV",
        // NomeExportadorClientes
        "Exportador de Clientes",
    };
    return dados;
}

}  // namespace mirante
