// Tests of the service control: the command runner, the state query and the start/stop operation
// against a fake service manager (a script in the test's scratch directory), and the
// installation settings that name the command.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QWidget>

#include <string>
#include <vector>

#include "ajustes_instalacao.h"
#include "nv_test_support.h"
#include "operacao_test_support.h"
#include "servico_tarvo.h"

namespace {

// The fake manager: logs its arguments to "calls"; "is-active" answers the next line of "seq"
// when there is one, else the word in "state"; "show -p LoadState" answers with the word in
// "load" ("loaded" without it), as systemctl does; "start"/"stop" fail when "fail-start"/
// "fail-stop" exist or the unit is not loaded (exit 5, as systemctl), else set the state; "hang"
// makes every call wait far past any limit.
const char kScript[] =
    "#!/bin/sh\n"
    "d=$(dirname \"$0\")\n"
    "echo \"$*\" >> \"$d/calls\"\n"
    "[ -f \"$d/hang\" ] && exec sleep 60\n"
    "case \"$1\" in\n"
    "is-active)\n"
    "  if [ -s \"$d/seq\" ]; then s=$(head -n 1 \"$d/seq\"); tail -n +2 \"$d/seq\" > \"$d/seq.n\"; mv \"$d/seq.n\" \"$d/seq\";\n"
    "  else s=$(cat \"$d/state\"); fi\n"
    "  echo \"$s\"; [ \"$s\" = active ] && exit 0; exit 3;;\n"
    "show) l=loaded; [ -f \"$d/load\" ] && l=$(cat \"$d/load\"); echo \"LoadState=$l\"; exit 0;;\n"
    "start) [ -f \"$d/load\" ] && exit 5; [ -f \"$d/fail-start\" ] && exit 1; echo active > \"$d/state\"; exit 0;;\n"
    "stop) [ -f \"$d/load\" ] && exit 5; [ -f \"$d/fail-stop\" ] && exit 5; echo inactive > \"$d/state\"; exit 0;;\n"
    "esac\n"
    "exit 2\n";

// Each test gets its own fake manager, a form with the controls that the service object drives,
// and scripted dialogs. A test prepares files in the scratch directory, changes config_ if it
// needs to, and only then calls Servico().
class ServiceControl : public nvtest::ScratchDirTest {
protected:
    ServiceControl() : nvtest::ScratchDirTest("con-svc") {}
    void SetUp() override
    {
        // This override replaces the base's set-up, so the base version must be called by hand,
        // and before any file is written through Path.
        nvtest::ScratchDirTest::SetUp();
        contest::EnsureQtApp();
        // Mode 0700 matters because the script is run directly as a program and needs its execute
        // bit.
        ASSERT_TRUE(nvtest::WriteFile(Path("systemctl"), kScript, 0700));
        Estado("inactive");
        config_.comando = Path("systemctl");
        // Both limits are far above what the script needs, so only the test that lowers the
        // command limit to 200 ms meets one.
        config_.limiteComandoMs = 20000;
        config_.limiteEsperaMs = 20000;

        form_ = std::make_unique<QWidget>();
        // Every control is a child of form_, which deletes it; the pointers in c_ own nothing and
        // must not be deleted separately.
        c_.ToggleTarvoBtn = new QLabel(form_.get());
        c_.TarvoServiceLabel = new QLabel(form_.get());
        c_.TarvoServiceLabel->setGeometry(264, 47, 98, 26);
        c_.ProgressBarTarvo = new QProgressBar(form_.get());
        c_.ProgressBarTarvo->setGeometry(368, 48, 161, 25);
        c_.ProgressBarTarvo->hide();
        c_.TarvoNoArLabel = new QLabel(form_.get());
        c_.DesdeTarvoField = new QLabel(form_.get());
        for (int i = 0; i < 5; ++i) c_.areas.push_back(new QWidget(form_.get()));
        c_.TodasMsgsBtn = new QLabel(form_.get());
        // A new widget counts as hidden until it is shown. Showing the parent last shows every
        // child except the progress bar, which was hidden explicitly; without this AreasVisiveis
        // would start at 0 instead of 5.
        form_->show();
    }
    // A failed ASSERT in this helper or the next one returns from the helper only, so the calling
    // test records the failure but goes on.
    void Estado(const char* s) { ASSERT_TRUE(nvtest::WriteFile(Path("state"), std::string(s) + "\n")); }
    // Each "is-active" call removes one line from this file. When none is left, the script falls
    // back to the word in "state", which "start" and "stop" change.
    void Sequencia(const char* s) { ASSERT_TRUE(nvtest::WriteFile(Path("seq"), s)); }
    // The script logs before it does anything else, so a file that is not there means that the
    // manager was not run at all.
    std::string Chamadas() { return nvtest::Exists(Path("calls")) ? nvtest::ReadFile(Path("calls")) : ""; }
    // Builds the object with a wait that only records and a fixed clock, so no test sleeps through
    // the progress steps. Both the wait and the controls belong to the fixture, so the object must
    // not outlive it.
    std::unique_ptr<ServicoTarvo> Servico()
    {
        auto s = std::make_unique<ServicoTarvo>(c_, dialogos_, config_);
        s->DefineEspera([this](int ms) {
            esperas_.push_back(ms);
            // The bar is sampled at the moment of each wait, so barras_[i] is the bar's value
            // during esperas_[i].
            barras_.push_back(c_.ProgressBarTarvo->value());
        });
        // Day 5 and month 3 differ, so a swapped date order would show in the text "05/03/24
        // 09:08:07" that the toggle test expects.
        s->DefineRelogio([] { return QDateTime(QDate(2024, 3, 5), QTime(9, 8, 7)); });
        return s;
    }
    int AreasVisiveis() const
    {
        int n = 0;
        // isHidden() reads the widget's own state, whereas isVisible() would also depend on the
        // form around it.
        for (QWidget* w : c_.areas) n += !w->isHidden();
        return n;
    }

