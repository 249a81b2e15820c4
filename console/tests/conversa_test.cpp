// Tests of the conversation with the server: the message split, the request payloads and queue,
// the thread's protocol against a scripted library, the binding of real libraries, the settings
// check of the library name, and the real library against the core simulator.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "console_test_support.h"
#include "operacao_test_support.h"
#include "conversa_pipe.h"
#include "conversa_tarvo.h"
#include "core_sim_process.h"
#include "nv_test_support.h"

extern char** environ;

namespace {

using contest::PumpUntil;

// ----- message split ------------------------------------------------------------------------

struct SplitCase {
    // Written with the s suffix, so that NULs inside the literal count as bytes and do not end the
    // string.
    std::string bytes;
    // Kept apart from the size of bytes, so a row can claim less than it holds (3 of 6) or a
    // negative length.
    int32_t length;
    std::string texto1;
    std::string texto2;
};

// Texto1 ends at the first NUL or at the received length, and Texto2 is what follows up to the
// next NUL. In "\0xy" the first NUL is at index 0, so Texto1 is empty and the two bytes after it
// form Texto2 even without a closing NUL.
TEST(SeparaMensagem, SplitsAtTheNulAsTheConsoleAlwaysHas)
{
    using namespace std::string_literals;
    const SplitCase cases[] = {
        {"ab\0cd\0"s, 6, "ab", "cd"},
        {"abcde"s, 5, "abcde", ""},
        {""s, 0, "", ""},
        {"abc\0d"s, 5, "abc", ""},      // a one-byte Texto2 without its NUL is not read
        {"abc\0d\0"s, 6, "abc", "d"},
        {"\0xy"s, 3, "", "xy"},
        {"ab\0cd\0ef"s, 8, "ab", "cd"},  // only two texts
        {"abcdef"s, 3, "abc", ""},       // never past the received length
        {"ab\0cd"s, -5, "", ""},         // a negative length reads nothing
    };
    for (const SplitCase& c : cases) {
        // Both outputs start with old text, so a row that expects an empty string also proves that
        // the output was overwritten.
        std::string t1 = "old", t2 = "old";
        SeparaMensagem(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.length, &t1, &t2);
        EXPECT_EQ(t1, c.texto1) << "length " << c.length;
        EXPECT_EQ(t2, c.texto2) << "length " << c.length;
    }
}

TEST(SeparaMensagem, NeverReadsPastTheBufferWhateverTheLengthClaims)
{
    // The buffer holds no NUL, so Texto1 takes all of it and nothing is left for Texto2. The
    // claimed length, 1 << 30, must be cut down to the buffer size.
    std::vector<uint8_t> buf(kTamanhoBufferConversa, 'x');
    std::string t1, t2;
    SeparaMensagem(buf.data(), 1 << 30, &t1, &t2);
    EXPECT_EQ(t1.size(), size_t(kTamanhoBufferConversa));
    EXPECT_TRUE(t2.empty());
}

// ----- request payloads and queue -----------------------------------------------------------

TEST(RequestQueue, PayloadIsTheDecimalValueAndOneNul)
{
    // The expected bytes are built with an explicit count, because a plain conversion from a
    // literal would stop at the NUL. The longest value, -2147483648, takes 11 characters and the
    // NUL, 12 bytes in all, which fits the 16-byte output.
    struct {
        int32_t valor;
        std::string bytes;
    } cases[] = {{7, std::string("7\0", 2)},
                 {-1, std::string("-1\0", 3)},
                 {0, std::string("0\0", 2)},
                 {120, std::string("120\0", 4)},
                 {-2147483647 - 1, std::string("-2147483648\0", 12)}};
    for (const auto& c : cases) {
        char out[16];
        const size_t n = FormataValorRequisicao(c.valor, out, sizeof out);
        // The returned size includes the NUL, so comparing n bytes checks the terminator as well
        // as the digits.
        EXPECT_EQ(std::string(out, n), c.bytes) << c.valor;
    }
}

// Restart and key cleaning have their own methods, which queue codes 20 and 25.
// PedeComandoProcesso takes 21 and 22 but refuses those two, and a refused call leaves nothing in
// the queue.
TEST(RequestQueue, KeepsOrderAndRefusesUnknownCommandCodes)
{
    ListaRequisicoes l;
    l.PedeReinicioProcesso(7);
    EXPECT_TRUE(l.PedeComandoProcesso(8, 21));
    EXPECT_TRUE(l.PedeComandoProcesso(9, 22));
    EXPECT_FALSE(l.PedeComandoProcesso(9, 20));
    EXPECT_FALSE(l.PedeComandoProcesso(9, 25));
    l.PedeLimpezaChaves(-1);
    const std::vector<RequisicaoPendente> esperado = {{20, 7}, {21, 8}, {22, 9}, {25, -1}};
    // Copia does not consume anything: the first request can still be taken out afterwards.
    EXPECT_EQ(l.Copia(), esperado);
    RequisicaoPendente r;
    ASSERT_TRUE(l.RetiraPrimeira(&r));
    EXPECT_EQ(r, (RequisicaoPendente{20, 7}));
    // Three requests are still queued here, so the failed withdrawal that follows proves they were
    // dropped.
    l.Esvazia();
    EXPECT_FALSE(l.RetiraPrimeira(&r));
}

// ----- the thread against a scripted library ------------------------------------------------

// The library's side as a script: connection results, incoming messages, and every call made.
struct FakeLib {
    // Guards every field below. The conversation thread reaches them through the F functions while
    // the test's thread fills and reads them.
    std::mutex m;
    std::condition_variable cv;
    std::deque<int32_t> conexoes;  // results of the next ConectaPipe calls; empty: 1 (server down)
    std::deque<std::pair<int32_t, std::string>> entrada;  // code kFim: the conversation ends
    // One text per call, in the order the thread made them, so tests can compare whole sequences.
    std::vector<std::string> chamadas;
    // Stays set until FRecebe consumes it, so an interrupt that comes before the thread starts
    // waiting is not lost.
    bool interrompido = false;
    // The thread does not see this value as a message code: FRecebe turns it into a result of -1.
    static constexpr int32_t kFim = -999;

