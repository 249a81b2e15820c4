// The Mirante program before any window: -h/--help and -v/--version print and end with 0, and
// without a display it says so and ends with 1 (Qt would abort). Run as a child process with an
// environment of the test's choosing; a window that opened would keep it running, and the run
// is bounded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "linha_comando.h"

namespace {

struct Execucao {
    int status = -1;  // exit status; -1 when it did not end by itself in time
    std::string saida;
};

// Runs the program with argv and exactly the environment given; stdout and stderr together. With
// `terminaApos`, the program gets SIGTERM once its output holds that text.
Execucao Roda(const std::vector<std::string>& args, const std::vector<std::string>& ambiente, int limiteMs = 20000,
              const char* terminaApos = nullptr)
{
    Execucao e;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return e;
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&acoes, fds[1], 1);
    posix_spawn_file_actions_adddup2(&acoes, fds[1], 2);
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& v : ambiente) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0].c_str(), &acoes, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&acoes);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return e;
    }
    const auto prazo = std::chrono::steady_clock::now() + std::chrono::milliseconds(limiteMs);
    char buf[1024];
    for (;;) {
        const auto falta =
            std::chrono::duration_cast<std::chrono::milliseconds>(prazo - std::chrono::steady_clock::now()).count();
        if (falta <= 0) break;
        struct pollfd p = {fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(falta)) <= 0) break;
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;  // end of output: the program ended (or closed both)
        e.saida.append(buf, static_cast<size_t>(n));
        if (terminaApos != nullptr && e.saida.find(terminaApos) != std::string::npos) {
            kill(pid, SIGTERM);
            terminaApos = nullptr;
        }
    }
    close(fds[0]);
    int status = 0;
    pid_t w = 0;
    while (std::chrono::steady_clock::now() < prazo && (w = waitpid(pid, &status, WNOHANG)) == 0) usleep(10000);
    if (w != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return e;
    }
    if (WIFEXITED(status)) e.status = WEXITSTATUS(status);
    return e;
}

const std::vector<std::string> kSemTela = {"PATH=/usr/bin:/bin", "HOME=/tmp"};

TEST(ProgramaMirante, HelpAndVersionPrintAndEndWithoutAWindow)
{
    // No display at all: had a window been tried, Qt would have aborted.
    for (const char* opcao : {"--help", "-h"}) {
        const Execucao e = Roda({MIRANTE_PATH, opcao}, kSemTela);
        EXPECT_EQ(e.status, 0) << opcao << ": " << e.saida;
        EXPECT_NE(e.saida.find("Usage: Mirante [-v | --version | -h | --help]"), std::string::npos) << e.saida;
        EXPECT_NE(e.saida.find("aplic/"), std::string::npos) << e.saida;
        EXPECT_NE(e.saida.find("TARVO_DIR"), std::string::npos) << e.saida;
    }
    for (const char* opcao : {"--version", "-v"}) {
        const Execucao e = Roda({MIRANTE_PATH, opcao}, kSemTela);
        EXPECT_EQ(e.status, 0) << opcao << ": " << e.saida;
        EXPECT_EQ(e.saida.rfind(std::string("Tarvo - Mirante ") + mirante::kVersaoMirante + " (build ", 0), 0u) << e.saida;
    }
    // With a display named, help still opens nothing (offscreen would run for ever otherwise).
    const Execucao e = Roda({MIRANTE_PATH, "--help"}, {"PATH=/usr/bin:/bin", "HOME=/tmp", "QT_QPA_PLATFORM=offscreen"});
    EXPECT_EQ(e.status, 0) << e.saida;
}

TEST(ProgramaMirante, WithoutADisplayItSaysSoAndEndsWithOne)
{
    const Execucao e = Roda({MIRANTE_PATH}, kSemTela);
    EXPECT_EQ(e.status, 1) << e.saida;
    EXPECT_NE(e.saida.find("Mirante: no display"), std::string::npos) << e.saida;
    EXPECT_NE(e.saida.find("DISPLAY"), std::string::npos) << e.saida;
    // A platform that needs a display it does not have: the same.
    const Execucao x = Roda({MIRANTE_PATH}, {"PATH=/usr/bin:/bin", "HOME=/tmp", "QT_QPA_PLATFORM=xcb"});
    EXPECT_EQ(x.status, 1) << x.saida;
    EXPECT_NE(x.saida.find("no display for the platform \"xcb\""), std::string::npos) << x.saida;
}

// A settings file it does not find is named with the path it tried; SIGTERM ends the console as
// closing its window does, keeping the view mode in that file.
TEST(ProgramaMirante, NamesAMissingSettingsFileAndKeepsItsViewModeWhenTerminated)
{
    char modelo[] = "/tmp/mirante_programa_XXXXXX";
    ASSERT_NE(mkdtemp(modelo), nullptr);
    const std::string raiz = modelo;
    for (const char* d : {"/config", "/tmp"}) ASSERT_EQ(mkdir((raiz + d).c_str(), 0700), 0);
    const std::string ini = raiz + "/config/console.ini";
    const Execucao e = Roda({MIRANTE_PATH}, {"PATH=/usr/bin:/bin", "HOME=/tmp", "QT_QPA_PLATFORM=offscreen",
                                             "TARVO_DIR=" + raiz},
                            30000, "not found");
    EXPECT_NE(e.saida.find("Mirante: settings file " + ini + " not found"), std::string::npos) << e.saida;
    EXPECT_EQ(e.status, 0) << e.saida;
    std::string lido;
    if (FILE* f = std::fopen(ini.c_str(), "rb")) {
        char buf[512];
        lido.assign(buf, std::fread(buf, 1, sizeof buf, f));
        std::fclose(f);
    }
    EXPECT_NE(lido.find("TipoVisualizacao="), std::string::npos) << lido;
    std::filesystem::remove_all(raiz);
}

