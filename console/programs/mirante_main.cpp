// Mirante, the operator's console of the server: one instance per installation and session, a
// splash for one second, then the main form. The conversation with the server starts when the
// splash closes (mirante_app.h puts the console's parts together). The installation is the
// directory TARVO_DIR names (CONFIG/console.ini, ETC/Console.tvo, AUDIT/, tmp/ipc inside it);
// without TARVO_DIR the console runs from a folder of the installation ("../CONFIG/console.ini").
#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "linha_comando.h"
#include "mirante_app.h"
#include "single_instance.h"

int main(int argc, char** argv)
{
    // Help and version never open a window; without a display Qt would abort, so the operator
    // gets the reason instead.
    switch (mirante::InterpretaLinhaComando(argc, argv)) {
    case mirante::PedidoLinhaComando::Ajuda:
        mirante::EscreveUsoMirante(stdout, argc > 0 ? argv[0] : nullptr);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case mirante::PedidoLinhaComando::Versao:
        mirante::EscreveVersaoMirante(stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case mirante::PedidoLinhaComando::Executa:
        break;
    }
    const std::string semTela = mirante::FaltaTela(argc, argv, std::getenv("QT_QPA_PLATFORM"), std::getenv("DISPLAY"),
                                                   std::getenv("WAYLAND_DISPLAY"));
    if (!semTela.empty()) {
        std::fprintf(stderr, "Mirante: %s\n", semTela.c_str());
        return 1;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarvo - Mirante"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tarvo - Mirante"));

    mirante::TravaInstanciaUnica trava;
    QString erro;
    switch (trava.Adquire(mirante::DiretorioTravaInstancia(), &erro)) {
    case mirante::TravaInstanciaUnica::Resultado::Unica:
        break;
    case mirante::TravaInstanciaUnica::Resultado::JaExiste:
        QMessageBox::warning(nullptr, QStringLiteral("Alerta!"),
                             QStringLiteral("Não é possível executar este programa, pois já existe uma instância "
                                            "em execução."),
                             QMessageBox::Ok);
        return 15;
    case mirante::TravaInstanciaUnica::Resultado::Erro:
        // Without the lock the console could run twice; it does not start.
        QMessageBox::critical(nullptr, QStringLiteral("Tarvo - Mirante"), erro, QMessageBox::Ok);
        return 1;
    }

    mirante::MiranteAplicacao mirante{mirante::OpcoesMirante{}};
    mirante.Inicia();
    return app.exec();
}
