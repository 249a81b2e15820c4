// mirante_app.h - the console program put together: the main form, the module panels, the
// process table and its manager, the restart popup, the more-messages window, the service
// control and the conversation thread, wired to one another.
//
// Order of life, as the console has it: the forms exist from the start (the splash shows for one
// second); when the splash closes, the panel painter is created and the conversation thread
// starts. The thread's reports reach the main form on the GUI thread (servidorNoAr ->
// ServidorNoAr, servidorFora -> ServidorFora, mostraSincronizando, mostraPainelErro, linhaConsole
// -> TrataLinhaConsole, listaProcessos -> TrataListaProcessos); the operator's requests (restart,
// activate, deactivate, key clearing) go to the thread's request queue after their confirmation.
// At the end the thread is stopped before any form goes.
//
// The conversation library is the one named in console.ini ([Instalacao] BibliotecaConversa),
// checked by ResolveBibliotecaConversa against the program's directory and the installation's
// root; a refused or missing name leaves the thread without a library (it reports it as not
// found). The installation's root is TARVO_DIR when set, else the parent of the console's
// working directory (a folder of the installation, beside config/, etc/ and audit/), unless given
// (ConsoleMirante::RaizInstalacao).
//
// Thread-safety: construct, use and destroy on the GUI thread.
#pragma once

#include <QObject>
#include <QPoint>
#include <QString>

#include <functional>
#include <memory>
#include <string>

#include "gerenciamento_processos.h"
#include "mirante_plugins.h"
#include "reiniciar_modulo.h"

class ThreadConversaTarvo;
class ServicoTarvo;

namespace mirante {

class TFrmMirante;
class TFrmDisplayMaisMsgs;
class TDesignGraficoModulos;
class TabelasNomes;

struct OpcoesMirante {
    const TabelasNomes* nomes = nullptr;  // null: the installation's tables
    QString diretorioCorrente;            // empty: the process's working directory
    QString diretorioPrograma;            // where the program (and its library) lie
    QString raizInstalacao;               // empty: ConsoleMirante::RaizInstalacao
    // Message boxes of the conversation (operator messages, library errors); null: a modal box.
    std::function<void(const QString&, const QString&)> caixaMensagem;
};

class MiranteAplicacao : public QObject {
    Q_OBJECT

public:
    explicit MiranteAplicacao(const OpcoesMirante& opcoes);
    ~MiranteAplicacao() override;

    // Program start: the splash, then the main form (see TFrmMirante::Inicia).
    void Inicia();
    // The splash is over: painter and conversation thread (the splash timer's action).
    void AoFecharSplash();

    TFrmMirante& Form() { return *form_; }
    TDesignGraficoModulos* Pintor() const { return pintor_; }
    TabelaProcessos& Processos() { return tabela_; }
    FrmReiniciarModulo& Popup() { return *popup_; }
    FrmGerenciaProcessos& Gerencia() { return *gerencia_; }
    TFrmDisplayMaisMsgs& MaisMsgs() { return *maisMsgs_; }
    ThreadConversaTarvo* Conversa() const { return conversa_.get(); }
    // The library file the thread loads (empty: none acceptable was found).
    const std::string& CaminhoBiblioteca() const { return caminhoBiblioteca_; }

    // Where the mouse is when a refresh image is clicked (tests give their own point).
    void DefinePosicaoMouse(std::function<QPoint()> f) { posicaoMouse_ = std::move(f); }

private:
    class Adaptador;
    class DialogosForm;

    void AbrePopupRefresh(const QString& nome, const QString& textoIF);

    OpcoesMirante opcoes_;
    std::unique_ptr<Adaptador> adaptador_;
    TabelaProcessos tabela_;
    std::unique_ptr<DialogosForm> dialogos_;
    std::unique_ptr<ComandosProcesso> comandos_;
    std::unique_ptr<TFrmMirante> form_;
    FrmReiniciarModulo* popup_ = nullptr;       // child window of the form
    FrmGerenciaProcessos* gerencia_ = nullptr;  // child window of the form
    TFrmDisplayMaisMsgs* maisMsgs_ = nullptr;   // child window of the form
    TDesignGraficoModulos* pintor_ = nullptr;   // owned by the form
    std::unique_ptr<ServicoTarvo> servico_;
    std::unique_ptr<ThreadConversaTarvo> conversa_;
    std::string caminhoBiblioteca_;
    std::function<QPoint()> posicaoMouse_;
};

}  // namespace mirante