    // The payload is a std::string so that it can carry NULs. The notification wakes FRecebe if
    // the thread is already waiting there.
    void Empurra(int32_t codigo, const std::string& payload = std::string())
    {
        std::lock_guard<std::mutex> g(m);
        entrada.emplace_back(codigo, payload);
        cv.notify_all();
    }
    // Needs no notification, since FConecta does not wait: the result is picked up by the next
    // connection attempt.
    void Conexao(int32_t r)
    {
        std::lock_guard<std::mutex> g(m);
        conexoes.push_back(r);
    }
    // Matches the whole text, so a call logged with arguments is counted only when they are given
    // too.
    int Conta(const std::string& chamada)
    {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (const std::string& c : chamadas) n += c == chamada;
        return n;
    }
    // Returns a copy taken under the lock, so the caller can walk through it while the thread goes
    // on adding calls.
    std::vector<std::string> Chamadas()
    {
        std::lock_guard<std::mutex> g(m);
        return chamadas;
    }
};

// The library's entry points are plain functions with no context argument, so they find the
// running test's script here. SetUp sets it, and TearDown clears it once the thread has ended.
FakeLib* g_fake = nullptr;

// Takes the next scripted result, and 1 once the script runs out. A test that scripts a single 0
// therefore gets one conversation, and the attempts after it find the server down.
int32_t FConecta()
{
    std::lock_guard<std::mutex> g(g_fake->m);
    g_fake->chamadas.push_back("ConectaPipe");
    if (g_fake->conexoes.empty()) return 1;
    const int32_t r = g_fake->conexoes.front();
    g_fake->conexoes.pop_front();
    return r;
}
// Tests count these entries to know how far the thread has come: one after connecting, then one
// more for each token it has handled.
int32_t FToken()
{
    std::lock_guard<std::mutex> g(g_fake->m);
    g_fake->chamadas.push_back("EnviaToken");
    return 0;
}
int32_t FEspera()
{
    std::lock_guard<std::mutex> g(g_fake->m);
    g_fake->chamadas.push_back("EsperaToken");
    return 0;
}
// Logs code, payload and size with each NUL spelled out, so that it shows in a comparison. Code 20
// with the bytes of "7" and a NUL becomes "EnviaMensagem 20 7\0 2".
int32_t FEnvia(int32_t codigo, const char* bytes, int32_t tamanho)
{
    std::lock_guard<std::mutex> g(g_fake->m);
    std::string payload;
    for (int32_t i = 0; i < tamanho; ++i) payload += bytes[i] == 0 ? std::string("\\0") : std::string(1, bytes[i]);
    g_fake->chamadas.push_back("EnviaMensagem " + std::to_string(codigo) + " " + payload + " " + std::to_string(tamanho));
    return 0;
}
// Blocks like a real receive until a message or an interrupt is there. A negative result ends the
// conversation, and otherwise the result is the number of bytes.
int32_t FRecebe(int32_t* codigo, char* buffer, int32_t capacidade)
{
    std::unique_lock<std::mutex> lk(g_fake->m);
    EXPECT_EQ(capacidade, 4096);
    // The wait releases the mutex, so Empurra and FInterrompe can get in while the thread is
    // blocked here.
    g_fake->cv.wait(lk, [] { return !g_fake->entrada.empty() || g_fake->interrompido; });
    // Checked before the queue, so an interrupt wins over messages that are still waiting.
    if (g_fake->interrompido) {
        g_fake->interrompido = false;
        return -1;
    }
    auto msg = g_fake->entrada.front();
    g_fake->entrada.pop_front();
    if (msg.first == FakeLib::kFim) return -1;
    *codigo = msg.first;
    // Copies just the scripted bytes and adds no NUL, so a test can also deliver a text without
    // its terminator.
    std::memcpy(buffer, msg.second.data(), msg.second.size());
    return static_cast<int32_t>(msg.second.size());
}
int32_t FDesconecta()
{
    std::lock_guard<std::mutex> g(g_fake->m);
    g_fake->chamadas.push_back("DesconectaPipe");
    return 0;
}
// Called from outside the waiting thread: it sets the flag under the lock and then wakes FRecebe,
// which returns -1.
void FInterrompe()
{
    std::lock_guard<std::mutex> g(g_fake->m);
    g_fake->interrompido = true;
    g_fake->cv.notify_all();
}

// What the GUI side saw, in order.
struct Gui {
    // All signals and boxes share one list, so their order relative to each other can be checked
    // and not just their number.
    std::vector<std::string> eventos;
    // Runs after the line has been recorded, which lets a test act in the middle of a
    // conversation.
    std::function<void(const QString&)> aoLinha;

