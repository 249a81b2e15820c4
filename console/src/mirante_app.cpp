// The console program put together (see mirante_app.h).
#include "mirante_app.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>

#include "ajustes_instalacao.h"
#include "conversa_tarvo.h"
#include "mais_mensagens.h"
#include "mirante_form.h"
#include "paineis_modulos.h"
#include "servico_tarvo.h"

namespace mirante {

// What the process table needs of the module table, and what the form needs of the process
// table.
class MiranteAplicacao::Adaptador : public ModulosDosProcessos, public TratadorProcessos {
public:
    Adaptador(TFrmMirante& form, TabelaProcessos& tabela) : form_(form), tabela_(tabela) {}

    bool NomeParaIFExato(const QString& nome, int32_t* codigo) override
    {
        return form_.Nomes().NomeParaIF(nome, false, codigo);
    }
    void MarcaEstadoDoProcesso(int32_t codigoIF, bool drvCom, uint8_t estado) override
    {
        TabelaModulos& modulos = form_.Console().Modulos;
        const int m = modulos.ProcuraModuloPorIF(codigoIF, false);
        if (!modulos.Valido(m)) return;
        if (drvCom)
            modulos[m].EstadoDrvCom = estado;
        else
            modulos[m].EstadoModulo = estado;
    }
    bool ProcessoSemIF(const QString& nomeModulo, QString* processo) override
    {
        return form_.Nomes().ListaProcessosSemIF().Valor(nomeModulo, processo);
    }

