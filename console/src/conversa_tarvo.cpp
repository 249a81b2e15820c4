// conversa_tarvo.cpp - the conversation thread, the library binding and the message split.
#include "conversa_tarvo.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMessageBox>
#include <QMetaObject>
#include <QtGlobal>

#include <chrono>
#include <cstdlib>

#include "console_text.h"
#include "conversa_pipe.h"
#include "mirante_widgets.h"

// Runs the console's side of a token conversation through a library bound at run time.
// ResolveBibliotecaConversa vets a configured name and yields a canonical path, LigaBiblioteca
// turns a path into function pointers, and run connects, converses and reconnects with them.
// Received bytes go from buffer_ through SeparaMensagem to TrataMensagem, which passes copies to
// the GUI thread by NaGui. The two threads share parar_ and entrega_ under estado_, while the
// flags of a single hand-over have their own mutex in Entrega. The callbacks are read inside
// NaGui's functions, on the GUI thread that sets them.
const char* const kNomesEntradasConversa[6] = {"ConectaPipe",   "EnviaToken",     "EsperaToken",
                                               "EnviaMensagem", "RecebeMensagem", "DesconectaPipe"};

namespace {

const char kTextoBibliotecaAusente[] = "DllMirante.dll não encontrada!";
const char kTextoBibliotecaInvalida[] = "DllMirante.dll inválida!";
const char kTituloInstalacao[] = "Instalação incorreta";
const char kPainelBiblioteca[] = "DllMirante não encontrada!";
const char kPainelTarvoFora[] = "Tarvo não ativo";
const char kTituloMensagemServidor[] = "Tarvo";

void Motivo(std::string* why, const std::string& text)
{
    if (why != nullptr) *why = text;
}

// Follows symbolic links and removes "." and ".." through realpath, which needs the path to exist.
// The empty string stands for any failure, so callers test for it before they compare paths.
std::string Canonico(const std::string& path)
{
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) == nullptr) return std::string();
    return buf;
}

void CaixaPadrao(const QString& texto, const QString& titulo)
{
    QMessageBox box(QMessageBox::NoIcon, titulo, texto, QMessageBox::Ok);
    box.exec();
}

// A message for the operator: a box that stays open on its own while the conversation goes on
// (a modal one would keep the server's token until the operator closes it).
void CaixaOperador(const QString& texto, const QString& titulo)
{
    auto* box = new QMessageBox(QMessageBox::Information, titulo, texto, QMessageBox::Ok);
    // No pointer to the box is kept after this function returns, so closing it has to free it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    // The text comes from the server; as plain text, anything that looks like markup is shown
    // literally instead of being rendered.
    box->setTextFormat(Qt::PlainText);
    mirante::CoresCaixaMensagem(box);
    box->adjustSize();
    box->show();
}

}  // namespace

// ----- binding ------------------------------------------------------------------------------