    // Has to run before the thread starts, or its first signals would be missed. It also puts a
    // recorder in place of the message box, so no window opens unless a test takes the recorder
    // out again.
    void Liga(ThreadConversaTarvo& t)
    {
        QObject::connect(&t, &ThreadConversaTarvo::servidorNoAr, [this] { eventos.push_back("ServidorNoAr"); });
        QObject::connect(&t, &ThreadConversaTarvo::mostraSincronizando, [this] { eventos.push_back("MostraSincronizando"); });
        QObject::connect(&t, &ThreadConversaTarvo::servidorFora, [this] { eventos.push_back("ServidorFora"); });
        QObject::connect(&t, &ThreadConversaTarvo::mostraPainelErro,
                         [this](const QString& s) { eventos.push_back("MostraPainelErro " + s.toStdString()); });
        QObject::connect(&t, &ThreadConversaTarvo::linhaConsole, [this](const QString& s) {
            eventos.push_back("TrataLinhaConsole " + s.toStdString());
            if (aoLinha) aoLinha(s);
        });
        // Both texts and the final flag are joined with bars, so "P 7", "modA" and 0 read "P
        // 7|modA|0".
        QObject::connect(&t, &ThreadConversaTarvo::listaProcessos, [this](const QString& r, const QString& n, int f) {
            eventos.push_back("TrataListaProcessos " + r.toStdString() + "|" + n.toStdString() + "|" + std::to_string(f));
        });
        t.DefineCaixaMensagem([this](const QString& texto, const QString& titulo) {
            eventos.push_back("Caixa " + texto.toStdString() + "|" + titulo.toStdString());
        });
    }
    int Conta(const std::string& e) const
    {
        int n = 0;
        for (const std::string& x : eventos) n += x == e;
        return n;
    }
};

class ConversationThread : public ::testing::Test {
protected:
    // Fills in the entry points by hand, so these tests exercise the thread's protocol without
    // loading a library file.
    void SetUp() override
    {
        contest::EnsureQtApp();
        g_fake = &fake_;
        lib_.ConectaPipe = FConecta;
        lib_.EnviaToken = FToken;
        lib_.EsperaToken = FEspera;
        lib_.EnviaMensagem = FEnvia;
        lib_.RecebeMensagem = FRecebe;
        lib_.DesconectaPipe = FDesconecta;
        lib_.InterrompeConversa = FInterrompe;
    }
    // The thread has to end before g_fake is cleared, because its last calls still go through that
    // pointer. The check on Encerra is not fatal, so the thread object is released even when it
    // fails.
    void TearDown() override
    {
        if (thread_) {
            EXPECT_TRUE(thread_->Encerra(10000));
            thread_.reset();
        }
        g_fake = nullptr;
    }
    // Creates and connects the thread but does not start it, so the test can still change the box
    // or the file mode before calling start.
    ThreadConversaTarvo& Inicia()
    {
        thread_ = std::make_unique<ThreadConversaTarvo>(lib_);
        gui_.Liga(*thread_);
        return *thread_;
    }

