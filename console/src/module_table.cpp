// Module table of the console (see module_table.h).
#include "module_table.h"

namespace mirante {

// Finds modules by code or by name with a linear scan and, unless asked only to search, appends
// the missing one. Both routes end in Adiciona, which fills the record before it calls
// aoAdicionar_, so the callback already finds the module in the table.
int TabelaModulos::ProcuraModuloPorIF(int32_t codigo, bool soBusca)
{
    for (int m = 0; m < Tamanho(); ++m)
        if (modulos_[static_cast<size_t>(m)].CodigoIF == codigo) return m;
    if (soBusca) return -1;
    const int numero = Tamanho();
    AdicionaModuloIF(numero, codigo);
    // A refusal shows only in the unchanged length: with 500 modules in the table the answer is
    // -1.
    return Tamanho() > numero ? numero : -1;
}

int TabelaModulos::ProcuraModuloPorNome(const QString& nomeRecebido, bool soBusca)
{
    QString nome = nomeRecebido;
    const qsizetype corte = nome.indexOf(QLatin1String(" -"));
    if (corte >= 0) nome.truncate(corte);
    if (nome.isEmpty()) return -1;
    for (int m = 0; m < Tamanho(); ++m)
        if (modulos_[static_cast<size_t>(m)].Nome.compare(nome, Qt::CaseInsensitive) == 0) return m;
    if (soBusca) return -1;
    for (QChar c : nome)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) return -1;
    const int numero = Tamanho();
    AdicionaModuloNome(numero, nome);
    return Tamanho() > numero ? numero : -1;
}

void TabelaModulos::AdicionaModuloIF(int numero, int32_t codigo)
{
    Adiciona(numero, codigo, nomes_.IFParaNome(codigo));
}

void TabelaModulos::AdicionaModuloNome(int numero, const QString& nome)
{
    Adiciona(numero, -1, nome);
}

bool TabelaModulos::Adiciona(int numero, int32_t codigo, const QString& nome)
{
    if (numero != Tamanho() || numero >= kMaxModulos) return false;
    // Growth may move the records, so a TModulo reference taken before an append must not be used
    // after it.
    modulos_.emplace_back();
    TModulo& mod = modulos_.back();
    mod.CodigoIF = codigo;
    mod.Nome = nome;
    mod.TemDrvCom = nomes_.EhNomeAuxiliar(nome) ? 0 : 1;
    if (aoAdicionar_) aoAdicionar_(numero);
    return true;
}

}  // namespace mirante