LigacaoBiblioteca LigaBiblioteca(const std::string& caminho, BibliotecaConversa* out, std::string* why)
{
    *out = BibliotecaConversa();
    if (caminho.empty() || caminho.find('/') == std::string::npos) {
        // Without a slash dlopen would search the system's paths: never.
        Motivo(why, std::string("no library path; ") + kDicaLocalBiblioteca);
        return LigacaoBiblioteca::NaoEncontrada;
    }
    void* h = dlopen(caminho.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char* e = dlerror();
        Motivo(why, e != nullptr ? e : "dlopen failed");
        return LigacaoBiblioteca::NaoEncontrada;
    }
    void* entradas[6];
    for (int i = 0; i < 6; ++i) {
        entradas[i] = dlsym(h, kNomesEntradasConversa[i]);
        if (entradas[i] == nullptr) {
            Motivo(why, std::string("entry point ") + kNomesEntradasConversa[i] + " missing");
            dlclose(h);
            return LigacaoBiblioteca::Invalida;
        }
    }
    // Filled in after all six names were found, so a failed binding leaves *out with null
    // pointers. The indexes follow kNomesEntradasConversa: a change of order there must be made
    // here too.
    out->ConectaPipe = reinterpret_cast<BibliotecaConversa::FnSimples>(entradas[0]);
    out->EnviaToken = reinterpret_cast<BibliotecaConversa::FnSimples>(entradas[1]);
    out->EsperaToken = reinterpret_cast<BibliotecaConversa::FnSimples>(entradas[2]);
    out->EnviaMensagem = reinterpret_cast<BibliotecaConversa::FnEnvia>(entradas[3]);
    out->RecebeMensagem = reinterpret_cast<BibliotecaConversa::FnRecebe>(entradas[4]);
    out->DesconectaPipe = reinterpret_cast<BibliotecaConversa::FnSimples>(entradas[5]);
    // A null result is accepted here; Encerra tests the pointer before it calls.
    out->InterrompeConversa =
        reinterpret_cast<BibliotecaConversa::FnInterrompe>(dlsym(h, kNomeEntradaInterrupcao));
    out->handle = h;
    return LigacaoBiblioteca::Ligada;
}

ResolucaoBiblioteca ResolveBibliotecaConversa(const std::string& ajuste, const std::string& programDir,
                                              const std::string& installRoot, std::string* caminho,
                                              std::string* why)
{
    caminho->clear();
    if (ajuste.empty()) {
        Motivo(why, "empty library name");
        return ResolucaoBiblioteca::Recusada;
    }
    for (unsigned char c : ajuste) {
        if (c < 0x20 || c == 0x7F) {
            Motivo(why, "control character in the library name");
            return ResolucaoBiblioteca::Recusada;
        }
    }
    std::string candidato;
    if (ajuste[0] == '/') {
        candidato = ajuste;
    } else {
        // Relative names are taken from the program's directory and never climb out of it.
        size_t inicio = 0;
        // Compares whole path components: "a/../b" is refused at its second one, while "a..b"
        // passes. After the last component inicio becomes size + 1, which ends the loop.
        while (inicio <= ajuste.size()) {
            size_t fim = ajuste.find('/', inicio);
            if (fim == std::string::npos) fim = ajuste.size();
            if (ajuste.compare(inicio, fim - inicio, "..") == 0) {
                Motivo(why, "\"..\" in the library name");
                return ResolucaoBiblioteca::Recusada;
            }
            inicio = fim + 1;
        }
        if (programDir.empty()) {
            Motivo(why, "no program directory");
            return ResolucaoBiblioteca::Recusada;
        }
        candidato = programDir + "/" + ajuste;
    }
    // Root and candidate are both made canonical before the comparison, so a link inside the
    // installation that points elsewhere is judged by its target.
    const std::string raiz = Canonico(installRoot);
    if (raiz.empty()) {
        Motivo(why, "installation directory not found: " + installRoot);
        return ResolucaoBiblioteca::Recusada;
    }
    const std::string real = Canonico(candidato);
    if (real.empty()) {
        Motivo(why, "library not found: " + candidato);
        return ResolucaoBiblioteca::Ausente;
    }
    // The added slash stops a sibling directory from matching: with root "/opt/a", the file
    // "/opt/ab/x.so" does not start with "/opt/a/". A root of "/" already ends in one.
    const std::string prefixo = raiz == "/" ? raiz : raiz + "/";
    if (real.compare(0, prefixo.size(), prefixo) != 0) {
        Motivo(why, "library outside the installation: " + real);
        return ResolucaoBiblioteca::Recusada;
    }
    struct stat st;
    if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Motivo(why, "library is not a regular file: " + real);
        return ResolucaoBiblioteca::Recusada;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != geteuid() && st.st_uid != 0)) {
        Motivo(why, "library writable by others or owned by another user: " + real);
        return ResolucaoBiblioteca::Recusada;
    }
    *caminho = real;
    return ResolucaoBiblioteca::Aceita;
}