    FakeLib fake_;
    BibliotecaConversa lib_;
    Gui gui_;
    // Declared last and therefore destroyed first, ahead of the script and the recorder that it
    // uses.
    std::unique_ptr<ThreadConversaTarvo> thread_;
};

// A token received allows one request and is then handed back. The thread's own request 26 and the
// three queued here use up four tokens, which with the token sent after connecting makes five
// EnviaToken calls.
TEST_F(ConversationThread, SendsOneQueuedRequestPerTokenInQueueOrder)
{
    fake_.Conexao(0);
    ThreadConversaTarvo& t = Inicia();
    t.start();
    // The conversation must have begun before anything is queued, because requests made while the
    // server is down are dropped.
    ASSERT_TRUE(PumpUntil([&] { return fake_.Conta("EnviaToken") == 1; }));
    t.Requisicoes().PedeReinicioProcesso(7);
    t.Requisicoes().PedeComandoProcesso(8, 21);
    t.Requisicoes().PedeLimpezaChaves(-1);
    for (int i = 0; i < 4; ++i) fake_.Empurra(conversa::kCodigoToken);
    ASSERT_TRUE(PumpUntil([&] { return fake_.Conta("EnviaToken") == 5; }));
    // The conversation's own request for the lists goes first.
    const std::vector<std::string> esperado = {
        "ConectaPipe",  "EnviaToken", "EnviaMensagem 26 0\\0 2", "EnviaToken", "EnviaMensagem 20 7\\0 2", "EnviaToken",
        "EnviaMensagem 21 8\\0 2", "EnviaToken", "EnviaMensagem 25 -1\\0 3", "EnviaToken"};
    EXPECT_EQ(fake_.Chamadas(), esperado);
    // The GUI sees the thread's signals only when its event loop runs: on a busy machine the thread can
    // be through every token before the test ever pumps.
    ASSERT_TRUE(PumpUntil([&] { return gui_.eventos.size() >= 2; }));
    EXPECT_EQ(gui_.eventos, (std::vector<std::string>{"ServidorNoAr", "MostraSincronizando"}));
    EXPECT_EQ(fake_.Conta("EsperaToken"), 0);
}

// The order of steps matters: the request is queued after the server was reported down and before
// a connection is allowed to succeed.
TEST_F(ConversationThread, RequestQueuedWhileTheServerIsDownIsNeverSent)
{
    ThreadConversaTarvo& t = Inicia();
    t.start();
    ASSERT_TRUE(PumpUntil([&] { return gui_.Conta("MostraPainelErro Tarvo não ativo") >= 1; }));
    EXPECT_GE(gui_.Conta("ServidorFora"), 1);
    t.Requisicoes().PedeReinicioProcesso(5);
    fake_.Conexao(0);
    ASSERT_TRUE(PumpUntil([&] { return fake_.Conta("EnviaToken") == 1; }));
    fake_.Empurra(conversa::kCodigoToken);
    ASSERT_TRUE(PumpUntil([&] { return fake_.Conta("EnviaToken") == 2; }));
    // Accepts calls other than EnviaMensagem, and EnviaMensagem just with code 26, the thread's
    // own request for the lists.
    for (const std::string& c : fake_.Chamadas())
        EXPECT_TRUE(c.rfind("EnviaMensagem", 0) == std::string::npos || c.rfind("EnviaMensagem 26 ", 0) == 0) << c;
}

TEST_F(ConversationThread, HandsEachMessageToTheGuiInArrivalOrder)
{
    using namespace std::string_literals;
    fake_.Conexao(0);
    ThreadConversaTarvo& t = Inicia();
    t.start();
    fake_.Empurra(conversa::kMsgLinhaConsole, "linha \xe9\0"s);  // Latin-1 e-acute
    fake_.Empurra(conversa::kMsgLinhaConsole, "\0resto"s);      // empty Texto1: ignored
    // The payload splits at its first NUL into the two texts of the list signal, and this code
    // gives the flag 0.
    fake_.Empurra(conversa::kMsgProcessoAtivo, "P 7\0modA\0"s);
    // Ends in the same signal as the code before it, with the flag 1 and an empty second text.
    fake_.Empurra(conversa::kMsgProcessoDesativado, "F\0"s);
    // A code the thread does not know must leave no event and must not end the conversation.
    fake_.Empurra(99, "ignorada\0"s);
    fake_.Empurra(conversa::kMsgOperador, ""s);  // empty: no box
    fake_.Empurra(conversa::kMsgOperador, "Aten\xe7\xe3o\0"s);  // Latin-1
    // The card number is masked before the text reaches the box: twelve asterisks and the last
    // four digits.
    fake_.Empurra(conversa::kMsgOperador, "cartao 4111111111111111 recusado"s);
    fake_.Empurra(FakeLib::kFim);  // conversation over; the server is then down
    ASSERT_TRUE(PumpUntil([&] { return gui_.Conta("MostraPainelErro Tarvo não ativo") >= 1; }));
    const std::vector<std::string> esperado = {
        "ServidorNoAr",
        "MostraSincronizando",
        "TrataLinhaConsole linha é",
        "TrataListaProcessos P 7|modA|0",
        "TrataListaProcessos F||1",
        "Caixa Atenção|Tarvo",
        "Caixa cartao ************1111 recusado|Tarvo",
        "ServidorFora",
        "MostraPainelErro Tarvo não ativo",
    };
    // Just the beginning is compared, because the thread keeps retrying and may add further events
    // after these.
    ASSERT_GE(gui_.eventos.size(), esperado.size());
    EXPECT_EQ(std::vector<std::string>(gui_.eventos.begin(), gui_.eventos.begin() + long(esperado.size())), esperado);
    const std::vector<std::string> chamadas = fake_.Chamadas();
    ASSERT_GE(chamadas.size(), 4u);
    // Entries 0 and 1 are the connection and the first token. No token came in, so the next call
    // is the disconnection, followed by a new attempt to connect.
    EXPECT_EQ(chamadas[2], "DesconectaPipe");
    EXPECT_EQ(chamadas[3], "ConectaPipe");
}

// The box of a message for the operator stays open on its own: the token goes back meanwhile.
TEST_F(ConversationThread, AMessageForTheOperatorDoesNotHoldTheToken)
{
    using namespace std::string_literals;
    fake_.Conexao(0);
    ThreadConversaTarvo& t = Inicia();
    // Takes out the recorder that Liga installed, so a real window opens.
    t.DefineCaixaMensagem({});  // the console's own box
    t.start();
    ASSERT_TRUE(PumpUntil([&] { return fake_.Conta("EnviaToken") == 1; }));
    fake_.Empurra(conversa::kMsgOperador, "Leia isto\0"s);
    fake_.Empurra(conversa::kCodigoToken);
    // Nobody has closed the box at this point, so a second token sent proves that the thread did
    // not wait for the operator.
    ASSERT_TRUE(PumpUntil([&] { return fake_.Conta("EnviaToken") == 2; }));
    QMessageBox* caixa = nullptr;
    // The test gets no pointer to the box, so it looks through the visible top-level windows for
    // one with this text. PumpUntil repeats the search until the box appears.
    const auto procura = [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible() && b->text() == QStringLiteral("Leia isto"))
                caixa = b;
        return caixa != nullptr;
    };
    ASSERT_TRUE(PumpUntil(procura)) << "the box is not shown";
    EXPECT_FALSE(caixa->isModal());
    EXPECT_EQ(caixa->windowTitle(), QStringLiteral("Tarvo"));
    // The helper returns the reason why the box cannot be read, so an empty text means success and
    // a failure explains itself.
    EXPECT_EQ(mirante_test::CaixaIlegivel(caixa, QStringLiteral("Leia isto")), "");
    // Closed here so that the window does not stay open into the next tests.
    caixa->close();
}

