// ajustes_instalacao.cpp - reads the "[Instalacao]" section of console.ini.
#include "ajustes_instalacao.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace {

std::string Apara(const std::string& s)
{
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

bool Igual(const std::string& a, const char* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return i == a.size() && b[i] == '\0';
}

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
    std::ifstream in(caminhoIni, std::ios::binary);
    if (!in) return a;
    std::string linha;
    bool naSecao = false;
    while (std::getline(in, linha)) {
        const std::string t = Apara(linha);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        if (t[0] == '[') {
            const size_t fim = t.find(']');
            naSecao = fim != std::string::npos && Igual(Apara(t.substr(1, fim - 1)), "Instalacao");
            continue;
        }
        if (!naSecao) continue;
        const size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        const std::string chave = Apara(t.substr(0, eq));
        const std::string valor = Apara(t.substr(eq + 1));
        if (Igual(chave, "BibliotecaConversa")) a.bibliotecaConversa = valor;
        else if (Igual(chave, "ComandoServico")) a.servico.comando = valor;
        else if (Igual(chave, "NomeServico")) a.servico.nome = valor;
        else if (Igual(chave, "LimiteComandoServicoMs")) LeInteiro(valor, &a.servico.limiteComandoMs);
        else if (Igual(chave, "LimiteEsperaServicoMs")) LeInteiro(valor, &a.servico.limiteEsperaMs);
    }
    return a;
}