// ----- refusals at start ----------------------------------------------------------------------

// One run of the program with its standard error read as it comes (stdout to /dev/null): the
// refusals of the start are written there.
class Console {
public:
    // pasta: the working directory of the program (empty: the test's own).
    Console(const std::vector<std::string>& args, const std::vector<std::string>& ambiente,
            const std::string& pasta = std::string())
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t acoes;
        posix_spawn_file_actions_init(&acoes);
        if (!pasta.empty()) posix_spawn_file_actions_addchdir_np(&acoes, pasta.c_str());
        posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&acoes, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&acoes, fds[1], 2);
        std::vector<char*> argv, envp;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string& v : ambiente) envp.push_back(const_cast<char*>(v.c_str()));
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, args[0].c_str(), &acoes, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&acoes);
        close(fds[1]);
        fd_ = fds[0];
    }
    ~Console()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }

    // Reads standard error until it holds texto (true) or limiteMs pass or it ends (false).
    bool EsperaErro(const std::string& texto, int limiteMs)
    {
        const auto prazo = std::chrono::steady_clock::now() + std::chrono::milliseconds(limiteMs);
        while (erro_.find(texto) == std::string::npos) {
            if (!Le(prazo)) return false;
        }
        return true;
    }

    // Waits at most limiteMs for the program to end by itself: its exit code, or -1 when it is
    // still running then (it is killed) or did not exit normally.
    int EsperaFim(int limiteMs)
    {
        const auto prazo = std::chrono::steady_clock::now() + std::chrono::milliseconds(limiteMs);
        while (Le(prazo)) {
        }
        // Standard error closed: the program is ending; its exit is waited for within the same bound.
        int status = 0;
        pid_t w = 0;
        while ((w = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < prazo) {
            struct pollfd p = {-1, 0, 0};
            poll(&p, 0, 5);
        }
        if (w != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void Sinal(int sinal)
    {
        if (pid_ > 0) kill(pid_, sinal);
    }
    const std::string& Erro() const { return erro_; }
    bool Iniciou() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

private:
    // One read of standard error; false at its end or at the deadline.
    bool Le(std::chrono::steady_clock::time_point prazo)
    {
        const auto falta =
            std::chrono::duration_cast<std::chrono::milliseconds>(prazo - std::chrono::steady_clock::now()).count();
        if (fd_ < 0 || falta <= 0) return false;
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(falta)) <= 0) return false;
        char buf[1024];
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        erro_.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string erro_;
};

// The bound on a refusal: the console ends at once, never behind a box nobody can close.
constexpr int kLimiteRecusaMs = 5000;

std::string PastaTemporaria()
{
    char modelo[] = "/tmp/mirante_recusa_XXXXXX";
    return mkdtemp(modelo) != nullptr ? std::string(modelo) : std::string();
}

// A folder that is no installation (no tmp/ for the single-instance lock) is refused the same way
// whether the session has a runtime folder (XDG_RUNTIME_DIR) or not, on either platform without a
// screen: the console names on standard error the folder it took for the installation and ends
// with 1 at once. Without TARVO_DIR that folder is the one above the working directory, as its
// help says (here the console runs from an aplic/ folder of a folder without tmp/).
TEST(ProgramaMirante, AFolderThatIsNoInstallationIsRefusedWithItsNameAndOne)
{
    const std::string raiz = PastaTemporaria();
    ASSERT_FALSE(raiz.empty());
    ASSERT_EQ(mkdir((raiz + "/aplic").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((raiz + "/sessao").c_str(), 0700), 0);  // a runtime folder of the session
    struct Caso {
        const char* nome;
        std::string tarvoDir;  // empty: unset
        std::string instalacao;  // the folder the refusal must name
        std::string dica;        // and what it says of TARVO_DIR
    };
    const std::vector<Caso> casos = {
        {"unset", "", raiz, "Sem TARVO_DIR a instalação é a pasta acima da pasta de trabalho"},
        {"no such folder", raiz + "/nao-existe", raiz + "/nao-existe", "Verifique se TARVO_DIR indica"},
        {"no tmp/", raiz, raiz, "Verifique se TARVO_DIR indica"},
    };
    for (const bool xdg : {false, true}) {
        for (const char* plataforma : {"offscreen", "minimal"}) {
            for (const Caso& c : casos) {
                const std::string quando =
                    std::string(plataforma) + ", " + c.nome + (xdg ? ", XDG_RUNTIME_DIR set" : "");
                std::vector<std::string> ambiente = {"PATH=/usr/bin:/bin", "HOME=/tmp",
                                                     std::string("QT_QPA_PLATFORM=") + plataforma};
                if (!c.tarvoDir.empty()) ambiente.push_back("TARVO_DIR=" + c.tarvoDir);
                if (xdg) ambiente.push_back("XDG_RUNTIME_DIR=" + raiz + "/sessao");
                Console m({MIRANTE_PATH}, ambiente, raiz + "/aplic");
                ASSERT_TRUE(m.Iniciou());
                EXPECT_EQ(m.EsperaFim(kLimiteRecusaMs), 1) << quando << ": " << m.Erro();
                EXPECT_NE(m.Erro().find("Mirante: Nenhum diretório disponível para o controle de instância única: a "
                                        "pasta " + c.instalacao + "/tmp não existe, " + c.instalacao +
                                        " não é uma instalação."),
                          std::string::npos)
                    << quando << ": " << m.Erro();
                EXPECT_NE(m.Erro().find(c.dica), std::string::npos) << quando << ": " << m.Erro();
            }
        }
    }
    // Its help names the same place.
    const Execucao ajuda = Roda({MIRANTE_PATH, "--help"}, kSemTela);
    EXPECT_NE(ajuda.saida.find("without it, the folder above the working directory"), std::string::npos)
        << ajuda.saida;
    EXPECT_NE(ajuda.saida.find("A folder without\n                   tmp/ is no installation"), std::string::npos)
        << ajuda.saida;
    std::filesystem::remove_all(raiz);
}

// A second console on the installation of a running one says so on standard error, naming the
// installation and the running console's process, and ends with 15; the first runs on.
TEST(ProgramaMirante, ASecondConsoleSaysAnotherRunsAndEndsWithFifteen)
{
    const std::string raiz = PastaTemporaria();
    ASSERT_FALSE(raiz.empty());
    ASSERT_EQ(mkdir((raiz + "/tmp").c_str(), 0700), 0);
    const std::vector<std::string> ambiente = {"PATH=/usr/bin:/bin", "HOME=/tmp", "QT_QPA_PLATFORM=offscreen",
                                               "TARVO_DIR=" + raiz};
    Console primeira({MIRANTE_PATH}, ambiente);
    ASSERT_TRUE(primeira.Iniciou());
    // It names the settings file it does not find once it holds the lock.
    ASSERT_TRUE(primeira.EsperaErro("Mirante: settings file " + raiz + "/config/console.ini not found", 30000))
        << primeira.Erro();
    {
        Console segunda({MIRANTE_PATH}, ambiente);
        ASSERT_TRUE(segunda.Iniciou());
        EXPECT_EQ(segunda.EsperaFim(kLimiteRecusaMs), 15) << segunda.Erro();
        const std::string esperado = "Mirante: Não é possível executar este programa, pois já existe uma instância "
                                     "em execução. Instalação: " + raiz + "; processo " +
                                     std::to_string(primeira.Pid()) + ".\n";
        EXPECT_NE(segunda.Erro().find(esperado), std::string::npos) << segunda.Erro();
    }
    primeira.Sinal(SIGTERM);
    EXPECT_EQ(primeira.EsperaFim(30000), 0) << primeira.Erro();
    std::filesystem::remove_all(raiz);
}

TEST(ProgramaMirante, DisplayCheck)
{
    struct Caso {
        std::vector<const char*> argv;
        const char* qpa;
        const char* display;
        const char* wayland;
        bool falta;
    } casos[] = {
        {{"Mirante"}, nullptr, nullptr, nullptr, true},
        {{"Mirante"}, "", "", "", true},
        {{"Mirante"}, nullptr, ":0", nullptr, false},
        {{"Mirante"}, nullptr, nullptr, "wayland-0", false},
        {{"Mirante"}, "offscreen", nullptr, nullptr, false},
        {{"Mirante"}, "xcb", nullptr, "wayland-0", true},
        {{"Mirante"}, "wayland;xcb", ":1", nullptr, false},
        {{"Mirante"}, "wayland", ":1", nullptr, true},
        {{"Mirante", "-platform", "offscreen"}, "xcb", nullptr, nullptr, false},
        {{"Mirante", "-platform", "xcb"}, "offscreen", nullptr, nullptr, true},
    };
    for (const Caso& c : casos) {
        const std::string r = mirante::FaltaTela(static_cast<int>(c.argv.size()), c.argv.data(), c.qpa, c.display, c.wayland);
        EXPECT_EQ(!r.empty(), c.falta) << (c.qpa ? c.qpa : "(unset)") << " " << c.argv.size() << " " << r;
    }
    const char* comOpcoes[] = {"Mirante", "-style", "fusion", "-v"};
    EXPECT_EQ(mirante::InterpretaLinhaComando(4, comOpcoes), mirante::PedidoLinhaComando::Versao);
    const char* semOpcoes[] = {"Mirante", "-style", "fusion"};
    EXPECT_EQ(mirante::InterpretaLinhaComando(3, semOpcoes), mirante::PedidoLinhaComando::Executa);
}

}  // namespace