// No connection result is scripted, so every attempt fails. By the third attempt at least two
// failures have been dealt with, and outside file mode these would have produced ServidorFora and
// the error panel.
TEST_F(ConversationThread, FileModeKeepsRetryingWithoutTouchingTheDisplay)
{
    ThreadConversaTarvo& t = Inicia();
    t.DefineModoArquivo([] { return true; });
    t.start();
    ASSERT_TRUE(PumpUntil([&] { return fake_.Conta("ConectaPipe") >= 3; }));
    EXPECT_TRUE(gui_.eventos.empty());
}

// With no message scripted the thread sits in FRecebe, so Encerra succeeds only if it interrupts
// that wait. DesconectaPipe as the last call shows that the pipe was closed and no new attempt
// followed. TearDown calls Encerra once more, which must also succeed on a finished thread.
TEST_F(ConversationThread, StopsWhileWaitingForAMessage)
{
    fake_.Conexao(0);
    ThreadConversaTarvo& t = Inicia();
    t.start();
    ASSERT_TRUE(PumpUntil([&] { return fake_.Conta("EnviaToken") == 1; }));
    EXPECT_TRUE(t.Encerra(10000));
    EXPECT_EQ(fake_.Chamadas().back(), "DesconectaPipe");
}

// ----- binding real libraries ---------------------------------------------------------------

struct BindCase {
    const char* path;
    // The text of the box alone; its title is the same in all rows.
    const char* caixa;
    const char* aviso;  // the line on standard error; null: none (no path: its chooser told why)
};

// The warnings given to Qt (the program's standard error) while it lives, from any thread.
class AvisosCapturados {
public:
    // Empties the shared list first, so lines from an earlier instance do not count. Qt has one
    // message handler for the whole program, so two instances must not overlap.
    AvisosCapturados()
    {
        std::lock_guard<std::mutex> g(mutex_);
        linhas_.clear();
        anterior_ = qInstallMessageHandler(&AvisosCapturados::Trata);
    }
    // Puts the earlier handler back, so later tests print their warnings as before.
    ~AvisosCapturados() { qInstallMessageHandler(anterior_); }
    std::vector<std::string> Linhas() const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return linhas_;
    }

private:
    // Qt takes a plain function here, which is why the lines are static. They are kept and not
    // passed on, so they do not appear on standard error.
    static void Trata(QtMsgType, const QMessageLogContext&, const QString& texto)
    {
        std::lock_guard<std::mutex> g(mutex_);
        linhas_.push_back(texto.toStdString());
    }
    static inline std::mutex mutex_;
    static inline std::vector<std::string> linhas_;
    QtMessageHandler anterior_ = nullptr;
};

