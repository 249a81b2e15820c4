// ajustes_instalacao.cpp - reads the "[Instalacao]" section of console.ini, with the same reader
// as every other setting of that file (ini_file.h), so that all of them agree on its lines.
#include "ajustes_instalacao.h"

#include <cerrno>
#include <cstdlib>

#include "ini_file.h"

namespace {

void LeInteiro(const std::string& texto, int* out)
{
    errno = 0;
    char* fim = nullptr;
    const long v = std::strtol(texto.c_str(), &fim, 10);
    if (errno != 0 || fim == texto.c_str() || *fim != '\0' || v < 1 || v > 3600000) return;
    *out = static_cast<int>(v);
}

}  // namespace

AjustesInstalacao LeAjustesInstalacao(const std::string& caminhoIni)
{
    AjustesInstalacao a;
    mirante::ArquivoIni ini;
    if (!ini.Carrega(QString::fromStdString(caminhoIni))) return a;
    const QString secao = QStringLiteral("Instalacao");
    // The file is Latin-1: a value goes back to the bytes it was written with.
    auto le = [&](const char* chave, std::string* destino) {
        const QString v = ini.Le(secao, QString::fromLatin1(chave), QString::fromLatin1(destino->c_str()));
        *destino = v.toLatin1().toStdString();
    };
    le("BibliotecaConversa", &a.bibliotecaConversa);
    le("ComandoServico", &a.servico.comando);
    le("NomeServico", &a.servico.nome);
    std::string limite;
    le("LimiteComandoServicoMs", &limite);
    LeInteiro(limite, &a.servico.limiteComandoMs);
    limite.clear();
    le("LimiteEsperaServicoMs", &limite);
    LeInteiro(limite, &a.servico.limiteEsperaMs);
    return a;
}
