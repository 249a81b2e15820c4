// Mirante, the operator's console of the server: one instance per installation and session, a
// splash for one second, then the main form. The conversation with the server starts when the
// splash closes (mirante_app.h puts the console's parts together). The installation is the
// directory TARVO_DIR names (config/console.ini, etc/Console.tvo, audit/, tmp/ipc inside it);
// without TARVO_DIR the console runs from a folder of the installation ("../config/console.ini").
#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "linha_comando.h"
#include "mirante_app.h"
#include "mirante_console.h"
#include "single_instance.h"

namespace {

int g_fdSinal = -1;  // written by the signal handler, read on the GUI thread

void AoSinal(int)
{
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_fdSinal, &c, 1);
}

// A refusal at start: the text goes to standard error, and to its box where there is a screen to
// show the box on (on a platform without one nobody could close it); then the program ends with
// the code its help gives.
int Recusa(QMessageBox::Icon icone, const QString& titulo, const QString& texto, int codigo)
{
    std::fprintf(stderr, "Mirante: %s\n", texto.toUtf8().constData());
    std::fflush(stderr);
    if (!mirante::PlataformaSemTela(QGuiApplication::platformName().toStdString())) {
        QMessageBox caixa(icone, titulo, texto, QMessageBox::Ok);
        caixa.exec();
    }
    return codigo;
}

}  // namespace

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
        return Recusa(QMessageBox::Warning, QStringLiteral("Alerta!"),
                      mirante::TextoOutraInstancia(mirante::RaizInstalacaoPadrao(), trava.Detentor()), 15);
    case mirante::TravaInstanciaUnica::Resultado::Erro:
        // Without the lock the console could run twice; it does not start.
        return Recusa(QMessageBox::Critical, QStringLiteral("Tarvo - Mirante"), erro, 1);
    }

    // SIGTERM and SIGINT (kill, Ctrl-C) end the console as closing its window does: the event
    // loop ends and the form keeps its view mode in console.ini on the way out.
    int par[2];
    std::unique_ptr<QSocketNotifier> aviso;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, par) == 0) {
        g_fdSinal = par[0];
        aviso = std::make_unique<QSocketNotifier>(par[1], QSocketNotifier::Read);
        QObject::connect(aviso.get(), &QSocketNotifier::activated, &app, [] { QApplication::quit(); });
        struct sigaction sa = {};
        sa.sa_handler = AoSinal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
    }

    mirante::MiranteAplicacao mirante{mirante::OpcoesMirante{}};
    mirante.Inicia();
    return app.exec();
}
