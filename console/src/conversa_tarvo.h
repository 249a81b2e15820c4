// conversa_tarvo.h - the console's conversation with the server (UnThreadConversaTarvo).
//
// One worker thread, ThreadConversaTarvo, owns the conversation library for the life of the
// process: it binds the library, connects, hands the token to the server, receives the server's
// messages and hands each one to the GUI thread, and, each time the server returns the token,
// sends at most one queued operator request (requisicoes.h); the first request of every
// conversation asks the server for its process lists and latest console line again (26), so that
// a console started while the server runs gets them. While the server cannot be reached
// it reports the server as down and tries again every 500 ms.
//
// The library is loaded with dlopen from the name in the console's settings. The name is checked
// first (ResolveBibliotecaConversa): a plain file name is looked for in the program's directory,
// a relative path is taken from there, and the file found must lie inside the installation,
// be a regular file and be writable by nobody but its owner (this user or root). The library is
// never looked for on the system's search path, and no name that the server or another outside
// input supplies is ever loaded.
//
// Hand-over to the GUI: every effect on the GUI runs on the GUI thread while the conversation
// thread waits for it, so messages are handled one at a time in arrival order. The effects are
// the signals below, emitted on the GUI thread: the main form connects them (a direct connection
// is enough, the emission already happens on its thread):
//   servidorNoAr, then mostraSincronizando     a conversation has begun
//   servidorFora, then mostraPainelErro("Tarvo não ativo")
//                                              the server cannot be reached (not in file mode)
//   mostraPainelErro("DllMirante não encontrada!")
//                                              the library is missing or invalid (after its box)
//   linhaConsole(text)                         message 4: one console line (not empty)
//   listaProcessos(record, name, flag)         messages 3 (flag 0) and 6 (flag 1)
// Message boxes (message 5, caption "Tarvo"; the library errors, caption "Instalação
// incorreta") go through DefineCaixaMensagem's function. By default a message for the operator is
// a box left open on its own, so that the conversation (and the server's token) goes on while it
// is read; a library error is a modal box (there is no conversation then).
// Received texts are Latin-1 bytes; the signals carry them as QString (fromLatin1). A message for
// the operator has its card numbers masked, as the console lines have (console_text.h).
//
// Thread-safety: construct, configure and start on the GUI thread; Requisicoes() is safe from any
// thread; Encerra and the destructor on the GUI thread. The library is called only from the
// conversation thread (InterrompeConversa, when the library has it, from the GUI thread).
#pragma once

#include <QString>
#include <QThread>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "dll_mirante.h"
#include "requisicoes.h"

// Entry points of the conversation library; the first six are required, in this order.
struct BibliotecaConversa {
    // Typed from the library's own declarations (dll_mirante.h).
    using FnSimples = decltype(&::ConectaPipe);
    using FnEnvia = decltype(&::EnviaMensagem);
    using FnRecebe = decltype(&::RecebeMensagem);
    using FnInterrompe = decltype(&::InterrompeConversa);
    static_assert(std::is_same_v<FnSimples, decltype(&::EnviaToken)> &&
                  std::is_same_v<FnSimples, decltype(&::EsperaToken)> &&
                  std::is_same_v<FnSimples, decltype(&::DesconectaPipe)>);

    FnSimples ConectaPipe = nullptr;
    FnSimples EnviaToken = nullptr;
    FnSimples EsperaToken = nullptr;  // required, never called
    FnEnvia EnviaMensagem = nullptr;
    FnRecebe RecebeMensagem = nullptr;
    FnSimples DesconectaPipe = nullptr;
    FnInterrompe InterrompeConversa = nullptr;  // optional: ends a waiting RecebeMensagem
    void* handle = nullptr;
};

// Export names, in binding order.
extern const char* const kNomesEntradasConversa[6];
inline constexpr char kNomeEntradaInterrupcao[] = "InterrompeConversa";
inline constexpr char kBibliotecaConversaPadrao[] = "libDllMirante.so";

// Said with every refusal of the library's place: where an installation keeps it.
inline constexpr char kDicaLocalBiblioteca[] =
    "the conversation library is loaded only from inside the installation: put Mirante and "
    "libDllMirante.so in the installation's aplic/ folder and run it from there (or set TARVO_DIR "
    "to the installation)";

