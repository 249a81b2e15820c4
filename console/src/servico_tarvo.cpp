// servico_tarvo.cpp - the service manager command and the start/stop operation.
#include "servico_tarvo.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFontMetrics>
#include <QLabel>
#include <QProgressBar>
#include <QThread>
#include <QWidget>

#include <cerrno>
#include <chrono>
#include <thread>

#include "reiniciar_modulo.h"

// Starts and stops a systemd-style service by running its command as a child process and reading
// the printed state. ToggleTarvoBtnClick confirms with the operator and calls Executa through
// ServiceStart or ServiceStop; Executa validates the configuration, queries the state, issues the
// command and then polls until the target state, another final state or the time limit. Success is
// judged by the last state read, not by the command's exit status alone. The whole sequence blocks
// the calling thread, with progress shown between the pauses.
extern char** environ;

namespace {

constexpr size_t kSaidaMax = 4096;

// Monotonic time, so that a change of the system clock neither shortens nor stretches a time
// limit.
int64_t AgoraMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Milliseconds left, clamped to 0..1000000 so that they fit poll's int. It must not go negative:
// poll takes a negative timeout as "wait for ever".
int Restante(int64_t prazo)
{
    const int64_t r = prazo - AgoraMs();
    return r <= 0 ? 0 : (r > 1000000 ? 1000000 : static_cast<int>(r));
}

void CorTexto(QLabel* label, const QColor& cor)
{
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, cor);
    label->setPalette(pal);
}

}  // namespace

// Fills why only on failure, and only when it is not null; Executa relies on it staying empty
// otherwise.
bool ValidaConfigServico(const ConfigServico& config, std::string* why)
{
    // posix_spawn does not search PATH, so a bare command name would be resolved against the
    // current directory.
    if (config.comando.empty() || config.comando[0] != '/') {
        if (why) *why = "the service command must be an absolute path";
        return false;
    }
    for (unsigned char c : config.comando) {
        if (c < 0x20 || c == 0x7F) {
            if (why) *why = "control character in the service command";
            return false;
        }
    }
    // A leading '-' would make the command read the name as an option.
    if (config.nome.empty() || config.nome.size() > 200 || config.nome[0] == '-') {
        if (why) *why = "bad service name";
        return false;
    }
    for (unsigned char c : config.nome) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '@' || c == '-';
        if (!ok) {
            if (why) *why = "bad character in the service name";
            return false;
        }
    }
    return true;
}

// Runs args[0] without a shell, so the arguments need no quoting, and collects its standard
// output. executou is set only when the child ended by a normal exit; a failed spawn, a signal or
// the time limit leaves it untouched.
ResultadoComando ExecutaComando(const std::vector<std::string>& args, int limiteMs)
{
    ResultadoComando r;
    if (args.empty() || args[0].empty() || args[0][0] != '/') return r;
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 makes on
    // descriptor 1 does not inherit the flag and stays open as its standard output.
    if (pipe2(fds, O_CLOEXEC) != 0) return r;

    posix_spawn_file_actions_t acoes;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&acoes);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&acoes, fds[1], 1);
    sigset_t vazio, padrao;
    sigemptyset(&vazio);
    sigemptyset(&padrao);
    sigaddset(&padrao, SIGPIPE);
    sigaddset(&padrao, SIGCHLD);
    // A child inherits the blocked and ignored signals of its parent. An empty mask and default
    // SIGPIPE and SIGCHLD give the command the ordinary starting conditions.
    posix_spawnattr_setsigmask(&attr, &vazio);
    posix_spawnattr_setsigdefault(&attr, &padrao);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    // The pointers refer to the strings in args, which outlive the spawn call.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0].c_str(), &acoes, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&acoes);
    posix_spawnattr_destroy(&attr);
    // The parent must drop its write end, or read would never see the end of the output and each
    // command would last until the time limit.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return r;
    }

    // One deadline covers both the reading and the wait for the exit below; a negative limit
    // counts as 0.
    const int64_t prazo = AgoraMs() + (limiteMs < 0 ? 0 : limiteMs);
    char buf[1024];
    for (;;) {
        struct pollfd p = {fds[0], POLLIN, 0};
        const int n = poll(&p, 1, Restante(prazo));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // time limit (or poll failure)
        const ssize_t lido = read(fds[0], buf, sizeof buf);
        if (lido < 0 && errno == EINTR) continue;
        if (lido <= 0) break;  // end of output
        // Output past the limit is read and thrown away, so the child never blocks on a full pipe.
        // With 4000 bytes held and 1024 read, 96 are kept; later reads append 0.
        const size_t cabe = kSaidaMax - r.saida.size();
        r.saida.append(buf, static_cast<size_t>(lido) < cabe ? static_cast<size_t>(lido) : cabe);
    }
    close(fds[0]);

    int status = 0;
    for (;;) {
        // Polled rather than waited for, because a child can close its output and keep running;
        // the deadline must still apply then.
        const pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) return r;
        if (Restante(prazo) == 0) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait soon ends; it reaps the child, which
            // would otherwise remain a zombie.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            r.tempoEsgotado = true;
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) {
        r.executou = true;
        r.status = WEXITSTATUS(status);
    }
    return r;
}

