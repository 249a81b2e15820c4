// The console's single-instance rule: one Mirante per installation and user session. The lock is an
// exclusive flock on a file named after the console's instance id, kept open for the life of the
// process (the kernel drops it when the process ends, however it ends). The holder writes its
// process id into the file, so that a console refused for it can name the one that runs.
#pragma once

#include <QString>

namespace mirante {

inline constexpr const char* kIdInstanciaMirante = "6EACD0BF-F3E0-44D9-91E7-47467B5A2B6A";

// Where the lock file lives: the installation's tmp/ (the installation as the console finds it,
// RaizInstalacaoPadrao: TARVO_DIR, else the folder above the working directory); empty when it
// has none, so that a folder that is no installation is refused whatever else the session has.
QString DiretorioTravaInstancia();
// The error when there is no such directory: it names the tmp/ folder looked for and the folder
// taken for the installation, and says how TARVO_DIR chooses it.
QString TextoSemDiretorioTrava();

class TravaInstanciaUnica {
public:
    enum class Resultado { Unica, JaExiste, Erro };

    TravaInstanciaUnica() = default;
    ~TravaInstanciaUnica();
    TravaInstanciaUnica(const TravaInstanciaUnica&) = delete;
    TravaInstanciaUnica& operator=(const TravaInstanciaUnica&) = delete;

    // Takes the lock in `diretorio`; on Erro, `erro` tells the system's reason and names the
    // folder or the lock file it is about. On JaExiste, Detentor() is the process id the holder
    // wrote (empty when it has not written one yet).
    Resultado Adquire(const QString& diretorio, QString* erro);
    const QString& Detentor() const { return detentor_; }

private:
    int fd_ = -1;
    QString detentor_;
};

// The refusal of a second console: the system's own sentence, then the installation (its
// absolute path) and the running console's process when it is known.
QString TextoOutraInstancia(const QString& raiz, const QString& processo);

}  // namespace mirante
