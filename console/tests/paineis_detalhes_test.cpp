// The details panel of the tile modes: one module's full data, the rows with and without a
// DrvCom, unknown states and values, the refresh image, the newest message and its window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>
#include <QEventLoop>

#include "paineis_test_support.h"

using namespace mirante;
using namespace mirante_test;

namespace {

constexpr int32_t kCorvanet = 1, kDravonel = 2, kAuditoria = 4;

QString Linha(const char* texto)
{
    return QStringLiteral("05/03/2024-10:00:00 - ") + QString::fromUtf8(texto);
}

void Clica(QWidget* alvo)
{
    const QPointF local(3, 3);
    QMouseEvent press(QEvent::MouseButtonPress, local, alvo->mapToGlobal(local), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(alvo, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, alvo->mapToGlobal(local), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(alvo, &release);
}

const char* const kLinhaDrvCom[] = {
    "DetalhesModuloNomeSquare",      "DetalhesModuloDrvCom",       "DetalhesModuloDrvComStatus",
    "DetalhesModuloDrvComDesdeLbl",  "DetalhesModuloDrvComDesdeField", "DetalhesModuloDrvComVersaoLbl",
    "DetalhesModuloDrvComPortaLbl",  "DetalhesModuloDrvComPortaField", "DetalhesModuloDrvComPortaUnderline",
};

}  // namespace

class DetalhesTeste : public PaineisTeste {
protected:
    void SetUp() override
    {
        PaineisTeste::SetUp();
        Modo(kModoSuperCompacta);
    }
    bool DetMostrado(const char* nome) const { return !Det(nome)->isHidden(); }
};

TEST_F(DetalhesTeste, AModuleWithADrvComFillsBothRows)
{
    const int m = PorIF(kDravonel);
    // Adding a module in a tile mode shows it in the details panel.
    EXPECT_EQ(pintor->ModuloDetalhado(), m);
    TModulo& mod = Mod(m);
    mod.EstadoModulo = kEstadoNoAr;
    mod.EstadoDrvCom = kEstadoAtivoRoteador;
    mod.VersaoModulo = QStringLiteral("3.1");
    mod.DesdeModulo = QStringLiteral("05/03/2024    10:00:00");
    mod.VersaoDrvCom = QStringLiteral("2.0");
    mod.PortaDrvCom = QStringLiteral("4001");
    mod.TipoLog = QStringLiteral("500k");
    mod.AssinadoModulo = 1;
    pintor->MostraDetalhesModulo(m);

    EXPECT_EQ(Det("DetalhesModuloNome")->text(), QStringLiteral("Dravonel"));
    EXPECT_EQ(Det("DetalhesModuloNumIF")->text(), QStringLiteral("2"));
    EXPECT_EQ(Det("DetalhesModuloNumModulo")->text(), QString::number(m));
    EXPECT_EQ(Det<QWidget>("DetalhesModuloPanel")->y(), 0);
    EXPECT_EQ(Det("DetalhesModuloNome")->height(), 49);
    for (const char* n : kLinhaDrvCom) EXPECT_TRUE(DetMostrado(n)) << n;

    EXPECT_EQ(Fundo(Det("DetalhesModuloNome")), kVerdeForte);
    EXPECT_EQ(Fundo(Det("DetalhesModuloNomeSquare")), kVerdeForte);
    EXPECT_EQ(Det("DetalhesModuloStatus")->text(), QStringLiteral("No Ar"));
    EXPECT_EQ(Fundo(Det("DetalhesModuloStatus")), kVerdeClaro);
    EXPECT_EQ(Fundo(Det("DetalhesModuloDrvCom")), kVerdeForte);
    EXPECT_EQ(Det("DetalhesModuloDrvCom")->cursor().shape(), Qt::PointingHandCursor);

    EXPECT_EQ(Det("DetalhesModuloVersaoField")->text(), QStringLiteral("  3.1"));
    EXPECT_EQ(Fundo(Det("DetalhesModuloVersaoLabel")), kPessego);
    const int largura = Det("DetalhesModuloVersaoField")->fontMetrics().horizontalAdvance(QStringLiteral("3.1"));
    EXPECT_EQ(Det("DetalhesModuloVersaoUnderline")->width(), largura + 15);
    EXPECT_EQ(Fundo(Det("DetalhesModuloLogUnderline")), kPessego);
    EXPECT_EQ(Det("DetalhesModuloDrvComPortaField")->text(), QStringLiteral("4001"));
    EXPECT_EQ(Fundo(Det("DetalhesModuloDrvComPortaField")), kVerdeForte);
    EXPECT_EQ(Fundo(Det("DetalhesModuloDrvComPortaLbl")), kPessego);
    // The DrvCom's since-time is unknown: silver and empty.
    EXPECT_EQ(Fundo(Det("DetalhesModuloDrvComDesdeLbl")), kPrata);
    EXPECT_EQ(Det("DetalhesModuloDrvComDesdeField")->text(), QString());
    EXPECT_TRUE(DetMostrado("DetalhesModuloAssinado"));
    EXPECT_FALSE(DetMostrado("DetalhesModuloDrvComAssinado"));
    EXPECT_TRUE(DetMostrado("DetalhesRefreshBtn"));

    // Router inactive: the port turns red.
    mod.EstadoDrvCom = kEstadoNoAr;
    pintor->MostraDetalhesModulo(m);
    EXPECT_EQ(Fundo(Det("DetalhesModuloDrvComPortaField")), kVermelhoForte);
}

TEST_F(DetalhesTeste, AnAuxiliaryModuleHasNoDrvComRowAndNoLogCaption)
{
    const int d = PorIF(kDravonel);
    const int a = PorIF(kAuditoria);
    pintor->MostraDetalhesModulo(a);
    EXPECT_EQ(Det<QWidget>("DetalhesModuloPanel")->y(), 12);
    EXPECT_EQ(Det("DetalhesModuloNome")->height(), 50);
    for (const char* n : kLinhaDrvCom) EXPECT_FALSE(DetMostrado(n)) << n;
    EXPECT_FALSE(DetMostrado("DetalhesModuloLogLabel"));
    EXPECT_FALSE(DetMostrado("DetalhesModuloLogUnderline"));
    // A never-reported module: silver, no state label, empty values.
    EXPECT_EQ(Fundo(Det("DetalhesModuloNome")), kPrata);
    EXPECT_FALSE(DetMostrado("DetalhesModuloStatus"));
    EXPECT_EQ(Det("DetalhesModuloVersaoField")->text(), QString());
    EXPECT_EQ(Fundo(Det("DetalhesModuloVersaoLabel")), kPrata);

    // Back to a module with a DrvCom: the row returns, the log caption too.
    Mod(d).EstadoDrvCom = kEstadoFora;
    pintor->MostraDetalhesModulo(d);
    EXPECT_EQ(Det<QWidget>("DetalhesModuloPanel")->y(), 0);
    for (const char* n : kLinhaDrvCom) EXPECT_TRUE(DetMostrado(n)) << n;
    EXPECT_TRUE(DetMostrado("DetalhesModuloLogLabel"));
    EXPECT_EQ(Fundo(Det("DetalhesModuloLogLabel")), kPrata);
}

TEST_F(DetalhesTeste, TheRefreshImageIsHiddenForDrvComAndTheClientExporter)
{
    struct Caso {
        const char* nome;
        bool refresh;
    };
    const Caso casos[] = {{"EXPORTADOR clientes", false}, {"drvcom", false}, {"DrvCom X", true}, {"Outro", true}};
    for (const Caso& c : casos) {
        const int m = PorNome(QString::fromUtf8(c.nome));
        pintor->MostraDetalhesModulo(m);
        EXPECT_EQ(DetMostrado("DetalhesRefreshBtn"), c.refresh) << c.nome;
    }
}

TEST_F(DetalhesTeste, TheNewestMessageAndItsWindow)
{
    const int c = PorIF(kCorvanet);
    const int d = PorIF(kDravonel);
    form->TrataLinhaConsole(Linha("Modulo Dravonel foi ativado corretamente"));
    QByteArray longa = "DrvCom Dravonel versao 2.0 ativado";
    while (longa.size() < 300) longa += " texto";
    form->TrataLinhaConsole(Linha(longa.constData()));
    pintor->MostraDetalhesModulo(d);
    const QString ultima = Mod(d).MsgsTodas.Ultima();
    EXPECT_EQ(Det("DetalhesModuloMsgField")->text(), QStringLiteral("  ") + ultima.mid(11));
    EXPECT_EQ(Det("DetalhesModuloMsgField")->toolTip(), ultima);
    EXPECT_EQ(Fundo(Det("DetalhesModuloMsgLbl")), kAzulClaro);
    EXPECT_EQ(Fundo(Det("DetalhesModuloMaisMsgs")), kAzulClaro);
    auto* mais = Det<RotuloMirante>("DetalhesModuloMaisMsgs");
    EXPECT_TRUE(mais->Acao());

    // "+ Mensagens" of the details panel: all the detailed module's lines.
    Clica(mais);
    ASSERT_TRUE(maisMsgs->isVisible());
    EXPECT_EQ(maisMsgs->LabelTitulo->text(), QStringLiteral("Mensagens Dravonel"));
    EXPECT_EQ(maisMsgs->ContadorMsgsLbl->text(), QStringLiteral("mostrando 2 de 2 mensagens"));
    maisMsgs->hide();

    // A module without lines shows none: the previous module's line does not stay.
    pintor->MostraDetalhesModulo(c);
    EXPECT_EQ(Det("DetalhesModuloMsgField")->text(), QString());
    EXPECT_TRUE(Det("DetalhesModuloMsgField")->toolTip().isEmpty());
    EXPECT_EQ(Fundo(Det("DetalhesModuloMsgLbl")), kPrata);
    EXPECT_FALSE(mais->Acao());
    Clica(mais);
    EXPECT_FALSE(maisMsgs->isVisible());
}

TEST_F(DetalhesTeste, ClickingATilesMessageCountSelectsIt)
{
    const int c = PorIF(kCorvanet);
    const int d = PorIF(kDravonel);
    form->TrataLinhaConsole(Linha("Modulo Dravonel foi ativado corretamente"));
    pintor->MostraDetalhesModulo(c);
    const ControlesPainel& p = P(d);
    EXPECT_EQ(p.ModuloMsgLbl->text(), QStringLiteral("1 Mensagens"));
    Clica(p.ModuloMsgLbl);
    EXPECT_EQ(pintor->ModuloDetalhado(), d);
    EXPECT_EQ(Det("DetalhesModuloNome")->text(), QStringLiteral("Dravonel"));
}

// A click on a panel may open a modal box (the refresh of a module with no process says so in an
// error box). The conversation's hand-overs run in the box's event loop, and the server may go away
// meanwhile: the console is torn down, but the panel whose click opened the box is freed only
// once that click has been handled.
TEST_F(DetalhesTeste, APanelOutlivesItsOwnClickWhenTheServerGoesAwayMeanwhile)
{
    Modo(kModoPadrao);
    const int m = PorIF(kCorvanet);
    QPointer<QWidget> refresh = P(m).ModuloRefreshBtn;
    QPointer<QWidget> painel = P(m).ModuloPanelOutside;
    ASSERT_FALSE(refresh.isNull());
    QObject::connect(pintor, &TDesignGraficoModulos::refreshClicado, form.get(),
                     [this] { form->EscreveMensagemErroPopUp(QStringLiteral("ERRO!")); });
    bool vivoNaCaixa = false;
    form->SetRespondedor([&](const PedidoDialogo& d) {
        dialogos.push_back(d);
        QEventLoop caixa;  // the box's own loop, in which the server is found gone
        QTimer::singleShot(0, &caixa, [&] {
            form->ServidorInacessivel();
            QTimer::singleShot(0, &caixa, &QEventLoop::quit);
        });
        caixa.exec();
        vivoNaCaixa = !refresh.isNull();
        return static_cast<int>(kMrOk);
    });
    // The click arrives through the program's main loop, as it does in the console.
    QEventLoop principal;
    QTimer::singleShot(0, &principal, [&] {
        Clica(refresh);
        ASSERT_EQ(dialogos.size(), 1u);
        EXPECT_TRUE(vivoNaCaixa);
        EXPECT_EQ(Console().Modulos.Tamanho(), 0);
        EXPECT_EQ(pintor->QtdPaineis(), 0);
        EXPECT_TRUE(painel.isNull() || painel->isHidden());
        // Back in the main loop, the old panels go.
        QTimer* espera = new QTimer(&principal);
        QObject::connect(espera, &QTimer::timeout, &principal, [&] {
            if (painel.isNull()) principal.quit();
        });
        espera->start(10);
    });
    QTimer::singleShot(10000, &principal, &QEventLoop::quit);  // a bound on the wait, not a timing
    principal.exec();
    EXPECT_TRUE(refresh.isNull());
    EXPECT_TRUE(painel.isNull());
}