// False means that the state could not be learned, and *estado is then left as it was.
bool ConsultaEstadoServico(const ConfigServico& config, EstadoServico* estado)
{
    if (!ValidaConfigServico(config, nullptr)) return false;
    const ResultadoComando r = ExecutaComando({config.comando, "is-active", config.nome}, config.limiteComandoMs);
    // The exit status is not tested: is-active exits non-zero for a stopped service, which is a
    // valid answer here.
    if (!r.executou) return false;
    std::string palavra = r.saida.substr(0, r.saida.find('\n'));
    while (!palavra.empty() && (palavra.back() == ' ' || palavra.back() == '\r' || palavra.back() == '\t'))
        palavra.pop_back();
    // A reloading service is still running, and a failed one is no longer running, so each joins
    // the matching final state. An unlisted word counts as no answer.
    if (palavra == "active" || palavra == "reloading") *estado = EstadoServico::Rodando;
    else if (palavra == "inactive" || palavra == "failed") *estado = EstadoServico::Parado;
    else if (palavra == "activating") *estado = EstadoServico::Iniciando;
    else if (palavra == "deactivating") *estado = EstadoServico::Parando;
    else return false;
    return true;
}

// True only on positive evidence, such as "LoadState=not-found". A failed query, a missing line or
// an empty value gives false, so the caller goes on as with a loaded service.
bool ServicoNaoCarregado(const ConfigServico& config)
{
    if (!ValidaConfigServico(config, nullptr)) return false;
    const ResultadoComando r =
        ExecutaComando({config.comando, "show", "-p", "LoadState", config.nome}, config.limiteComandoMs);
    if (!r.executou || r.status != 0) return false;
    size_t inicio = 0;
    while (inicio < r.saida.size()) {
        size_t fim = r.saida.find('\n', inicio);
        if (fim == std::string::npos) fim = r.saida.size();
        std::string linha = r.saida.substr(inicio, fim - inicio);
        while (!linha.empty() && (linha.back() == ' ' || linha.back() == '\r' || linha.back() == '\t')) linha.pop_back();
        static const std::string kChave = "LoadState=";
        if (linha.compare(0, kChave.size(), kChave) == 0) {
            const std::string valor = linha.substr(kChave.size());
            return !valor.empty() && valor != "loaded";
        }
        // Steps over the newline; for a last line without one, inicio passes the size and ends the
        // loop.
        inicio = fim + 1;
    }
    return false;
}

// ----- the operation ------------------------------------------------------------------------

ServicoTarvo::ServicoTarvo(const ControlesServico& controles, DialogosConsole& dialogos, ConfigServico config)
    : c_(controles), dialogos_(dialogos), config_(std::move(config))
{
}

// espera_, when set, replaces the real sleep, which blocks the calling thread.
void ServicoTarvo::Dorme(int ms)
{
    if (espera_) espera_(ms);
    else QThread::msleep(static_cast<unsigned long>(ms));
}

void ServicoTarvo::Passo(int n)
{
    if (c_.ProgressBarTarvo == nullptr) return;
    int v = c_.ProgressBarTarvo->value() + n;
    if (v > c_.ProgressBarTarvo->maximum()) v = c_.ProgressBarTarvo->maximum();
    c_.ProgressBarTarvo->setValue(v);
}