// ----- message split ------------------------------------------------------------------------

void SeparaMensagem(const uint8_t* buffer, int32_t recebido, std::string* texto1, std::string* texto2)
{
    texto1->clear();
    texto2->clear();
    int32_t n = recebido;
    // A negative length, which is how a failed receive is reported, counts as no bytes and leaves
    // both texts empty.
    if (n < 0) n = 0;
    if (n > kTamanhoBufferConversa) n = kTamanhoBufferConversa;
    int32_t i = 0;  // 0-based: byte i is position i + 1
    while (i < n && buffer[i] != 0) texto1->push_back(static_cast<char>(buffer[i++]));
    // With "ab", NUL, "cd" the length is 5 and i becomes 3, so 4 < 5 and Texto2 is "cd". With a
    // single byte after the NUL the length is 4, the test 4 < 4 fails and Texto2 stays empty.
    ++i;  // skip the separator; Texto2 only when its position (i + 1) is below the length
    if (i + 1 < n) {
        while (i < n && buffer[i] != 0) texto2->push_back(static_cast<char>(buffer[i++]));
    }
}

// ----- the thread ---------------------------------------------------------------------------

struct ThreadConversaTarvo::Entrega {
    // The mutex guards both flags. The object is held by shared_ptr, because a queued function may
    // still refer to it after the waiting thread has given up and gone on.
    std::mutex m;
    std::condition_variable cv;
    bool feita = false;
    bool cancelada = false;
};

ThreadConversaTarvo::ThreadConversaTarvo(std::string caminho, QObject* parent)
    : QThread(parent), caminho_(std::move(caminho))
{
}

ThreadConversaTarvo::ThreadConversaTarvo(const BibliotecaConversa& ligada, QObject* parent)
    : QThread(parent), jaLigada_(true), lib_(ligada)
{
}

ThreadConversaTarvo::~ThreadConversaTarvo()
{
    // The thread uses this object's members, so the destructor must not return while it runs;
    // hence the unlimited wait after terminate.
    if (!Encerra(5000)) {
        // A library that cannot be interrupted keeps its receive waiting: the process is ending.
        qWarning("Mirante: conversation thread did not stop; terminating it");
        terminate();
        wait();
    }
}

void ThreadConversaTarvo::DefineModoArquivo(std::function<bool()> modoArquivo)
{
    modoArquivo_ = std::move(modoArquivo);
}

void ThreadConversaTarvo::DefineCaixaOperador(std::function<void(const QString&, const QString&)> caixa)
{
    caixaOperador_ = std::move(caixa);
}

void ThreadConversaTarvo::DefineCaixaMensagem(std::function<void(const QString&, const QString&)> caixa)
{
    caixa_ = std::move(caixa);
}

bool ThreadConversaTarvo::Parando()
{
    std::lock_guard<std::mutex> guard(estado_);
    return parar_;
}

bool ThreadConversaTarvo::Encerra(int limiteMs)
{
    if (!isRunning()) return true;
    std::shared_ptr<Entrega> entrega;
    {
        // Setting parar_ and copying entrega_ under one lock leaves no gap: NaGui either sees the
        // stop and queues nothing, or has already published the hand-over that is cancelled below.
        std::lock_guard<std::mutex> guard(estado_);
        parar_ = true;
        entrega = entrega_;
    }
    acorda_.notify_all();
    // The caller is the GUI thread, which cannot run the queued function while it sits in wait
    // below. Without this cancellation both threads would wait for each other until limiteMs ran
    // out.
    if (entrega) {
        std::lock_guard<std::mutex> guard(entrega->m);
        entrega->cancelada = true;
        entrega->cv.notify_all();
    }
    if (lib_.InterrompeConversa != nullptr) lib_.InterrompeConversa();
    // False means the time ran out with the thread still running; parar_ stays set, so the thread
    // still ends at its next check.
    return wait(QDeadlineTimer(limiteMs));
}

