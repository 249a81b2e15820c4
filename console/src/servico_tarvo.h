// servico_tarvo.h - starting and stopping the server's service from the console.
//
// The server runs as a system service ("Tarvo"). The console's start/stop button asks for a
// confirmation, hides the console's areas, and starts or stops the service while a progress bar
// moves, then reports "Tarvo iniciado!" / "Tarvo parado!" or an error dialog.
//
// The service manager is reached through a configured command, run with a fixed argument vector
// and no shell (posix_spawn; standard input from /dev/null, standard output read back), each run
// time-limited (the child is killed when it overruns):
//     <command> start NAME     <command> stop NAME     <command> is-active NAME
// by default /usr/bin/systemctl with the service "Tarvo". "is-active" answers one word: active
// and reloading mean running, inactive and failed stopped, activating and deactivating a state
// change in progress; anything else is a failed query. The command must be an absolute path to
// an executable file; the service name is letters, digits and "_.@-", not starting with "-".
//
// How the steps map onto the manager: "open the manager" checks the command; "open the service"
// queries its state, and when that reads stopped also whether the manager has the service at all
// (<command> show -p LoadState NAME: any answer other than "LoadState=loaded" means it has not,
// and the service cannot be opened; no answer leaves the question open); a start of a service
// that already runs is refused, as the manager always did; the wait after a start or stop polls the state every intervaloConsultaMs while a change
// is in progress, and ends when the state settles, a query fails, or limiteEsperaMs has passed.
//
// Thread-safety: ExecutaComando and ConsultaEstadoServico may run on any thread; ServicoTarvo is
// for the GUI thread, which it blocks for the whole operation (as the console always has).
#pragma once

#include <QDateTime>
#include <QString>

#include <functional>
#include <string>
#include <vector>

class DialogosConsole;
class QLabel;
class QProgressBar;
class QWidget;

struct ConfigServico {
    std::string comando = "/usr/bin/systemctl";
    std::string nome = "Tarvo";
    int limiteComandoMs = 60000;     // one run of the command
    int limiteEsperaMs = 60000;      // the whole wait for the awaited state
    int intervaloConsultaMs = 500;   // between two state queries while waiting
};

// false (with a reason) when the command is not an absolute path or the name breaks the rule.
bool ValidaConfigServico(const ConfigServico& config, std::string* why);

struct ResultadoComando {
    bool executou = false;       // the program ran and ended by itself
    bool tempoEsgotado = false;  // it was killed at the time limit
    int status = -1;             // exit status (-1 when it did not end normally)
    std::string saida;           // the first 4 KiB of its standard output
};

// Runs argv[0] (an absolute path) with argv, no shell, the caller's environment, for at most
// limiteMs.
ResultadoComando ExecutaComando(const std::vector<std::string>& argv, int limiteMs);

enum class EstadoServico : int {
    Desconhecido = 0,
    Parado = 1,
    Iniciando = 2,
    Parando = 3,
    Rodando = 4,
};

// "<command> is-active NAME": false when the command could not run or answered something else.
bool ConsultaEstadoServico(const ConfigServico& config, EstadoServico* estado);

// "<command> show -p LoadState NAME": true only when the manager answers that the service is not
// loaded (not-found, masked, bad-setting, ...); false when it is loaded or no answer was read.
bool ServicoNaoCarregado(const ConfigServico& config);

// The main form's controls that the operation uses (any may be null).
struct ControlesServico {
    QLabel* ToggleTarvoBtn = nullptr;
    QLabel* TarvoServiceLabel = nullptr;
    QProgressBar* ProgressBarTarvo = nullptr;
    QLabel* TarvoNoArLabel = nullptr;
    QLabel* DesdeTarvoField = nullptr;
    // Hidden during the operation, in this order: ScrollBoxContainer,
    // DetalhesModuloPanelOutsideContainer, modoVisualizacaoPanel, MsgsGeraisPanel, MsgAlertaPanel.
    std::vector<QWidget*> areas;
    QWidget* TodasMsgsBtn = nullptr;
};

class ServicoTarvo {
public:
    ServicoTarvo(const ControlesServico& controles, DialogosConsole& dialogos, ConfigServico config = ConfigServico());

    // The pauses of the operation (default: the GUI thread sleeps) and the clock of the
    // "since" text; tests replace them.
    void DefineEspera(std::function<void(int ms)> espera) { espera_ = std::move(espera); }
    void DefineRelogio(std::function<QDateTime()> relogio) { relogio_ = std::move(relogio); }

    // The start/stop button's click: by its caption "Iniciar Tarvo" or "Parar Tarvo"; any other
    // caption (for instance "Modo Arquivo") does nothing.
    void ToggleTarvoBtnClick();

    // Start or stop the service (machine: empty for this computer; another machine cannot be
    // reached). True when the awaited state was reached.
    bool ServiceStart(const QString& maquina, const QString& nome);
    bool ServiceStop(const QString& maquina, const QString& nome);

    const ConfigServico& Config() const { return config_; }

private:
    bool Executa(bool iniciar, const QString& maquina, const QString& nome);
    void Passo(int n);  // moves the bar n units (clamped to 0..100)
    void Dorme(int ms);

    ControlesServico c_;
    DialogosConsole& dialogos_;
    ConfigServico config_;
    std::function<void(int)> espera_;
    std::function<QDateTime()> relogio_;
};
