// Module panel painting: colours by module and DrvCom state, the port, the underline and message
// rules, the click actions of each mode, the highlight of the newest line, light and strong
// colours of the tiles, the details panel and the whole-console redraw.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>

#include "paineis_test_support.h"

using namespace mirante;
using namespace mirante_test;

namespace {

// Arguments for PorIF, which gives back the index that Mod and P take; the tests keep that index
// in a local and never index with these numbers directly.
constexpr int32_t kCorvanet = 1, kDravonel = 2, kAuditoria = 4;

// Every line carries the same stamp, so expected texts can be written out in full: the message
// fields below show "10:00:00: " before the text, without the date.
QString Linha(const char* texto)
{
    return QStringLiteral("05/03/2024-10:00:00 - ") + QString::fromUtf8(texto);
}

// A release of a mouse button over a label (what the order panel and the clicks listen to).
void Solta(QWidget* alvo, Qt::MouseButton botao)
{
    // The point is given in the label's own coordinates and needs a label larger than 5 by 5
    // pixels to lie inside it; mapToGlobal supplies the matching screen position.
    const QPointF local(5, 5);
    // Qt's buttons argument is the state after the event: the button is still held in the press,
    // while the release passes NoButton because it is up by then.
    QMouseEvent press(QEvent::MouseButtonPress, local, alvo->mapToGlobal(local), botao, botao, Qt::NoModifier);
    // sendEvent delivers the event before it returns, so a test can check the effect of a click
    // right after Solta without running the event loop.
    QApplication::sendEvent(alvo, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, alvo->mapToGlobal(local), botao, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(alvo, &release);
}

}  // namespace

// Adds nothing to PaineisTeste beyond a suite name for these tests. GoogleTest builds a new
// fixture object for each test.
class PinturaTeste : public PaineisTeste {};

// Writes the state bytes straight into the module and calls AtualizaPainelModulo, so only the
// painting is under test and not the reading of console lines. The same panel is reused for all
// rows, which means each repaint must also undo what the row before it left.
TEST_F(PinturaTeste, StatesPaintTheModuleAndTheDrvComSides)
{
    Modo(kModoEstendida);
    const int m = PorIF(kDravonel);
    struct Caso {
        uint8_t modulo, drvcom;
        QColor nome, status, drvBox, drvStatus;
        const char *textoStatus, *textoDrv;
    };
    // An invalid colour that fills the status columns of the row without texts; it is never
    // compared, because the null text skips those checks.
    const QColor nenhum;
    // A null text means the status label must be hidden. The second and third rows differ only in
    // the DrvCom state, and both expect green and "No Ar": an active router counts as on air for
    // the box and its status, though not for the port. The last row comes after painted ones, so
    // it also shows that the colours return to silver and the status labels disappear.
    const Caso casos[] = {
        {kEstadoNoAr, kEstadoFora, kVerdeForte, kVerdeClaro, kVermelhoForte, kVermelhoClaro, "No Ar", "Fora"},
        {kEstadoFora, kEstadoAtivoRoteador, kVermelhoForte, kVermelhoClaro, kVerdeForte, kVerdeClaro, "Fora", "No Ar"},
        {kEstadoFora, kEstadoNoAr, kVermelhoForte, kVermelhoClaro, kVerdeForte, kVerdeClaro, "Fora", "No Ar"},
        {kEstadoNaoInformado, kEstadoNaoInformado, kPrata, nenhum, kPrata, nenhum, nullptr, nullptr},
    };
    for (const Caso& caso : casos) {
        Mod(m).EstadoModulo = caso.modulo;
        Mod(m).EstadoDrvCom = caso.drvcom;
        pintor->AtualizaPainelModulo(m);
        const ControlesPainel& c = P(m);
        // Joins the two states into one number so that a failure names its row; the casts matter
        // because a uint8_t would print as a character.
        SCOPED_TRACE(int(caso.modulo) * 10 + caso.drvcom);
        EXPECT_EQ(Fundo(c.ModuloNome), caso.nome);
        EXPECT_EQ(Fundo(c.ModuloNomeSquare), caso.nome);
        EXPECT_EQ(Texto(c.ModuloNome), QColor(Qt::white));
        EXPECT_EQ(Fundo(c.ModuloDrvCom), caso.drvBox);
        EXPECT_EQ(Mostrado(c.ModuloStatus), caso.textoStatus != nullptr);
        EXPECT_EQ(Mostrado(c.ModuloDrvComStatus), caso.textoDrv != nullptr);
        if (caso.textoStatus) {
            EXPECT_EQ(c.ModuloStatus->text(), QString::fromLatin1(caso.textoStatus));
            EXPECT_EQ(Fundo(c.ModuloStatus), caso.status);
        }
        if (caso.textoDrv) {
            EXPECT_EQ(c.ModuloDrvComStatus->text(), QString::fromLatin1(caso.textoDrv));
            EXPECT_EQ(Fundo(c.ModuloDrvComStatus), caso.drvStatus);
        }
    }
    // A state byte outside the table changes nothing.
    Mod(m).EstadoModulo = kEstadoNoAr;
    // The loop left the name silver, so a known state is painted first. Green after the second
    // repaint then shows that state 9 left the earlier colour in place.
    pintor->AtualizaPainelModulo(m);
    Mod(m).EstadoModulo = 9;
    pintor->AtualizaPainelModulo(m);
    EXPECT_EQ(Fundo(P(m).ModuloNome), kVerdeForte);

    // A module without a DrvCom never shows a DrvCom state, even when a line reported one.
    const int a = PorIF(kAuditoria);
    // Both values are set by hand to what would normally bring the labels up, so the hidden labels
    // below come from the module's lack of a DrvCom and not from missing data.
    Mod(a).EstadoDrvCom = kEstadoNoAr;
    Mod(a).AssinadoDrvCom = 1;
    pintor->AtualizaPainelModulo(a);
    EXPECT_FALSE(Mostrado(P(a).ModuloDrvComStatus));
    EXPECT_FALSE(Mostrado(P(a).ModuloDrvComAssinado));
}

// Runs the three DrvCom states through the list mode and both tile modes. Unlike the DrvCom box,
// which is green for kEstadoNoAr too, the port needs kEstadoAtivoRoteador; any other state tried
// here turns it red while a port is known.
TEST_F(PinturaTeste, PortIsGreenOnlyWhileTheRouterIsActive)
{
    const int m = PorIF(kDravonel);
    for (uint8_t modo : {kModoEstendida, kModoSuperCompacta, kModoUltraCompacta}) {
        Modo(modo);
        SCOPED_TRACE(int(modo));
        Mod(m).PortaDrvCom = QStringLiteral("4001");
        for (auto [estado, cor] : {std::pair{kEstadoAtivoRoteador, kVerdeForte}, std::pair{kEstadoNoAr, kVermelhoForte},
                                   std::pair{kEstadoFora, kVermelhoForte}}) {
            Mod(m).EstadoDrvCom = estado;
            pintor->AtualizaPainelModulo(m);
            const ControlesPainel& c = P(m);
            // The details panel shows this module in light colours in the tile modes.
            pintor->CoresFortesTodos();
            EXPECT_EQ(Fundo(c.ModuloDrvComPortaField), cor) << int(estado);
            EXPECT_EQ(Fundo(c.ModuloDrvComPorta), cor) << int(estado);
            EXPECT_EQ(Fundo(c.ModuloDrvComPortaLbl), kPessego);
            EXPECT_EQ(Fundo(c.ModuloDrvComPortaUnderline), kPessego);
            EXPECT_EQ(c.ModuloDrvComPortaField->text(), QStringLiteral("4001"));
        }
        // Super Compacta joins caption and number, Ultra Compacta keeps the number alone, and
        // Estendida shows just the caption because the number stands in ModuloDrvComPortaField.
        const QString esperado = modo == kModoSuperCompacta ? QStringLiteral("Porta 4001")
                                 : modo == kModoUltraCompacta ? QStringLiteral("4001")
                                                              : QStringLiteral("Porta");
        EXPECT_EQ(P(m).ModuloDrvComPorta->text(), esperado);
    }
    // Without a port the field stays white and the caption silver.
    const int n = PorIF(kCorvanet);
    pintor->AtualizaPainelModulo(n);
    EXPECT_EQ(Fundo(P(n).ModuloDrvComPortaField), kBranco);
    EXPECT_EQ(Fundo(P(n).ModuloDrvComPortaLbl), kPrata);
}

// The underline is as wide as the value's text plus 15 pixels, but no wider than the field. A
// caption and its underline turn from silver to peach once the field has a value.
TEST_F(PinturaTeste, UnderlinesFollowShortValuesAndKeepTheirWidthForLongOnes)
{
    Modo(kModoEstendida);
    const int m = PorIF(kDravonel);
    const ControlesPainel& c = P(m);
    // The limit of 170 used at the end of the test rests on this width, so the test stops here if
    // the layout differs.
    ASSERT_EQ(c.ModuloVersaoField->width(), 170);
    EXPECT_EQ(Fundo(c.ModuloVersaoLabel), kPrata);

    Mod(m).VersaoModulo = QStringLiteral("3.1");
    Mod(m).DesdeModulo = QStringLiteral("05/03/2024    10:00:00");
    pintor->AtualizaPainelModulo(m);
    // Measured with the field's own font, because the advance varies by platform. The two spaces
    // the field puts before the value are not part of the measure: if "3.1" takes 20 pixels, the
    // underline is 35 wide.
    const int largura = c.ModuloVersaoField->fontMetrics().horizontalAdvance(QStringLiteral("3.1"));
    EXPECT_EQ(c.ModuloVersaoUnderline->width(), largura + 15);
    EXPECT_EQ(c.ModuloVersaoField->text(), QStringLiteral("  3.1"));
    EXPECT_EQ(Fundo(c.ModuloVersaoLabel), kPessego);
    EXPECT_EQ(Fundo(c.ModuloVersaoUnderline), kPessego);
    EXPECT_EQ(Fundo(c.ModuloDesdeLabel), kPessego);
    // Fields without a value keep their silver.
    EXPECT_EQ(Fundo(c.ModuloLogLabel), kPrata);
    EXPECT_EQ(Fundo(c.ModuloDrvComVersaoLbl), kPrata);

    // Grows the value until its advance plus 15 first reaches the field's width. With digits of 7
    // pixels, 22 nines give 169 and the loop goes on; 23 give 176, which the underline must cut to
    // 170.
    QString longa;
    while (c.ModuloVersaoField->fontMetrics().horizontalAdvance(longa) + 15 < 170) longa += QLatin1Char('9');
    Mod(m).VersaoModulo = longa;
    pintor->AtualizaPainelModulo(m);
    EXPECT_EQ(c.ModuloVersaoUnderline->width(), 170);
}

// One line from the module and one from its DrvCom are enough to tell the lists apart: Estendida
// counts one on each row, while Padrao and Super Compacta count both together.
TEST_F(PinturaTeste, MessageFieldsShowTheNewestLineOfTheModesList)
{
    const int m = PorIF(kDravonel);
    form->TrataLinhaConsole(Linha("Modulo Dravonel foi ativado corretamente"));
    form->TrataLinhaConsole(Linha("DrvCom Dravonel foi ativado corretamente"));
    ASSERT_EQ(Mod(m).MsgsTodas.Qtd, 2);

    Modo(kModoEstendida);
    const ControlesPainel& c = P(m);
    // The number in brackets is the size of the list behind that row, not of everything heard
    // about the module, which is 2 at this point.
    EXPECT_EQ(c.ModuloMsgLbl->text(), QStringLiteral("Última Mensagem (1):"));
    EXPECT_EQ(c.ModuloMsgField->text(), QStringLiteral("  10:00:00: Modulo Dravonel foi ativado corretamente"));
    EXPECT_EQ(c.ModuloDrvComMsgLbl->text(), QStringLiteral("Última Mensagem (1):"));
    EXPECT_EQ(c.ModuloDrvComMsgField->text(), QStringLiteral("  10:00:00: DrvCom Dravonel foi ativado corretamente"));
    for (QWidget* w : {static_cast<QWidget*>(c.ModuloMsgLbl), static_cast<QWidget*>(c.ModuloMaisMsgs),
                       static_cast<QWidget*>(c.ModuloMsgUnderline), static_cast<QWidget*>(c.ModuloDrvComMaisMsgs)})
        EXPECT_EQ(Fundo(w), kAzulClaro) << w->objectName().toStdString();
    // In Estendida the click belongs to ModuloMaisMsgs and the caption has none; in Super
    // Compacta, further down, the caption itself carries it.
    EXPECT_TRUE(c.ModuloMaisMsgs->Acao());
    EXPECT_EQ(c.ModuloMaisMsgs->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_FALSE(c.ModuloMsgLbl->Acao());
    EXPECT_TRUE(c.ModuloMsgField->toolTip().isEmpty());

    Modo(kModoPadrao);
    EXPECT_EQ(c.ModuloMsgLbl->text(), QStringLiteral("Última Mensagem (2):"));
    // Padrao draws from the joint list, so the DrvCom's line, the later of the two, takes the
    // place of the module's own line on this row.
    EXPECT_EQ(c.ModuloMsgField->text(), QStringLiteral("  10:00:00: DrvCom Dravonel foi ativado corretamente"));

    Modo(kModoSuperCompacta);
    EXPECT_EQ(c.ModuloMsgLbl->text(), QStringLiteral("2 Mensagens"));
    EXPECT_TRUE(c.ModuloMsgLbl->Acao());

    // A line too long for the field gets a hint: the whole line, or in Compacta the shown part.
    QByteArray longa = "Modulo Dravonel versao 1.0 ativado";
    while (longa.size() < 400) longa += " texto";
    // The text starts at 34 characters and grows by 6 a turn, so it ends at exactly 400, which has
    // to be more than the field can show for the hint to appear.
    form->TrataLinhaConsole(Linha(longa.constData()));
    const QString inteira = Mod(m).MsgsTodas.Ultima();
    Modo(kModoPadrao);
    EXPECT_EQ(c.ModuloMsgField->toolTip(), inteira);
    Modo(kModoCompacta);
    // The first 11 characters are the date and its hyphen, "05/03/2024-", so the Compacta hint
    // starts at the time.
    EXPECT_EQ(c.ModuloMsgField->toolTip(), inteira.mid(11));
}

// Estendida shows the module's own lines on the module's row; coming from a mode that showed all
// of its lines there, a module that has heard only from its DrvCom keeps none of them.
TEST_F(PinturaTeste, EstendidaKeepsDrvComLinesOffTheModulesRow)
{
    const int m = PorIF(kDravonel);
    form->TrataLinhaConsole(Linha("DrvCom Dravonel foi ativado corretamente"));
    // The module's own list must be empty while the joint one is not; otherwise the two kinds of
    // mode would show the same thing and the loop would prove nothing.
    ASSERT_EQ(Mod(m).MsgsModulo.Qtd, 0);
    ASSERT_EQ(Mod(m).MsgsTodas.Qtd, 1);
    const ControlesPainel& c = P(m);
    for (uint8_t antes : {kModoPadrao, kModoCompacta, kModoSuperCompacta, kModoUltraCompacta}) {
        SCOPED_TRACE(int(antes));
        Modo(antes);
        // Makes sure the earlier mode really painted the row, so that the silver expected after
        // the switch is the result of clearing and not of a row never touched.
        ASSERT_EQ(Fundo(c.ModuloMsgLbl), kAzulClaro);
        Modo(kModoEstendida);
        EXPECT_EQ(c.ModuloMsgLbl->text(), QStringLiteral("Última Mensagem"));
        EXPECT_FALSE(c.ModuloMsgLbl->Acao());
        EXPECT_EQ(c.ModuloMsgField->text(), QString());
        EXPECT_TRUE(c.ModuloMsgField->toolTip().isEmpty());
        for (QWidget* w : {static_cast<QWidget*>(c.ModuloMsgLbl), static_cast<QWidget*>(c.ModuloMaisMsgs),
                           static_cast<QWidget*>(c.ModuloMsgUnderline)})
            EXPECT_EQ(Fundo(w), kPrata) << w->objectName().toStdString();
        EXPECT_FALSE(c.ModuloMaisMsgs->Acao());
        // The DrvCom's row has the line.
        EXPECT_EQ(c.ModuloDrvComMsgField->text(), QStringLiteral("  10:00:00: DrvCom Dravonel foi ativado corretamente"));
        EXPECT_EQ(c.ModuloDrvComMsgLbl->text(), QStringLiteral("Última Mensagem (1):"));
    }
    // The module's own line then shows on its row as usual.
    form->TrataLinhaConsole(Linha("Modulo Dravonel foi ativado corretamente"));
    // The count is 1 although the module has now been heard from twice: the DrvCom's line is still
    // left out on this row.
    EXPECT_EQ(c.ModuloMsgLbl->text(), QStringLiteral("Última Mensagem (1):"));
    EXPECT_EQ(Fundo(c.ModuloMsgLbl), kAzulClaro);
    EXPECT_TRUE(c.ModuloMaisMsgs->Acao());
}

TEST_F(PinturaTeste, ConsoleTextsShowAsPlainText)
{
    Modo(kModoPadrao);
    const int m = PorIF(kDravonel);
    // The markup comes first so that it lies in the visible part of the field, and the padding
    // makes the line long enough to get a hint, the second place where markup could be
    // interpreted.
    QByteArray linha = "Modulo Dravonel <b>negrito</b> <img src=\"/etc/passwd\">";
    while (linha.size() < 400) linha += " texto";
    form->TrataLinhaConsole(Linha(linha.constData()));
    const ControlesPainel& c = P(m);
    EXPECT_EQ(c.ModuloMsgField->textFormat(), Qt::PlainText);
    EXPECT_TRUE(c.ModuloMsgField->text().contains(QStringLiteral("<b>negrito</b>")));
    // The hint shows the same characters: escaped, not interpreted.
    EXPECT_TRUE(c.ModuloMsgField->toolTip().contains(QStringLiteral("&lt;b&gt;negrito&lt;/b&gt;")));
    // Plain text format on the label does not cover its hint: Qt picks a tooltip's format from its
    // content, so the text has to be escaped separately.
    EXPECT_FALSE(c.ModuloMsgField->toolTip().contains(QStringLiteral("<img")));
    EXPECT_EQ(form->Controle<QLabel>("MsgsGeraisField")->textFormat(), Qt::PlainText);
}

// The mode is set before the line arrives, so this covers the highlight painted by a new line; the
// next test covers the one restored by a redraw.
TEST_F(PinturaTeste, TheNewestLineIsHighlightedWhereTheModeShowsIt)
{
    const int m = PorIF(kDravonel);
    struct Caso {
        uint8_t modo;
        bool campoModulo, campoDrv, moldura;
    };
    // The line always comes from the DrvCom. Padrao and Compacta show it in the module's field,
    // the other modes in the DrvCom's field, and the tile modes colour the tile's frame as well.
    const Caso casos[] = {
        {kModoEstendida, false, true, false},
        {kModoPadrao, true, false, false},
        {kModoCompacta, true, false, false},
        {kModoSuperCompacta, false, true, true},
        {kModoUltraCompacta, false, true, true},
    };
    for (const Caso& caso : casos) {
        Modo(caso.modo);
        form->TrataLinhaConsole(Linha("DrvCom Dravonel foi ativado corretamente"));
        const ControlesPainel& c = P(m);
        SCOPED_TRACE(int(caso.modo));
        // Comparing two booleans checks the false entries too, so a highlight in a place the mode
        // does not use also fails.
        EXPECT_EQ(Fundo(c.ModuloMsgField) == kDestaque, caso.campoModulo);
        EXPECT_EQ(Fundo(c.ModuloDrvComMsgField) == kDestaque, caso.campoDrv);
        EXPECT_EQ(Fundo(c.ModuloPanelOutside) == kDestaque, caso.moldura);
        // The next line elsewhere clears it.
        form->TrataLinhaConsole(Linha("Servidor de relatórios iniciado"));
        EXPECT_EQ(Fundo(c.ModuloMsgField), kBranco);
        EXPECT_EQ(Fundo(c.ModuloDrvComMsgField), kBranco);
        EXPECT_EQ(Fundo(c.ModuloPanelOutside), kBranco);
    }
}

TEST_F(PinturaTeste, RedrawKeepsTheHighlightOfTheNewestLine)
{
    // Corvanet's line is the older one. Its panel is checked after the switches so that a redraw
    // which highlights each module's last line, instead of the newest of all, is caught.
    const int a = PorIF(kCorvanet);
    const int m = PorIF(kDravonel);
    Modo(kModoPadrao);
    form->TrataLinhaConsole(Linha("Modulo Corvanet foi ativado corretamente"));
    form->TrataLinhaConsole(Linha("DrvCom Dravonel foi ativado corretamente"));
    EXPECT_EQ(Fundo(P(m).ModuloMsgField), kDestaque);
    // Mode 0 shows the DrvCom's line in its own field: the highlight moves there.
    Modo(kModoEstendida);
    EXPECT_EQ(Fundo(P(m).ModuloDrvComMsgField), kDestaque);
    EXPECT_EQ(Fundo(P(m).ModuloMsgField), kBranco);
    EXPECT_EQ(Fundo(P(a).ModuloDrvComMsgField), kBranco);
    // And back in mode 1 the module's field carries it again.
    Modo(kModoPadrao);
    EXPECT_EQ(Fundo(P(m).ModuloMsgField), kDestaque);
    EXPECT_EQ(Fundo(P(m).ModuloDrvComMsgField), kBranco);
    // Tiles: the tile's frame.
    Modo(kModoSuperCompacta);
    EXPECT_EQ(Fundo(P(m).ModuloPanelOutside), kDestaque);
    EXPECT_EQ(Fundo(P(a).ModuloPanelOutside), kBranco);

    // The redraw ends with the console shown and the bar put away.
    EXPECT_FALSE(form->Controle("ProgressBarTarvo")->isVisibleTo(form.get()));
    EXPECT_EQ(form->Controle<QLabel>("TarvoServiceLabel")->text(), QString());
    EXPECT_TRUE(form->Controle("ScrollBoxContainer")->isVisibleTo(form.get()));
    EXPECT_TRUE(form->Controle("DetalhesModuloPanelOutsideContainer")->isVisibleTo(form.get()));
    // ...with the module at display position 0 in the details panel.
    EXPECT_EQ(pintor->ModuloDetalhado(), Console().ModuloNaPosicao(0));
}

// In the tile modes the module in the details panel has light blocks with black text, and the
// other tiles have strong ones with white text. Selecting another tile must therefore repaint two
// tiles, the one left and the one entered.
TEST_F(PinturaTeste, SelectingATileLightensItAndRestoresTheOther)
{
    const int a = PorIF(kCorvanet);
    const int b = PorIF(kDravonel);
    // The states are set before Modo because its redraw is what paints them; no
    // AtualizaPainelModulo call follows. The four values give green, red and silver blocks to
    // compare.
    Mod(a).EstadoModulo = kEstadoNoAr;
    Mod(a).EstadoDrvCom = kEstadoFora;
    Mod(b).EstadoModulo = kEstadoFora;
    Mod(b).EstadoDrvCom = kEstadoNaoInformado;
    Modo(kModoSuperCompacta);
    ASSERT_EQ(pintor->ModuloDetalhado(), a);
    EXPECT_EQ(Fundo(P(a).ModuloNome), kVerdeClaro);
    EXPECT_EQ(Texto(P(a).ModuloNome), QColor(Qt::black));
    EXPECT_EQ(Fundo(P(a).ModuloNomeSquare), kVerdeClaro);
    EXPECT_EQ(Fundo(P(a).ModuloDrvCom), kVermelhoClaro);
    EXPECT_EQ(Fundo(P(b).ModuloNome), kVermelhoForte);

    // A left click on the other tile's name block selects it.
    EXPECT_TRUE(P(b).ModuloNome->Acao());
    EXPECT_EQ(P(b).ModuloNome->cursor().shape(), Qt::PointingHandCursor);
    // One click moves the selection from a to b: a goes back from light to strong green, and b
    // from strong to light red.
    Solta(P(b).ModuloNome, Qt::LeftButton);
    EXPECT_EQ(pintor->ModuloDetalhado(), b);
    EXPECT_EQ(Fundo(P(a).ModuloNome), kVerdeForte);
    EXPECT_EQ(Texto(P(a).ModuloNome), QColor(Qt::white));
    EXPECT_EQ(Fundo(P(a).ModuloDrvCom), kVermelhoForte);
    EXPECT_EQ(Fundo(P(b).ModuloNome), kVermelhoClaro);
    EXPECT_EQ(Texto(P(b).ModuloNome), QColor(Qt::black));
    // A silver block stays silver.
    EXPECT_EQ(Fundo(P(b).ModuloDrvCom), kPrata);

    // A new line about the detailed module repaints it and the details panel alike.
    form->TrataLinhaConsole(Linha("Modulo Dravonel foi ativado corretamente"));
    // The line changes the module's state from Fora to No Ar, so the block goes from light red to
    // light green: the repaint must keep the light shade of the selected tile.
    EXPECT_EQ(Fundo(P(b).ModuloNome), kVerdeClaro);
    EXPECT_EQ(Det("DetalhesModuloStatus")->text(), QStringLiteral("No Ar"));

    // The list modes bring every panel back to its strong colours.
    Modo(kModoPadrao);
    EXPECT_EQ(Fundo(P(b).ModuloNome), kVerdeForte);
    EXPECT_FALSE(P(b).ModuloNome->Acao());
}

// Padrao opens the order panel from the name, its square and the DrvCom block, while Compacta does
// so from the name alone. The hint about reordering follows the same rule.
TEST_F(PinturaTeste, RightClickOpensTheOrderPanelFromTheBlocksTheModeAllows)
{
    const int a = PorIF(kCorvanet);
    PorIF(kDravonel);
    PorNome("terceiro");
    QWidget* ordem = form->Controle("OrdemPanel");
    for (uint8_t modo : {kModoPadrao, kModoCompacta}) {
        Modo(modo);
        SCOPED_TRACE(int(modo));
        const ControlesPainel& c = P(a);
        Solta(c.ModuloDrvCom, Qt::RightButton);
        // isVisibleTo tells whether the panel would show if the form did, so the check works
        // without showing the form.
        EXPECT_EQ(ordem->isVisibleTo(form.get()), modo != kModoCompacta);
        // Hidden after each click so that the next check sees only the effect of its own click.
        ordem->hide();
        Solta(c.ModuloNomeSquare, Qt::RightButton);
        EXPECT_EQ(ordem->isVisibleTo(form.get()), modo != kModoCompacta);
        ordem->hide();
        Solta(c.ModuloNome, Qt::LeftButton);
        EXPECT_FALSE(ordem->isVisibleTo(form.get()));
        Solta(c.ModuloNome, Qt::RightButton);
        EXPECT_TRUE(ordem->isVisibleTo(form.get()));
        // The panel keeps the clicked module as its index in text form, the same index that PorIF
        // returned.
        EXPECT_EQ(form->Controle<QLabel>("OrdemNumModuloClicado")->text(), QString::number(a));
        ordem->hide();
        EXPECT_EQ(c.ModuloNome->toolTip(), QString::fromUtf8(kDicaReordenar));
        EXPECT_EQ(c.ModuloDrvCom->toolTip().isEmpty(), modo == kModoCompacta);
    }
}