void ServicoTarvo::ToggleTarvoBtnClick()
{
    if (c_.ToggleTarvoBtn == nullptr) return;
    // The button's caption decides the direction, so these texts must match the ones the button is
    // given. Any other caption returns before anything is hidden.
    const QString caption = c_.ToggleTarvoBtn->text();
    bool iniciar;
    if (caption == QStringLiteral("Iniciar Tarvo")) {
        if (!dialogos_.Confirma(QStringLiteral("O Tarvo será iniciado.\r\nTem certeza que deseja fazer isso?"),
                                QStringLiteral("Confirmação de início de serviço")))
            return;
        iniciar = true;
    } else if (caption == QStringLiteral("Parar Tarvo")) {
        if (!dialogos_.Confirma(QStringLiteral("O Tarvo será parado.\r\nTem certeza que deseja fazer isso?"),
                                QStringLiteral("Confirmação de parada de serviço")))
            return;
        iniciar = false;
    } else {
        return;
    }
    for (QWidget* w : c_.areas)
        if (w != nullptr) w->hide();
    if (c_.TodasMsgsBtn != nullptr) c_.TodasMsgsBtn->hide();
    const QString nome = QString::fromStdString(config_.nome);
    // The empty machine name means this computer; Executa refuses any other.
    const bool ok = iniciar ? ServiceStart(QString(), nome) : ServiceStop(QString(), nome);
    if (ok) {
        for (QWidget* w : c_.areas)
            if (w != nullptr) w->show();
        // Only a successful stop writes the time here; relogio_, when set, supplies it in place of
        // the system clock.
        if (!iniciar && c_.DesdeTarvoField != nullptr) {
            const QDateTime agora = relogio_ ? relogio_() : QDateTime::currentDateTime();
            c_.DesdeTarvoField->setText(agora.toString(QStringLiteral("dd/MM/yy    hh:mm:ss")));
        }
    }
    if (c_.TodasMsgsBtn != nullptr) c_.TodasMsgsBtn->show();
}

bool ServicoTarvo::ServiceStart(const QString& maquina, const QString& nome)
{
    return Executa(true, maquina, nome);
}

bool ServicoTarvo::ServiceStop(const QString& maquina, const QString& nome)
{
    return Executa(false, maquina, nome);
}