bool ThreadConversaTarvo::NaGui(std::function<void()> fn)
{
    auto entrega = std::make_shared<Entrega>();
    {
        std::lock_guard<std::mutex> guard(estado_);
        if (parar_) return false;
        entrega_ = entrega;
    }
    // A QThread object belongs to the thread that created it, not to the one it runs. Using this
    // as context therefore queues the function to the GUI thread's event loop.
    QMetaObject::invokeMethod(
        this,
        [entrega, fn] {
            {
                std::lock_guard<std::mutex> guard(entrega->m);
                if (entrega->cancelada) return;
            }
            // Runs with the mutex released: fn may open a modal box with its own event loop, and
            // Encerra called from there must be able to lock entrega->m.
            fn();
            std::lock_guard<std::mutex> guard(entrega->m);
            entrega->feita = true;
            entrega->cv.notify_all();
        },
        Qt::QueuedConnection);
    bool feita;
    {
        std::unique_lock<std::mutex> lk(entrega->m);
        entrega->cv.wait(lk, [&] { return entrega->feita || entrega->cancelada; });
        // Stays false if the wait was cancelled while fn was still running, so false does not
        // prove that fn had no effect.
        feita = entrega->feita;
        entrega->cancelada = true;  // a hand-over that has not run yet never runs
    }
    // Taken after entrega->m was released; here, as in Encerra, the two mutexes are not held
    // together, which rules out a deadlock between them.
    std::lock_guard<std::mutex> guard(estado_);
    if (entrega_ == entrega) entrega_.reset();
    return feita;
}

bool ThreadConversaTarvo::Dorme(int ms)
{
    std::unique_lock<std::mutex> lk(estado_);
    // The predicate is tested before the wait starts and again at each wake-up, so a stop
    // requested earlier returns at once and a spurious wake-up does not shorten the pause.
    acorda_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return parar_; });
    return !parar_;
}

void ThreadConversaTarvo::ReportaBiblioteca(const QString& texto)
{
    NaGui([this, texto] {
        if (caixa_) caixa_(texto, QString::fromUtf8(kTituloInstalacao));
        else CaixaPadrao(texto, QString::fromUtf8(kTituloInstalacao));
        emit mostraPainelErro(QString::fromUtf8(kPainelBiblioteca));
    });
}

void ThreadConversaTarvo::run()
{
    if (!jaLigada_) {
        std::string why;
        const LigacaoBiblioteca r = LigaBiblioteca(caminho_, &lib_, &why);
        if (r != LigacaoBiblioteca::Ligada) {
            // Without a path the one who chose none has already said why (mirante_app.cpp).
            if (!caminho_.empty()) qWarning("Mirante: conversation library %s: %s", caminho_.c_str(), why.c_str());
            ReportaBiblioteca(QString::fromUtf8(r == LigacaoBiblioteca::Invalida ? kTextoBibliotecaInvalida
                                                                                  : kTextoBibliotecaAusente));
            // Ends the thread for good: a library that did not bind is not tried again, unlike a
            // server that does not answer.
            return;
        }
    }
    while (!Parando()) {
        if (lib_.ConectaPipe() == 0) {
            // Returns on a negative library result or on a stop, so each successful ConectaPipe is
            // followed by one DesconectaPipe. The loop then reconnects without a pause; the 500 ms
            // wait applies to failed connections.
            ConversaComServidor();
            lib_.DesconectaPipe();
            continue;
        }
        // In file mode the function returns early but still counts as delivered, so the thread
        // goes on retrying in silence. A false result means that the thread is being stopped.
        const bool entregue = NaGui([this] {
            if (modoArquivo_ && modoArquivo_()) return;
            emit servidorFora();
            emit mostraPainelErro(QString::fromUtf8(kPainelTarvoFora));
        });
        if (!entregue || !Dorme(kIntervaloReconexaoMs)) break;
    }
}

