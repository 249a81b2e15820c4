// Single-instance lock of the console (see single_instance.h).
#include "single_instance.h"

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
    const char* base = std::getenv("TARVO_DIR");
    const QString tmp = QString::fromLocal8Bit(base && *base ? base : "/Tarvo") + QStringLiteral("/tmp");
    if (QFileInfo(tmp).isDir()) return tmp;
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg && QFileInfo(QString::fromLocal8Bit(xdg)).isDir()) return QString::fromLocal8Bit(xdg);
    return QString();
}

QString TextoSemDiretorioTrava()
{
    const char* base = std::getenv("TARVO_DIR");
    const bool definido = base && *base;
    const QString tmp = QString::fromLocal8Bit(definido ? base : "/Tarvo") + QStringLiteral("/tmp");
    return QStringLiteral("Nenhum diretório disponível para o controle de instância única: a pasta %1 não existe "
                          "e XDG_RUNTIME_DIR não está definida. %2")
        .arg(tmp, definido ? QStringLiteral("Verifique se TARVO_DIR indica a pasta da instalação.")
                           : QStringLiteral("Defina TARVO_DIR com a pasta da instalação (TARVO_DIR=/caminho/da/instalacao)."));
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