// Each row must give one box and one panel text, and then the thread ends by itself without a call
// to Encerra.
TEST(ConversationBinding, MissingOrIncompleteLibraryIsReportedAndEndsTheThread)
{
    contest::EnsureQtApp();
    const std::string incompleta = DLLMIRANTE_INCOMPLETA_PATH;
    const std::string avisoIncompleta = "Mirante: conversation library " + incompleta + ": entry point EsperaToken missing";
    const BindCase cases[] = {
        {"/nonexistent/libDllMirante.so", "DllMirante.dll não encontrada!",
         "Mirante: conversation library /nonexistent/libDllMirante.so: "},
        {"", "DllMirante.dll não encontrada!", nullptr},
        {DLLMIRANTE_INCOMPLETA_PATH, "DllMirante.dll inválida!", avisoIncompleta.c_str()},  // lacks EsperaToken only
    };
    for (const BindCase& c : cases) {
        // Created before the thread, so that its warning cannot slip past, and anew for each row.
        AvisosCapturados avisos;
        ThreadConversaTarvo t{std::string(c.path)};
        Gui gui;
        gui.Liga(t);
        t.start();
        ASSERT_TRUE(PumpUntil([&] { return t.isFinished(); })) << c.path;
        const std::vector<std::string> esperado = {std::string("Caixa ") + c.caixa + "|Instalação incorreta",
                                                   "MostraPainelErro DllMirante não encontrada!"};
        EXPECT_EQ(gui.eventos, esperado) << c.path;
        const std::vector<std::string> linhas = avisos.Linhas();
        if (c.aviso == nullptr) {
            EXPECT_TRUE(linhas.empty()) << c.path << ": " << (linhas.empty() ? "" : linhas[0]);
        } else {
            ASSERT_EQ(linhas.size(), 1u) << c.path;
            // Compares just the beginning, since the system loader's own reason may follow and its
            // wording varies.
            EXPECT_EQ(linhas[0].rfind(c.aviso, 0), 0u) << linhas[0];
        }
    }
}

// The binding is asserted first because the lines below call through the pointers it fills in.
TEST(ConversationBinding, ShippedLibraryHasTheSixEntryPointsAndTheInterrupt)
{
    BibliotecaConversa lib;
    std::string why;
    ASSERT_EQ(LigaBiblioteca(DLLMIRANTE_PATH, &lib, &why), LigacaoBiblioteca::Ligada) << why;
    EXPECT_NE(lib.EsperaToken, nullptr);
    EXPECT_NE(lib.InterrompeConversa, nullptr);
    // The library refuses what it cannot send, without a connection too.
    EXPECT_LT(lib.EnviaMensagem(20, "7", 4097), 0);
    // A null buffer with a size above zero must be refused, not read.
    EXPECT_LT(lib.EnviaMensagem(20, nullptr, 2), 0);
    int32_t codigo = 0;
    char buf[16];
    EXPECT_LT(lib.RecebeMensagem(&codigo, buf, sizeof buf), 0);
    // A plain name is never looked for on the system's search path.
    EXPECT_EQ(LigaBiblioteca("libDllMirante.so", &lib, &why), LigacaoBiblioteca::NaoEncontrada);
    // The refusal says where the library must be: in the installation's aplic/ folder.
    for (const char* caminho : {"", "libDllMirante.so"}) {
        // Emptied each time, so the reason left by the previous path cannot satisfy the checks.
        why.clear();
        EXPECT_EQ(LigaBiblioteca(caminho, &lib, &why), LigacaoBiblioteca::NaoEncontrada);
        EXPECT_NE(why.find("no library path"), std::string::npos) << why;
        EXPECT_NE(why.find("aplic/"), std::string::npos) << why;
        EXPECT_NE(why.find("TARVO_DIR"), std::string::npos) << why;
    }
}

// ----- the library name in the settings -----------------------------------------------------