int32_t ThreadConversaTarvo::ConversaComServidor()
{
    if (!NaGui([this] {
            emit servidorNoAr();
            emit mostraSincronizando();
        }))
        return -1;
    int32_t r = lib_.EnviaToken();
    if (r < 0) return r;
    requisicoes_.Esvazia();
    // A console that was restarted knows nothing yet: the first token asks the server for its
    // lists and its latest console line again (the panels stay on "Sincronizando..." until a line).
    requisicoes_.PedeListas();
    for (;;) {
        int32_t codigo = -1;
        r = lib_.RecebeMensagem(&codigo, reinterpret_cast<char*>(buffer_), kTamanhoBufferConversa);
        // No lock guards recebido_, the buffer or the texts: a GUI handler reads them while this
        // thread is waiting in NaGui.
        recebido_ = r;
        if (r < 0) return r;
        SeparaMensagem(buffer_, recebido_, &texto1_, &texto2_);
        if (codigo == conversa::kCodigoToken) {
            // One request at most goes out before the token is handed back. Its send result is not
            // looked at; the state of the connection is judged by EnviaToken and RecebeMensagem.
            EnviaRequisicaoPendente();
            r = lib_.EnviaToken();
            if (r < 0) return r;
            continue;
        }
        TrataMensagem(codigo);
        // TrataMensagem does not report an abandoned hand-over, so the stop is noticed here,
        // before the next receive can block.
        if (Parando()) return -1;
    }
}

void ThreadConversaTarvo::TrataMensagem(int32_t codigo)
{
    // The lambdas below capture these strings by value, so a function left in the GUI queue does
    // not depend on texto1_ and texto2_, which the next message overwrites.
    const QString t1 = QString::fromLatin1(texto1_.data(), static_cast<qsizetype>(texto1_.size()));
    const QString t2 = QString::fromLatin1(texto2_.data(), static_cast<qsizetype>(texto2_.size()));
    switch (codigo) {
    case conversa::kMsgProcessoAtivo:
    case conversa::kMsgProcessoDesativado: {
        const int flag = codigo == conversa::kMsgProcessoAtivo ? 0 : 1;
        NaGui([this, t1, t2, flag] { emit listaProcessos(t1, t2, flag); });
        break;
    }
    case conversa::kMsgLinhaConsole:
        if (!t1.isEmpty()) NaGui([this, t1] { emit linhaConsole(t1); });
        break;
    case conversa::kMsgOperador:
        if (!t1.isEmpty()) {
            // Shown as the console lines are: never a card number in clear.
            const QString texto = mirante::MascaraNumerosCartao(t1);
            NaGui([this, texto] {
                // A function set by DefineCaixaMensagem takes precedence for operator messages as
                // well as library errors. If it shows a modal box, this thread waits, and the
                // token with it, until the box closes.
                if (caixa_) caixa_(texto, QString::fromUtf8(kTituloMensagemServidor));
                else if (caixaOperador_) caixaOperador_(texto, QString::fromUtf8(kTituloMensagemServidor));
                else CaixaOperador(texto, QString::fromUtf8(kTituloMensagemServidor));
            });
        }
        break;
    default:
        break;  // codes outside the protocol are ignored
    }
}

// Called while the console holds the token, before ConversaComServidor gives it back. Three queued
// requests therefore need three tokens, and an empty list lets the token go back at once.
void ThreadConversaTarvo::EnviaRequisicaoPendente()
{
    // Taken off the list before it is sent: never sent twice; lost if the send fails.
    RequisicaoPendente req;
    if (!requisicoes_.RetiraPrimeira(&req)) return;
    char envio[kTamanhoBufferConversa];
    const size_t n = FormataValorRequisicao(req.Valor, envio, sizeof envio);
    lib_.EnviaMensagem(req.Codigo, envio, static_cast<int32_t>(n));
}