    void TrataListaProcessos(const QString& registro, const QString& nome, int flag) override
    {
        tabela_.TrataListaProcessos(registro, nome, flag == 0 ? 0 : 1);
    }
    QString ApelidoDrvCom(const QString& nome) const override { return TabelaProcessos::ApelidoDrvCom(nome); }

private:
    TFrmMirante& form_;
    TabelaProcessos& tabela_;
};

// The confirmations and errors of the popup and the service control are the main form's.
class MiranteAplicacao::DialogosForm : public DialogosConsole {
public:
    explicit DialogosForm(TFrmMirante& form) : form_(form) {}
    bool Confirma(const QString& texto, const QString& titulo) override { return form_.Confirma(texto, titulo); }
    void Erro(const QString& texto) override { form_.EscreveMensagemErroPopUp(texto); }

private:
    TFrmMirante& form_;
};

MiranteAplicacao::MiranteAplicacao(const OpcoesMirante& opcoes) : opcoes_(opcoes)
{
    form_ = std::make_unique<TFrmMirante>(opcoes_.nomes, opcoes_.diretorioCorrente);
    TFrmMirante& form = *form_;
    adaptador_ = std::make_unique<Adaptador>(form, tabela_);
    tabela_.DefineModulos(adaptador_.get());
    form.SetTratadorProcessos(adaptador_.get());
    dialogos_ = std::make_unique<DialogosForm>(form);
    comandos_ = std::make_unique<ComandosProcesso>(tabela_, *dialogos_);

    // The other windows of the console, created hidden at start.
    gerencia_ = new FrmGerenciaProcessos(tabela_, &form);
    gerencia_->DefinePedidoReinicio([this](int posicao) { comandos_->ConfirmaReinicioProcesso(posicao); });
    maisMsgs_ = new TFrmDisplayMaisMsgs(&form);
    popup_ = new FrmReiniciarModulo(*comandos_, &form);
    popup_->hide();
    form.RegistraJanelaPopup(popup_);
    form.RegistraJanelaPopup(maisMsgs_);

    // Settings of the installation: the conversation library and the service manager.
    // A missing file keeps the defaults; the operator learns where it was looked for.
    const QString caminhoIni = form.Console().CaminhoConsoleIni();
    if (!QFileInfo(caminhoIni).isFile())
        qWarning("Mirante: settings file %s not found: the defaults are used", qUtf8Printable(caminhoIni));
    const AjustesInstalacao ajustes = LeAjustesInstalacao(caminhoIni.toStdString());
    const QString diretorioPrograma =
        opcoes_.diretorioPrograma.isEmpty() ? QCoreApplication::applicationDirPath() : opcoes_.diretorioPrograma;
    const QString raiz = opcoes_.raizInstalacao.isEmpty() ? form.Console().RaizInstalacao() : opcoes_.raizInstalacao;
    std::string why;
    if (ResolveBibliotecaConversa(ajustes.bibliotecaConversa, QFile::encodeName(diretorioPrograma).toStdString(),
                                  QFile::encodeName(raiz).toStdString(), &caminhoBiblioteca_,
                                  &why) != ResolucaoBiblioteca::Aceita) {
        qWarning("Mirante: conversation library not used: %s (%s)", why.c_str(), kDicaLocalBiblioteca);
        caminhoBiblioteca_.clear();
    }

    ControlesServico controles;
    controles.ToggleTarvoBtn = form.Controle<QLabel>("ToggleTarvoBtn");
    controles.TarvoServiceLabel = form.Controle<QLabel>("TarvoServiceLabel");
    controles.ProgressBarTarvo = form.Controle<QProgressBar>("ProgressBarTarvo");
    controles.TarvoNoArLabel = form.Controle<QLabel>("TarvoNoArLabel");
    controles.DesdeTarvoField = form.Controle<QLabel>("DesdeTarvoField");
    for (const char* nome : {"ScrollBoxContainer", "DetalhesModuloPanelOutsideContainer", "modoVisualizacaoPanel",
                             "MsgsGeraisPanel", "MsgAlertaPanel"})
        controles.areas.push_back(form.Controle(nome));
    controles.TodasMsgsBtn = form.Controle("TodasMsgsBtn");
    servico_ = std::make_unique<ServicoTarvo>(controles, *dialogos_, ajustes.servico);

    connect(&form, &TFrmMirante::splashFechado, this, [this] { AoFecharSplash(); });
    connect(&form, &TFrmMirante::pedidoLimpezaChaves, this, [this](int valor) {
        if (conversa_) conversa_->Requisicoes().PedeLimpezaChaves(valor);
    });
    connect(&form, &TFrmMirante::pedidoGerencia, this, [this] { gerencia_->MostraCentrado(form_.get()); });
    connect(&form, &TFrmMirante::toggleTarvoClicado, this, [this] { servico_->ToggleTarvoBtnClick(); });
    connect(&form, &TFrmMirante::pedidoMaisMensagens, this,
            [this](const QString& titulo, const QStringList& linhas, int qtd, int ultimoIndice) {
                maisMsgs_->MostraMaisMensagens(titulo, linhas, ultimoIndice, qtd);
            });
    connect(&form, &TFrmMirante::detalhesRefreshClicado, this, [this] {
        AbrePopupRefresh(form_->Controle<QLabel>("DetalhesModuloNome")->text(),
                         form_->Controle<QLabel>("DetalhesModuloNumIF")->text());
    });
}

MiranteAplicacao::~MiranteAplicacao()
{
    // The thread hands its work to the forms: it stops first.
    if (conversa_) conversa_->Encerra(5000);
    conversa_.reset();
    servico_.reset();
    form_.reset();
}

void MiranteAplicacao::Inicia()
{
    form_->Inicia();
}

void MiranteAplicacao::AoFecharSplash()
{
    if (pintor_ == nullptr) {
        auto pintor = std::make_unique<TDesignGraficoModulos>(*form_, maisMsgs_);
        pintor_ = pintor.get();
        connect(pintor_, &TDesignGraficoModulos::refreshClicado, this,
                [this](const QString& nome, const QString& textoIF) { AbrePopupRefresh(nome, textoIF); });
        form_->SetPintorPaineis(std::move(pintor));
    }
    if (conversa_) return;
    conversa_ = std::make_unique<ThreadConversaTarvo>(caminhoBiblioteca_);
    TFrmMirante* form = form_.get();
    ThreadConversaTarvo* t = conversa_.get();
    connect(t, &ThreadConversaTarvo::servidorNoAr, form, &TFrmMirante::ServidorNoAr);
    connect(t, &ThreadConversaTarvo::mostraSincronizando, form, &TFrmMirante::MostraSincronizando);
    connect(t, &ThreadConversaTarvo::servidorFora, form, &TFrmMirante::ServidorFora);
    connect(t, &ThreadConversaTarvo::mostraPainelErro, form, &TFrmMirante::MostraPainelErro);
    connect(t, &ThreadConversaTarvo::linhaConsole, form, &TFrmMirante::TrataLinhaConsole);
    connect(t, &ThreadConversaTarvo::listaProcessos, form, &TFrmMirante::TrataListaProcessos);
    t->DefineModoArquivo([form] { return form->Console().ModoArquivo; });
    if (opcoes_.caixaMensagem) t->DefineCaixaMensagem(opcoes_.caixaMensagem);
    t->DefineCaixaOperador(
        [form](const QString& texto, const QString& titulo) { form->MostraMensagemOperador(texto, titulo); });
    comandos_->DefineRequisicoes(&t->Requisicoes());
    t->start();
}

void MiranteAplicacao::AbrePopupRefresh(const QString& nome, const QString& textoIF)
{
    ContextoPopup contexto;
    contexto.versaoServico = form_->Console().VersaoServico;
    contexto.mouse = posicaoMouse_ ? posicaoMouse_() : QCursor::pos();
    const QRect moldura = form_->frameGeometry();
    contexto.topoForm = moldura.top();
    contexto.alturaForm = moldura.height();
    popup_->CliqueRefresh(nome, textoIF, contexto);
}

}  // namespace mirante