class LibrarySetting : public nvtest::ScratchDirTest {
protected:
    LibrarySetting() : nvtest::ScratchDirTest("con-lib") {}
    // Builds a small installation with bin/ and lib/ and a second directory outside it. The files
    // hold a single letter, which is enough because the tests resolve paths and do not load
    // anything.
    void SetUp() override
    {
        nvtest::ScratchDirTest::SetUp();
        ASSERT_EQ(mkdir(Path("bin").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(Path("lib").c_str(), 0700), 0);
        ASSERT_TRUE(nvtest::WriteFile(Path("bin/libDllMirante.so"), "x", 0755));
        ASSERT_TRUE(nvtest::WriteFile(Path("lib/outra.so"), "x", 0755));
        ASSERT_TRUE(nvtest::WriteFile(Path("bin/aberta.so"), "x", 0777));
        outside_ = nvtest::MakeScratchDir("con-lib-out");
        ASSERT_TRUE(nvtest::WriteFile(outside_ + "/fora.so", "x", 0755));
        // The link itself lies inside the installation while its target does not, so checking the
        // name alone would let it through.
        ASSERT_EQ(symlink((outside_ + "/fora.so").c_str(), Path("bin/atalho.so").c_str()), 0);
    }
    void TearDown() override
    {
        // This directory is not below the scratch directory of the base class, so it has to be
        // removed separately.
        nvtest::RemoveTree(outside_);
        nvtest::ScratchDirTest::TearDown();
    }
    std::string outside_;
};

TEST_F(LibrarySetting, LoadsOnlyFromInsideTheInstallation)
{
    // Relative names start from bin/. A step up with ".." is refused even when it stays inside:
    // "../lib/outra.so" fails, while the same file passes by its absolute path. A missing file has
    // a result of its own, apart from a refusal.
    struct {
        std::string ajuste;
        ResolucaoBiblioteca esperado;
        std::string arquivo;  // expected file, relative to the scratch dir
    } cases[] = {
        {"libDllMirante.so", ResolucaoBiblioteca::Aceita, "bin/libDllMirante.so"},
        {"./libDllMirante.so", ResolucaoBiblioteca::Aceita, "bin/libDllMirante.so"},
        {dir_ + "/lib/outra.so", ResolucaoBiblioteca::Aceita, "lib/outra.so"},
        {"../lib/outra.so", ResolucaoBiblioteca::Recusada, ""},
        {"sub/../libDllMirante.so", ResolucaoBiblioteca::Recusada, ""},
        {outside_ + "/fora.so", ResolucaoBiblioteca::Recusada, ""},
        {"atalho.so", ResolucaoBiblioteca::Recusada, ""},  // a link that leads out
        {"aberta.so", ResolucaoBiblioteca::Recusada, ""},  // writable by others
        {"", ResolucaoBiblioteca::Recusada, ""},
        {"lib\nDllMirante.so", ResolucaoBiblioteca::Recusada, ""},
        {"faltando.so", ResolucaoBiblioteca::Ausente, ""},
        {".", ResolucaoBiblioteca::Recusada, ""},  // the directory itself
    };
    for (const auto& c : cases) {
        std::string caminho, why;
        EXPECT_EQ(ResolveBibliotecaConversa(c.ajuste, Path("bin"), dir_, &caminho, &why), c.esperado) << c.ajuste;
        if (c.esperado == ResolucaoBiblioteca::Aceita) {
            // An accepted path comes back with its links resolved. The expected one is resolved
            // too, so the test also holds when the scratch directory is itself reached through a
            // link.
            char real[PATH_MAX];
            ASSERT_NE(realpath(Path(c.arquivo).c_str(), real), nullptr);
            EXPECT_EQ(caminho, real) << c.ajuste;
        } else {
            // Without acceptance the caller gets no path at all, just the reason.
            EXPECT_TRUE(caminho.empty()) << c.ajuste;
            EXPECT_FALSE(why.empty()) << c.ajuste;
        }
    }
}

// ----- the real library against the core simulator ------------------------------------------

class LibraryAgainstSimulator : public nvtest::ScratchDirTest {
protected:
    LibraryAgainstSimulator() : nvtest::ScratchDirTest("con-sim") {}
    void SetUp() override
    {
        nvtest::ScratchDirTest::SetUp();
        contest::EnsureQtApp();
    }
    // Ends a simulator left running by a failed test or by one that keeps serving, before its
    // scratch directory is removed.
    void TearDown() override
    {
        contest::KillCoreSim(pid_);
        nvtest::ScratchDirTest::TearDown();
    }
    // A fatal check in a helper leaves only the helper, so the calling test goes on even if the
    // simulator did not start.
    void StartSimulator(const std::vector<std::string>& steps)
    {
        ASSERT_EQ(contest::SpawnCoreSim(dir_, "20000", steps, Path("sim.out"), &pid_), 0);
    }
    // Polls without blocking, because the event loop must keep running for the console's signals
    // to be handled while the simulator works. Returns the exit code, or -1 on a timeout or when a
    // signal ended the process.
    int WaitSimulator()
    {
        int status = -1;
        const bool ended = PumpUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 60000);
        if (!ended) return -1;
        // The process has been collected and its number may be reused, so TearDown must not be
        // given it.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The shipped library copied into the scratch directory: a file of its own is loaded as a new
    // instance, so what an earlier test left in the library (an interrupt nobody waited for, the
    // wake event, the endpoint directory) never reaches this test's conversation.
    std::string FreshLibrary(const std::string& nome = "libDllMirante.so")
    {
        const std::string copy = Path(nome);
        EXPECT_TRUE(nvtest::WriteFile(copy, nvtest::ReadFile(DLLMIRANTE_PATH), 0700));
        return copy;
    }
    pid_t pid_ = -1;
};

TEST_F(LibraryAgainstSimulator, RequestsGoOnePerTokenAndProcessListsArrive)
{
    nvtest::ScopedEnv tarvoDir("TARVO_DIR", dir_.c_str());
    // Four tokens carry four requests: the thread's own request 26 goes first, followed by the
    // three that the operator queues below.
    StartSimulator({"--console-accept", "--console-line", "linha 1", "--console-running", "7:modA,8:DrvCom modA",
                    "--console-token", "--console-token", "--console-token", "--console-token",
                    "--console-disconnect"});
    std::string caminho, why;
    ThreadConversaTarvo t{FreshLibrary()};
    Gui gui;
    gui.Liga(t);
    // The operator asks while the first console line is handled: after the conversation began.
    gui.aoLinha = [&](const QString&) {
        t.Requisicoes().PedeReinicioProcesso(7);
        t.Requisicoes().PedeComandoProcesso(8, 21);
        t.Requisicoes().PedeLimpezaChaves(-1);
    };
    t.start();
    ASSERT_EQ(WaitSimulator(), 0) << nvtest::ReadFile(Path("sim.out"));
    // After the conversation, the server is down again (the simulator's pipe has gone).
    auto foraDepois = [&] {
        // The search for the error panel starts at the connection, since the same text may have
        // been recorded earlier, before the pipe existed. If there was no connection yet, both
        // searches reach the end and the result is false.
        auto noAr = std::find(gui.eventos.begin(), gui.eventos.end(), "ServidorNoAr");
        return std::find(noAr, gui.eventos.end(), "MostraPainelErro Tarvo não ativo") != gui.eventos.end();
    };
    ASSERT_TRUE(PumpUntil(foraDepois));
    EXPECT_TRUE(t.Encerra(10000));

    const std::string out = nvtest::ReadFile(Path("sim.out"));
    // The line "linha 1" has seven characters and goes out with its NUL, hence length=8.
    const std::string esperado =
        "console ready pipe=Tarvo/pipes/mirante\n"
        "console connected\n"
        "console token received\n"
        "console sent code=4 length=8\n"
        "console sent process-list code=3 count=2\n"
        // What this conversation already carried is not sent twice.
        "console request code=26 value=0\n"
        "console token received\n"
        "console request code=20 value=7\n"
        "console token received\n"
        "console request code=21 value=8\n"
        "console token received\n"
        "console request code=25 value=-1\n"
        "console token received\n"
        "console disconnected\n";
    EXPECT_EQ(out, esperado);
    // A process list arrives as an opening "I", one "P" entry for each process and a closing "F",
    // so a count of 2 gives four events.
    const std::vector<std::string> eventos = {
        "ServidorNoAr",
        "MostraSincronizando",
        "TrataLinhaConsole linha 1",
        "TrataListaProcessos I||0",
        "TrataListaProcessos P 7|modA|0",
        "TrataListaProcessos P 8|DrvCom modA|0",
        "TrataListaProcessos F||0",
    };
    // The console may try before the simulator's pipe exists, and connect once more while the
    // simulator ends: look at the first conversation.
    auto inicio = std::find(gui.eventos.begin(), gui.eventos.end(), "ServidorNoAr");
    // Checked first, because the comparison below steps forward by that many events.
    ASSERT_GE(gui.eventos.end() - inicio, long(eventos.size()));
    EXPECT_EQ(std::vector<std::string>(inicio, inicio + long(eventos.size())), eventos);
}

}  // namespace

