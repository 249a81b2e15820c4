// ajustes_instalacao.h - the installation settings of the console: which conversation library
// to load and how to reach the service manager.
//
// They are read from the section "[Instalacao]" of the console's settings file (console.ini),
// each key optional:
//     BibliotecaConversa=libDllMirante.so     (a file name in the program's directory, or a path
//                                              inside the installation; see conversa_tarvo.h)
//     ComandoServico=/usr/bin/systemctl
//     NomeServico=Tarvo
//     LimiteComandoServicoMs=60000
//     LimiteEsperaServicoMs=60000
// The file is read by ArquivoIni (ini_file.h), the one reader of console.ini: section and key
// names are compared ignoring case; blanks around names and values are dropped; lines starting
// with ';' or '#' are comments; a key given twice counts the first time. A missing file or key
// keeps the default; a number that does not read keeps the default too. The values are checked where they are used.
//
// Thread-safety: pure function of the file.
#pragma once

#include <string>

#include "servico_tarvo.h"

struct AjustesInstalacao {
    std::string bibliotecaConversa = "libDllMirante.so";
    ConfigServico servico;
};

AjustesInstalacao LeAjustesInstalacao(const std::string& caminhoIni);
