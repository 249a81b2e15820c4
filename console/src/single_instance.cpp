// Single-instance lock of the console (see single_instance.h).
#include "single_instance.h"

#include "mirante_console.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace mirante {

QString DiretorioTravaInstancia()
{
    const QString tmp = RaizInstalacaoPadrao() + QStringLiteral("/tmp");
    return QFileInfo(tmp).isDir() ? tmp : QString();
}

QString TextoSemDiretorioTrava()
{
    const bool definido = !qEnvironmentVariableIsEmpty("TARVO_DIR");
    const QString raiz = RaizInstalacaoPadrao();
    return QStringLiteral("Nenhum diretório disponível para o controle de instância única: a pasta %1 não existe, "
                          "%2 não é uma instalação. %3")
        .arg(raiz + QStringLiteral("/tmp"), raiz,
             definido ? QStringLiteral("Verifique se TARVO_DIR indica a pasta da instalação.")
                      : QStringLiteral("Sem TARVO_DIR a instalação é a pasta acima da pasta de trabalho; defina "
                                       "TARVO_DIR com a pasta da instalação (TARVO_DIR=/caminho/da/instalacao)."));
}

TravaInstanciaUnica::~TravaInstanciaUnica()
{
    if (fd_ >= 0) ::close(fd_);
}

TravaInstanciaUnica::Resultado TravaInstanciaUnica::Adquire(const QString& diretorio, QString* erro)
{
    if (fd_ >= 0) return Resultado::Unica;
    if (diretorio.isEmpty()) {
        if (erro) *erro = TextoSemDiretorioTrava();
        return Resultado::Erro;
    }
    const QString nome = diretorio + QLatin1Char('/') + QLatin1String(kIdInstanciaMirante) + QStringLiteral(".lock");
    const QByteArray caminho = QFile::encodeName(nome);
    // The system's reason, with the file it is about.
    auto motivo = [&](int e) {
        if (erro)
            *erro = QStringLiteral("Não foi possível usar o controle de instância única %1: %2")
                        .arg(nome, QString::fromLocal8Bit(std::strerror(e)));
    };
    const int fd = ::open(caminho.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        motivo(errno);
        return Resultado::Erro;
    }
    int r;
    do {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return Resultado::JaExiste;
        motivo(e);
        return Resultado::Erro;
    }
    fd_ = fd;
    return Resultado::Unica;
}

}  // namespace mirante