enum class LigacaoBiblioteca { Ligada, NaoEncontrada, Invalida };

// dlopen (immediate binding, local symbols) and look up the six entry points. A library that
// lacks one is closed again and reported invalid. why (may be null) gets a one-line reason.
LigacaoBiblioteca LigaBiblioteca(const std::string& caminho, BibliotecaConversa* out, std::string* why);

enum class ResolucaoBiblioteca { Aceita, Ausente, Recusada };

// Checks the settings' library name and gives the file to load (canonical path). programDir:
// the console program's directory; installRoot: the installation's root (the file must lie
// inside it). Ausente when no such file exists, Recusada when the name or the file breaks the
// rules above; why (may be null) says which.
ResolucaoBiblioteca ResolveBibliotecaConversa(const std::string& ajuste, const std::string& programDir,
                                              const std::string& installRoot, std::string* caminho,
                                              std::string* why);

// Splits a received payload into its two texts: Texto1 up to the first NUL; Texto2 after it, up
// to the next NUL or the end, read only when at least two bytes follow the NUL. Never reads past
// recebido bytes nor past kTamanhoBufferConversa.
void SeparaMensagem(const uint8_t* buffer, int32_t recebido, std::string* texto1, std::string* texto2);

inline constexpr int32_t kTamanhoBufferConversa = 4096;
inline constexpr int kIntervaloReconexaoMs = 500;

class ThreadConversaTarvo : public QThread {
    Q_OBJECT

public:
    // Binds the library at caminho when the thread starts (empty: reported as not found).
    explicit ThreadConversaTarvo(std::string caminho, QObject* parent = nullptr);
    // Uses entry points already bound (tests, or a caller that binds itself).
    explicit ThreadConversaTarvo(const BibliotecaConversa& ligada, QObject* parent = nullptr);
    ~ThreadConversaTarvo() override;

    ListaRequisicoes& Requisicoes() { return requisicoes_; }

    // Whether the console is in file mode (read on the GUI thread at each failed connection);
    // by default never.
    void DefineModoArquivo(std::function<bool()> modoArquivo);
    // Shows a modal message box (text, caption) on the GUI thread.
    void DefineCaixaMensagem(std::function<void(const QString&, const QString&)> caixa);
    // Shows a message for the operator (text, caption) on the GUI thread and returns at once
    // (the main form's box); used when DefineCaixaMensagem gave none.
    void DefineCaixaOperador(std::function<void(const QString&, const QString&)> caixa);

    // Stops the thread: a hand-over in progress is abandoned, the reconnection wait ends, and a
    // waiting receive is interrupted when the library offers InterrompeConversa. Waits up to
    // limiteMs for the thread to end; true when it has.
    bool Encerra(int limiteMs);

    // The last received length and texts (valid while a GUI handler runs).
    int32_t Recebido() const { return recebido_; }

signals:
    void servidorNoAr();
    void mostraSincronizando();
    void servidorFora();
    void mostraPainelErro(const QString& texto);
    void linhaConsole(const QString& texto);
    void listaProcessos(const QString& registro, const QString& nome, int flag);

protected:
    void run() override;  // Execute

private:
    struct Entrega;

    int32_t ConversaComServidor();
    void TrataMensagem(int32_t codigo);
    void EnviaRequisicaoPendente();
    void ReportaBiblioteca(const QString& texto);
    // Runs fn on the GUI thread and waits; false when the thread is being stopped.
    bool NaGui(std::function<void()> fn);
    // Sleeps ms; false when the thread is being stopped.
    bool Dorme(int ms);
    bool Parando();

    std::string caminho_;
    bool jaLigada_ = false;
    BibliotecaConversa lib_;
    ListaRequisicoes requisicoes_;
    std::function<bool()> modoArquivo_;
    std::function<void(const QString&, const QString&)> caixa_;
    std::function<void(const QString&, const QString&)> caixaOperador_;

    uint8_t buffer_[kTamanhoBufferConversa] = {};
    int32_t recebido_ = 0;
    std::string texto1_;
    std::string texto2_;

    std::mutex estado_;
    std::condition_variable acorda_;
    bool parar_ = false;
    std::shared_ptr<Entrega> entrega_;
};
