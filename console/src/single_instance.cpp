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

// Finds the folder for the lock file, takes a non-blocking exclusive flock there and words the two
// refusals. Adquire expects the path from DiretorioTravaInstancia, where an empty string means
// there is no folder, and answers that with the text of TextoSemDiretorioTrava. The open
// descriptor in fd_ is the lock itself, so the TravaInstanciaUnica object must live as long as the
// console is to count as running. When another process holds the lock, the number read from the
// file is kept in detentor_ for TextoOutraInstancia.
QString DiretorioTravaInstancia()
{
    const QString tmp = RaizInstalacaoPadrao() + QStringLiteral("/tmp");
    return QFileInfo(tmp).isDir() ? tmp : QString();
}

QString TextoSemDiretorioTrava()
{
    // True only for a non-empty value: a TARVO_DIR that is set but empty gets the same advice as
    // one that is not set.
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
    // Closing releases the flock. The file stays on disk, because removing it would let two
    // processes lock different files under the same name.
    if (fd_ >= 0) ::close(fd_);
}

TravaInstanciaUnica::Resultado TravaInstanciaUnica::Adquire(const QString& diretorio, QString* erro)
{
    // Opening the file again would make a second, independent flock owner, and this process would
    // then be refused by its own lock.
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
    // A file left by an earlier run is normal, so there is no O_EXCL: the lock decides, not the
    // file's existence. O_CLOEXEC keeps a program started by the console from inheriting the
    // descriptor and holding the lock after the console ends.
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
        // Saved at once, since pread and close below may overwrite errno.
        const int e = errno;
        if (e == EWOULDBLOCK) {
            // One byte less than the buffer is read, and parsing stops at the first non-digit:
            // "4242\n" gives "4242", an empty file or a failed read gives an empty text.
            char lido[32] = {};
            const ssize_t n = ::pread(fd, lido, sizeof lido - 1, 0);
            QString pid;
            for (ssize_t i = 0; i < n && lido[i] >= '0' && lido[i] <= '9'; ++i) pid += QLatin1Char(lido[i]);
            detentor_ = pid;
        }
        ::close(fd);
        if (e == EWOULDBLOCK) return Resultado::JaExiste;
        motivo(e);
        return Resultado::Erro;
    }
    // Who holds it, for a console refused for it: the process id alone.
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    // A write that fails costs only the process number in a second console's refusal.
    [[maybe_unused]] const bool escrito =
        ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) == pid.size();
    // Set only once the lock is held, so fd_ >= 0 means "locked" to the destructor and to a
    // repeated call.
    fd_ = fd;
    return Resultado::Unica;
}

QString TextoOutraInstancia(const QString& raiz, const QString& processo)
{
    const QString instalacao = QDir(raiz).absolutePath();
    QString texto = QStringLiteral("Não é possível executar este programa, pois já existe uma instância em execução.");
    if (processo.isEmpty()) return texto + QStringLiteral(" Instalação: %1.").arg(instalacao);
    return texto + QStringLiteral(" Instalação: %1; processo %2.").arg(instalacao, processo);
}

}  // namespace mirante
