// The console's single-instance rule: one Mirante per installation and user session. The lock is an
// exclusive flock on a file named after the console's instance id, kept open for the life of the
// process (the kernel drops it when the process ends, however it ends).
#pragma once

#include <QString>

namespace mirante {

inline constexpr const char* kIdInstanciaMirante = "6EACD0BF-F3E0-44D9-91E7-47467B5A2B6A";

// Where the lock file lives: the installation's tmp/ (TARVO_DIR, default "/Tarvo") when it exists,
// else $XDG_RUNTIME_DIR; empty when neither is usable.
QString DiretorioTravaInstancia();
// The error when there is no such directory: it names the tmp/ folder looked for and says to set
// TARVO_DIR to the installation.
QString TextoSemDiretorioTrava();

class TravaInstanciaUnica {
public:
    enum class Resultado { Unica, JaExiste, Erro };

    TravaInstanciaUnica() = default;
    ~TravaInstanciaUnica();
    TravaInstanciaUnica(const TravaInstanciaUnica&) = delete;
    TravaInstanciaUnica& operator=(const TravaInstanciaUnica&) = delete;

    // Takes the lock in `diretorio`; on Erro, `erro` tells the system's reason and names the
    // folder or the lock file it is about.
    Resultado Adquire(const QString& diretorio, QString* erro);

private:
    int fd_ = -1;
};

}  // namespace mirante