// A console started again while the simulator serves on: its first request asks for the lists,
// and the latest console line comes again, so the panels leave "Sincronizando...".
TEST_F(LibraryAgainstSimulator, AConsoleStartedAgainGetsTheLinesAndListsAgain)
{
    nvtest::ScopedEnv tarvoDir("TARVO_DIR", dir_.c_str());
    // One simulator serves both consoles and is still running when the test ends; TearDown stops
    // it.
    StartSimulator({"--console-accept", "--console-line", "linha 1", "--console-running", "7:modA",
                    "--console-serve", "0"});
    for (int vez = 0; vez < 2; ++vez) {
        SCOPED_TRACE(vez);
        // Another file each time: a new process's library, not the one that was interrupted.
        ThreadConversaTarvo t{FreshLibrary("libDllMirante" + std::to_string(vez) + ".so")};
        Gui gui;
        gui.Liga(t);
        t.start();
        ASSERT_TRUE(PumpUntil([&] { return gui.Conta("TrataLinhaConsole linha 1") >= 1; }, 30000))
            << nvtest::ReadFile(Path("sim.out"));
        ASSERT_TRUE(PumpUntil([&] { return gui.Conta("TrataListaProcessos P 7|modA|0") >= 1; }, 30000));
        // The first console must have left before the second one connects, so the thread is ended
        // inside the loop.
        EXPECT_TRUE(t.Encerra(10000));
    }
    // The second console got the line only because it asked: the simulator sent it once before.
    const std::string out = nvtest::ReadFile(Path("sim.out"));
    // A disconnection directly followed by a connection marks where the second conversation
    // begins.
    const size_t segunda = out.find("console disconnected\nconsole connected\n");
    ASSERT_NE(segunda, std::string::npos) << out;
    // Searching from that point on keeps the first conversation's output from satisfying the
    // check. The line and the list must come right after request 26.
    EXPECT_NE(out.find("console request code=26 value=0\nconsole sent code=4 length=8\n"
                       "console sent process-list code=3 count=1\n",
                       segunda),
              std::string::npos)
        << out;
}