bool ServicoTarvo::Executa(bool iniciar, const QString& maquina, const QString& nome)
{
    // 1. Status text and progress bar.
    if (c_.TarvoServiceLabel != nullptr) {
        QLabel* l = c_.TarvoServiceLabel;
        l->setText((iniciar ? QStringLiteral("Iniciando o ") : QStringLiteral("Parando o ")) + nome + QStringLiteral("..."));
        CorTexto(l, Qt::black);
        // The label is fitted to its new text first because the bar is placed from its right edge.
        // QRect's right() is left + width - 1: a label at 20 with width 100 gives 119, and the bar
        // goes to 130, a gap of 10 pixels.
        l->resize(QFontMetrics(l->font()).horizontalAdvance(l->text()) + 5, l->height());
        if (c_.TarvoNoArLabel != nullptr) c_.TarvoNoArLabel->repaint();
        if (c_.ProgressBarTarvo != nullptr) {
            c_.ProgressBarTarvo->move(l->geometry().right() + 1 + 10, c_.ProgressBarTarvo->y());
        }
    }
    if (c_.ProgressBarTarvo != nullptr) {
        c_.ProgressBarTarvo->setRange(0, 100);
        c_.ProgressBarTarvo->setValue(0);
        c_.ProgressBarTarvo->show();
    }
    const int kPasso = 10;
    const EstadoServico alvo = iniciar ? EstadoServico::Rodando : EstadoServico::Parado;
    const EstadoServico pendente = iniciar ? EstadoServico::Iniciando : EstadoServico::Parando;
    // 2. The remembered state.
    EstadoServico estado = iniciar ? EstadoServico::Parado : EstadoServico::Desconhecido;

    ConfigServico cfg = config_;
    cfg.nome = nome.toStdString();
    std::string why;
    // 3. "Open the manager": the command can be run here (this computer only).
    const bool gerente = maquina.isEmpty() && ValidaConfigServico(cfg, &why) && access(cfg.comando.c_str(), X_OK) == 0;
    // The conditions above stop at the first false one, so why is still empty when the machine
    // name or the access check refused; the log then needs this text.
    if (!gerente && why.empty()) why = "service command not executable or remote machine";
    Passo(kPasso);
    Dorme(100);
    if (gerente) {
        // 4. "Open the service": its state can be queried.
        EstadoServico atual = EstadoServico::Desconhecido;
        bool servico = ConsultaEstadoServico(cfg, &atual);
        // The manager calls a unit it does not have "inactive" as well: such a service cannot be
        // opened, and neither a start nor a stop of it is a success.
        if (servico && atual == EstadoServico::Parado && ServicoNaoCarregado(cfg)) {
            qWarning("Mirante: service control: the service %s is not loaded (unknown to the service manager)",
                     cfg.nome.c_str());
            // Skips the command and leaves estado at its starting value, which leads to the error
            // message.
            servico = false;
        }
        Passo(kPasso);
        Dorme(100);
        if (servico) {
            // 5. The start or stop itself.
            bool chamada;
            if (iniciar) {
                // A service that already runs is not started again: refused.
                chamada = atual != EstadoServico::Rodando &&
                          ExecutaComando({cfg.comando, "start", cfg.nome}, cfg.limiteComandoMs).status == 0;
            } else {
                const ResultadoComando r = ExecutaComando({cfg.comando, "stop", cfg.nome}, cfg.limiteComandoMs);
                chamada = r.executou && r.status == 0;
                // The state after the stop is kept also when the stop was refused.
                EstadoServico depois;
                // A refused stop can therefore still succeed if the service is found stopped; when
                // this query fails, estado remains unknown.
                if (ConsultaEstadoServico(cfg, &depois)) estado = depois;
            }
            if (chamada) {
                Passo(kPasso);
                Dorme(100);
                EstadoServico q;
                if (ConsultaEstadoServico(cfg, &q)) {
                    estado = q;
                    const int64_t prazo = AgoraMs() + cfg.limiteEsperaMs;
                    // Waits only while the service is in the matching transition. A start that
                    // reads activating and then active ends well; one that falls to failed leaves
                    // at once instead of using up the limit. A failed query also ends the wait,
                    // with the last known state kept.
                    while (estado != alvo) {
                        if (estado != pendente || AgoraMs() >= prazo) break;
                        // Each round adds 4 points in two halves. The bar stands at 30 on entry,
                        // so it reaches 98 after 17 rounds and is held at 100 by Passo from the
                        // 18th.
                        Passo(2);
                        Dorme(cfg.intervaloConsultaMs);
                        Passo(2);
                        if (!iniciar) Dorme(100);
                        if (!ConsultaEstadoServico(cfg, &q)) break;
                        estado = q;
                    }
                }
            }
            // 6. "Close the service".
            Passo(kPasso);
            Dorme(100);
        }
        // 7. "Close the manager".
        Passo(kPasso);
        Dorme(100);
    } else {
        qWarning("Mirante: service control: %s", why.c_str());
    }
    // 8. Outcome.
    const bool ok = estado == alvo;
    if (ok) {
        if (c_.ProgressBarTarvo != nullptr) c_.ProgressBarTarvo->setValue(c_.ProgressBarTarvo->maximum());
        if (c_.TarvoServiceLabel != nullptr) {
            c_.TarvoServiceLabel->setText(nome + (iniciar ? QStringLiteral(" iniciado!") : QStringLiteral(" parado!")));
            CorTexto(c_.TarvoServiceLabel, iniciar ? QColor(0x00, 0x80, 0x00) : QColor(0xFF, 0x00, 0x00));
            // Paints at once, without waiting for the event loop, so the result is visible during
            // the pauses that follow.
            c_.TarvoServiceLabel->repaint();
        }
        Dorme(500);
    } else {
        dialogos_.Erro((iniciar ? QStringLiteral("Não foi possível iniciar o serviço ")
                                : QStringLiteral("Não foi possível parar o serviço ")) +
                       nome + QStringLiteral("."));
    }
    // 9. Clear up.
    Dorme(1000);
    // Reached after success and failure alike, so neither the text nor the bar outlives the
    // operation.
    if (c_.TarvoServiceLabel != nullptr) c_.TarvoServiceLabel->clear();
    if (c_.ProgressBarTarvo != nullptr) c_.ProgressBarTarvo->hide();
    return ok;
}