    ConfigServico config_;
    std::unique_ptr<QWidget> form_;
    ControlesServico c_;
    contest::DialogosRoteiro dialogos_;
    std::vector<int> esperas_;
    std::vector<int> barras_;
};

TEST_F(ServiceControl, StartRunsTheFixedCommandsAndReportsStarted)
{
    auto s = Servico();
    QString durante;
    // Replaces the recording wait from Servico() to catch the label during the 500 ms pause as
    // well. The caption must be read there because it is empty again by the time ServiceStart
    // returns.
    s->DefineEspera([&](int ms) {
        esperas_.push_back(ms);
        barras_.push_back(c_.ProgressBarTarvo->value());
        if (ms == 500) durante = c_.TarvoServiceLabel->text();
    });
    EXPECT_TRUE(s->ServiceStart(QString(), QStringLiteral("Tarvo")));
    // The load state is asked for because the first answer was "inactive". The last query confirms
    // the start instead of relying on the exit status alone.
    EXPECT_EQ(Chamadas(), "is-active Tarvo\nshow -p LoadState Tarvo\nstart Tarvo\nis-active Tarvo\n");
    EXPECT_EQ(durante, QStringLiteral("Tarvo iniciado!"));
    // Running at the first query: no wait loop; the bar steps to 50, then jumps to 100.
    EXPECT_EQ(esperas_, (std::vector<int>{100, 100, 100, 100, 100, 500, 1000}));
    // Entry by entry with the waits: 10 to 50 during the five pauses of 100 ms, then 100 during
    // both the 500 ms and the 1000 ms pause.
    EXPECT_EQ(barras_, (std::vector<int>{10, 20, 30, 40, 50, 100, 100}));
    EXPECT_TRUE(c_.TarvoServiceLabel->text().isEmpty());
    EXPECT_TRUE(c_.ProgressBarTarvo->isHidden());
    EXPECT_TRUE(dialogos_.erros.empty());
}

TEST_F(ServiceControl, OutcomesOfStartAndStop)
{
    // One row gives the manager's starting state and the expected result. The exact call list
    // matters as much as the return value, because it shows where the operation gave up.
    struct Caso {
        const char* nome;
        bool iniciar;
        const char* estado;
        const char* sequencia;
        const char* falha;  // file that makes the command fail
        bool ok;
        const char* chamadas;
        // When set, the script also makes "start" and "stop" exit with 5, as for a unit that is
        // not loaded.
        const char* carga = nullptr;  // the unit's load state, when not "loaded"
    } casos[] = {
        {"start waits while activating", true, "inactive", "inactive\nactivating\nactivating\nactive\n", nullptr, true,
         "is-active Tarvo\nshow -p LoadState Tarvo\nstart Tarvo\nis-active Tarvo\nis-active Tarvo\nis-active Tarvo\n"},
        {"start that falls back to stopped", true, "inactive", "inactive\nactivating\nfailed\n", nullptr, false,
         "is-active Tarvo\nshow -p LoadState Tarvo\nstart Tarvo\nis-active Tarvo\nis-active Tarvo\n"},
        {"start refused by the manager", true, "inactive", "", "fail-start", false,
         "is-active Tarvo\nshow -p LoadState Tarvo\nstart Tarvo\n"},
        {"start of a running service", true, "active", "", nullptr, false, "is-active Tarvo\n"},
        {"stop", false, "active", "", nullptr, true, "is-active Tarvo\nstop Tarvo\nis-active Tarvo\nis-active Tarvo\n"},
        {"stop of a stopped service", false, "inactive", "", "fail-stop", true,
         "is-active Tarvo\nshow -p LoadState Tarvo\nstop Tarvo\nis-active Tarvo\n"},
        {"stop refused, still running", false, "active", "", "fail-stop", false, "is-active Tarvo\nstop Tarvo\nis-active Tarvo\n"},
        {"unknown answer", true, "bogus", "", nullptr, false, "is-active Tarvo\n"},
        // A unit the manager does not have reads "inactive" too: it cannot be opened, so neither a
        // stop nor a start of it is a success, and neither is tried.
        {"stop of a service that does not exist", false, "inactive", "", nullptr, false,
         "is-active Tarvo\nshow -p LoadState Tarvo\n", "not-found"},
        {"start of a service that does not exist", true, "inactive", "", nullptr, false,
         "is-active Tarvo\nshow -p LoadState Tarvo\n", "not-found"},
        {"stop of a masked service", false, "inactive", "", nullptr, false, "is-active Tarvo\nshow -p LoadState Tarvo\n",
         "masked"},
    };
    for (const Caso& c : casos) {
        // All rows share one directory, so what an earlier row left must go first. Removing a file
        // that is not there merely returns an error, which is ignored; "state" and "seq" are
        // overwritten below.
        std::remove(Path("calls").c_str());
        std::remove(Path("fail-start").c_str());
        std::remove(Path("fail-stop").c_str());
        std::remove(Path("load").c_str());
        Estado(c.estado);
        // In the first row the query before the start takes "inactive", and the three after it
        // take "activating", "activating" and "active", which ends the wait with success. In the
        // second row "failed" ends it with failure.
        Sequencia(c.sequencia);
        if (c.falha) {
            ASSERT_TRUE(nvtest::WriteFile(Path(c.falha), ""));
        }
        if (c.carga) {
            ASSERT_TRUE(nvtest::WriteFile(Path("load"), std::string(c.carga) + "\n"));
        }
        dialogos_.erros.clear();
        auto s = Servico();
        // A refused stop is decided by one more query: "inactive" makes it a success, since the
        // service is down as wanted, and "active" makes it a failure. A refused start fails
        // without another query.
        const bool ok = c.iniciar ? s->ServiceStart(QString(), QStringLiteral("Tarvo"))
                                  : s->ServiceStop(QString(), QStringLiteral("Tarvo"));
        EXPECT_EQ(ok, c.ok) << c.nome;
        EXPECT_EQ(Chamadas(), c.chamadas) << c.nome;
        if (c.ok) {
            EXPECT_TRUE(dialogos_.erros.empty()) << c.nome;
        } else {
            // This is fatal because erros[0] is read next; a failure must raise exactly one
            // message.
            ASSERT_EQ(dialogos_.erros.size(), 1u) << c.nome;
            EXPECT_EQ(dialogos_.erros[0], c.iniciar ? QStringLiteral("Não foi possível iniciar o serviço Tarvo.")
                                                    : QStringLiteral("Não foi possível parar o serviço Tarvo."))
                << c.nome;
        }
    }
}

TEST_F(ServiceControl, ManagerThatCannotBeRunIsAFailureWithoutCalls)
{
    struct {
        std::string comando;
        std::string nome;
        QString maquina;
    } casos[] = {
        {Path("nao-existe"), "Tarvo", QString()},
        {"systemctl", "Tarvo", QString()},           // not an absolute path
        {Path("systemctl"), "-Tarvo", QString()},    // would read as an option
        {Path("systemctl"), "Tar vo", QString()},
        {Path("systemctl"), "Tarvo", QStringLiteral("outro")},  // another machine
    };
    for (const auto& c : casos) {
        // The command is set before Servico() passes the settings to the new object.
        config_.comando = c.comando;
        dialogos_.erros.clear();
        auto s = Servico();
        EXPECT_FALSE(s->ServiceStart(c.maquina, QString::fromStdString(c.nome))) << c.comando << " " << c.nome;
        EXPECT_EQ(dialogos_.erros.size(), 1u);
    }
    // Three of the rows name the working script, so an empty log shows that a bad service name or
    // another machine is turned down before anything is run.
    EXPECT_EQ(Chamadas(), "");
}

TEST_F(ServiceControl, ToggleAsksFirstAndFollowsTheCaption)
{
    // "Não": nothing hidden, the manager not contacted.
    c_.ToggleTarvoBtn->setText(QStringLiteral("Iniciar Tarvo"));
    // Only the first question gets a queued answer. The stop and the failing start below queue
    // none, and the test relies on both going ahead.
    dialogos_.respostas.push_back(false);
    // The object lives for this one statement. What carries over from click to click is in the
    // controls, and the button's caption alone chooses between start, stop and nothing.
    Servico()->ToggleTarvoBtnClick();
    ASSERT_EQ(dialogos_.perguntas.size(), 1u);
    EXPECT_EQ(dialogos_.perguntas[0].texto, QStringLiteral("O Tarvo será iniciado.\r\nTem certeza que deseja fazer isso?"));
    EXPECT_EQ(dialogos_.perguntas[0].titulo, QStringLiteral("Confirmação de início de serviço"));
    EXPECT_EQ(AreasVisiveis(), 5);
    EXPECT_EQ(Chamadas(), "");
    // File mode: nothing at all.
    c_.ToggleTarvoBtn->setText(QStringLiteral("Modo Arquivo"));
    Servico()->ToggleTarvoBtnClick();
    // The count stays at 1, so the file mode caption returns before any question.
    EXPECT_EQ(dialogos_.perguntas.size(), 1u);
    // A stop that works: areas back, the since-field shows the moment.
    Estado("active");
    c_.ToggleTarvoBtn->setText(QStringLiteral("Parar Tarvo"));
    Servico()->ToggleTarvoBtnClick();
    ASSERT_EQ(dialogos_.perguntas.size(), 2u);
    EXPECT_EQ(dialogos_.perguntas[1].titulo, QStringLiteral("Confirmação de parada de serviço"));
    EXPECT_EQ(AreasVisiveis(), 5);
    EXPECT_EQ(c_.DesdeTarvoField->text(), QStringLiteral("05/03/24    09:08:07"));
    // A start that fails: the areas stay hidden, the messages button comes back.
    ASSERT_TRUE(nvtest::WriteFile(Path("fail-start"), ""));
    // The stop above left the fake state "inactive", so this start passes the state and load
    // queries and fails only at the command itself.
    c_.ToggleTarvoBtn->setText(QStringLiteral("Iniciar Tarvo"));
    Servico()->ToggleTarvoBtnClick();
    // The areas are hidden before the attempt and only a success brings them back.
    EXPECT_EQ(AreasVisiveis(), 0);
    EXPECT_FALSE(c_.TodasMsgsBtn->isHidden());
}

TEST_F(ServiceControl, CommandOverItsTimeLimitIsKilled)
{
    // The script uses exec, so the sleep takes over the shell's own process and killing that one
    // process ends it.
    ASSERT_TRUE(nvtest::WriteFile(Path("hang"), ""));
    const ResultadoComando r = ExecutaComando({Path("systemctl"), "is-active", "Tarvo"}, 200);
    EXPECT_TRUE(r.tempoEsgotado);
    // A command that was killed counts as not executed, although it did start.
    EXPECT_FALSE(r.executou);
    EstadoServico e;
    config_.limiteComandoMs = 200;
    EXPECT_FALSE(ConsultaEstadoServico(config_, &e));
}

TEST_F(ServiceControl, ArgumentsReachTheCommandAsTheyAreWithoutAShell)
{
    // The brackets show where each argument begins and ends, so an argument split in two would be
    // seen.
    ASSERT_TRUE(nvtest::WriteFile(Path("echo-args"), "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\n", 0700));
    const ResultadoComando r = ExecutaComando({Path("echo-args"), "a b", "$(id)", ";", "*"}, 20000);
    EXPECT_TRUE(r.executou);
    EXPECT_EQ(r.status, 0);
    // A shell in between would split "a b", run the command in "$(id)", end the command at ";" and
    // expand "*" to file names.
    EXPECT_EQ(r.saida, "[a b]\n[$(id)]\n[;]\n[*]\n");
    EXPECT_FALSE(ExecutaComando({"echo-args"}, 1000).executou);  // relative: never searched
}

TEST_F(ServiceControl, SettingsNameTheCommandAndTheLibrary)
{
    // The wanted section is written with blanks inside the brackets, other letter case, mixed line
    // ends and a blank after a value, all of which must be accepted. The same keys under [Ordem]
    // and [Outra] must be ignored.
    ASSERT_TRUE(nvtest::WriteFile(Path("console.ini"),
                                  "[Ordem]\nBibliotecaConversa=errada.so\n"
                                  "[ instalacao ]\r\n"
                                  "; comment\n"
                                  "bibliotecaconversa = ../lib/libDllMirante.so \r\n"
                                  "ComandoServico=/opt/bin/svc\n"
                                  "NomeServico=TarvoTeste\n"
                                  "LimiteComandoServicoMs=abc\n"
                                  "LimiteEsperaServicoMs=1500\n"
                                  "[Outra]\nNomeServico=nao\n"));
    const AjustesInstalacao a = LeAjustesInstalacao(Path("console.ini"));
    EXPECT_EQ(a.bibliotecaConversa, "../lib/libDllMirante.so");
    EXPECT_EQ(a.servico.comando, "/opt/bin/svc");
    EXPECT_EQ(a.servico.nome, "TarvoTeste");
    // "abc" is not a number, so this limit keeps its default, and the lines after it are still
    // read.
    EXPECT_EQ(a.servico.limiteComandoMs, ConfigServico().limiteComandoMs);
    EXPECT_EQ(a.servico.limiteEsperaMs, 1500);
    // A missing file is not an error: every setting takes its default.
    const AjustesInstalacao d = LeAjustesInstalacao(Path("nao-existe.ini"));
    EXPECT_EQ(d.bibliotecaConversa, "libDllMirante.so");
    EXPECT_EQ(d.servico.comando, "/usr/bin/systemctl");
    EXPECT_EQ(d.servico.nome, "Tarvo");
}

}  // namespace
