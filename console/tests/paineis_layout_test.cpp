// Module panel creation and layout in the five view modes: the controls of a new panel, the
// bounds of every control per mode, frames stacked in the list modes and tiles in the tile modes,
// fonts and visibility, and the panels of a module placed before others from the saved order.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QScrollBar>

#include "paineis_test_support.h"

using namespace mirante;
using mirante_test::PaineisTeste;

namespace {

using Membro = RotuloMirante* ControlesPainel::*;

// Codes of the test tables: 1 Corvanet and 2 Dravonel have a DrvCom, 4 Auditoria is auxiliary.
constexpr int32_t kCorvanet = 1, kDravonel = 2, kAuditoria = 4;

}  // namespace

class LayoutTeste : public PaineisTeste {};

TEST_F(LayoutTeste, ANewPanelHasItsControlsInTheFixedChildOrder)
{
    // Code 2 is a module from the name table with a DrvCom; "Sem tabela" below is known by name
    // only, which is why its number field shows -1.
    const int m = PorIF(kDravonel);
    const int s = PorNome("Sem tabela");
    const ControlesPainel& c = P(m);
    ASSERT_NE(c.ModuloPanel, nullptr);
    EXPECT_EQ(c.ModuloPanelOutside->parentWidget(), form->AreaPaineis());
    EXPECT_EQ(c.ModuloPanel->parentWidget(), c.ModuloPanelOutside);
    // The position in this list is the child index in ModuloPanel. Moving a control in the
    // creation order breaks this test and also the check in the tile test that child 2 is
    // ModuloNumModulo.
    const char* const ordem[] = {
        "ModuloNome", "ModuloNumIF", "ModuloNumModulo", "ModuloNomeSquare", "ModuloStatus", "ModuloDrvCom",
        "ModuloDrvComPorta", "ModuloDrvComStatus", "ModuloDesdeLabel", "ModuloDesdeField", "ModuloDesdeUnderline",
        "ModuloDrvComDesdeLbl", "ModuloDrvComDesdeField", "ModuloDrvComDesdeUnderline", "ModuloVersaoLabel",
        "ModuloVersaoField", "ModuloVersaoUnderline", "ModuloDrvComVersaoLbl", "ModuloDrvComVersaoField",
        "ModuloDrvComVersaoUnderline", "ModuloDrvComPortaLbl", "ModuloDrvComPortaField", "ModuloDrvComPortaUnderline",
        "ModuloAssinado", "ModuloDrvComAssinado", "ModuloLogLabel", "ModuloLogField", "ModuloLogUnderline",
        "ModuloMaisMsgs", "ModuloMsgLbl", "ModuloMsgField", "ModuloMsgUnderline", "ModuloDrvComMaisMsgs",
        "ModuloDrvComMsgLbl", "ModuloDrvComMsgField", "ModuloDrvComMsgUnderline", "ModuloRefreshBtn",
    };
    // Compacta (the mode without console.ini) raises nothing: the creation order stands.
    const QObjectList filhos = c.ModuloPanel->children();
    // ASSERT rather than EXPECT, because the loop below indexes both lists up to 36 and must not
    // run with fewer children.
    ASSERT_EQ(filhos.size(), 37);
    for (int i = 0; i < 37; ++i) EXPECT_EQ(filhos[i]->objectName(), QString::fromLatin1(ordem[i])) << i;

    EXPECT_EQ(c.ModuloNome->text(), QStringLiteral("Dravonel"));
    EXPECT_EQ(c.ModuloNumIF->text(), QStringLiteral("2"));
    EXPECT_EQ(c.ModuloNumModulo->text(), QString::number(m));
    // The two number labels carry their text but stay hidden; the visibility test expects the same
    // in all five modes.
    EXPECT_FALSE(Mostrado(c.ModuloNumIF));
    EXPECT_FALSE(Mostrado(c.ModuloNumModulo));
    EXPECT_EQ(c.ModuloDrvCom->text(), QStringLiteral("DrvCom"));
    EXPECT_EQ(c.ModuloDrvComPorta->text(), QStringLiteral("Porta"));
    EXPECT_EQ(c.ModuloStatus->text(), QStringLiteral("Fora"));
    EXPECT_EQ(c.ModuloMsgLbl->text(), QStringLiteral("Última Mensagem"));
    EXPECT_EQ(c.ModuloVersaoLabel->text(), QStringLiteral("Versão"));
    EXPECT_EQ(c.ModuloAssinado->text(), QStringLiteral("Assinado"));
    EXPECT_EQ(Fundo(c.ModuloAssinado), QColor(0xA9, 0x98, 0xC0));
    EXPECT_EQ(c.ModuloRefreshBtn->toolTip(), QStringLiteral("Clique para desativar, ativar ou reiniciar o módulo."));
    EXPECT_FALSE(c.ModuloRefreshBtn->pixmap().isNull());
    EXPECT_EQ(c.ModuloRefreshBtn->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(c.ModuloNome->font().bold());
    EXPECT_EQ(Texto(c.ModuloNome), QColor(Qt::white));

    // A module known by name only shows its name and -1.
    EXPECT_EQ(P(s).ModuloNome->text(), QStringLiteral("Sem tabela"));
    EXPECT_EQ(P(s).ModuloNumIF->text(), QStringLiteral("-1"));
}

// The bounds of each control of a module with a DrvCom, in Estendida, Padrao and Compacta. An
// empty rectangle: not checked (the filler in Compacta; hidden lines).
TEST_F(LayoutTeste, ListModesGiveEachControlItsBounds)
{
    struct Linha {
        const char* nome;
        Membro controle;
        // Indexed directly by the view mode, so the columns must stay in the order of the mode
        // values: Estendida, Padrao, Compacta. The two tile modes have no column and must not be
        // used as an index here.
        QRect modo[3];
    };
    // A default QRect has zero width and height, so isNull() is true and the loop below skips that
    // cell.
    const QRect nao;
    // Each rectangle is left, top, width, height inside ModuloPanel. In Estendida the first line
    // runs 97 + 90 = 187 for the since caption, 187 + 71 = 258 for its value, then 258 + 150 = 408
    // and a gap of 20 before the version caption at 428. Compacta leaves no such gap: 97 + 40 =
    // 137, 137 + 45 = 182, 182 + 125 = 307. On the DrvCom line, the items from the status to the
    // port start one pixel further left in Padrao than in Estendida.
    const Linha tabela[] = {
        {"nome", &ControlesPainel::ModuloNome, {{0, 0, 96, 49}, {0, 0, 96, 49}, {0, 0, 96, 50}}},
        {"filler", &ControlesPainel::ModuloNomeSquare, {{0, 49, 30, 49}, {0, 49, 19, 25}, nao}},
        {"status", &ControlesPainel::ModuloStatus, {{97, 0, 90, 25}, {97, 0, 90, 25}, {97, 0, 40, 25}}},
        {"desde", &ControlesPainel::ModuloDesdeLabel, {{187, 0, 71, 25}, {187, 0, 71, 25}, {137, 0, 45, 25}}},
        {"desde v", &ControlesPainel::ModuloDesdeField, {{258, 0, 150, 25}, {258, 0, 150, 25}, {182, 0, 125, 25}}},
        {"desde u", &ControlesPainel::ModuloDesdeUnderline, {{258, 23, 150, 2}, {258, 23, 150, 2}, {182, 23, 125, 2}}},
        {"versao", &ControlesPainel::ModuloVersaoLabel, {{428, 0, 73, 25}, {428, 0, 73, 25}, {307, 0, 45, 25}}},
        {"versao v", &ControlesPainel::ModuloVersaoField, {{501, 0, 170, 25}, {501, 0, 170, 25}, {352, 0, 160, 25}}},
        {"versao u", &ControlesPainel::ModuloVersaoUnderline, {{501, 23, 170, 2}, {501, 23, 170, 2}, {352, 23, 160, 2}}},
        {"log", &ControlesPainel::ModuloLogLabel, {{691, 0, 73, 25}, {691, 0, 73, 25}, {512, 0, 25, 25}}},
        {"log v", &ControlesPainel::ModuloLogField, {{764, 0, 100, 25}, {764, 0, 100, 25}, {537, 0, 80, 25}}},
        {"log u", &ControlesPainel::ModuloLogUnderline, {{764, 23, 100, 2}, {764, 23, 100, 2}, {537, 23, 80, 2}}},
        {"assinado", &ControlesPainel::ModuloAssinado, {{1080, 0, 110, 25}, {1080, 0, 110, 25}, {622, 0, 50, 25}}},
        {"drvcom", &ControlesPainel::ModuloDrvCom, {{31, 50, 65, 48}, {20, 50, 76, 24}, {677, 0, 70, 25}}},
        {"drv status", &ControlesPainel::ModuloDrvComStatus, {{97, 50, 90, 24}, {96, 50, 90, 24}, {748, 0, 40, 25}}},
        {"drv desde", &ControlesPainel::ModuloDrvComDesdeLbl, {{187, 50, 71, 24}, {186, 50, 71, 24}, {788, 0, 45, 25}}},
        {"drv desde v", &ControlesPainel::ModuloDrvComDesdeField,
         {{258, 50, 150, 24}, {257, 50, 150, 24}, {833, 0, 125, 25}}},
        {"drv desde u", &ControlesPainel::ModuloDrvComDesdeUnderline,
         {{258, 72, 150, 2}, {257, 72, 150, 2}, {833, 23, 125, 2}}},
        {"drv versao", &ControlesPainel::ModuloDrvComVersaoLbl, {{428, 50, 73, 24}, {427, 50, 73, 24}, {958, 0, 45, 25}}},
        {"drv versao v", &ControlesPainel::ModuloDrvComVersaoField,
         {{501, 50, 102, 24}, {500, 50, 102, 24}, {1003, 0, 50, 25}}},
        {"drv versao u", &ControlesPainel::ModuloDrvComVersaoUnderline,
         {{501, 72, 102, 2}, {500, 72, 102, 2}, {1003, 23, 50, 2}}},
        {"porta", &ControlesPainel::ModuloDrvComPortaLbl, {{623, 50, 73, 24}, {622, 50, 73, 24}, {1053, 0, 45, 25}}},
        {"porta v", &ControlesPainel::ModuloDrvComPortaField, {{696, 50, 40, 24}, {695, 50, 40, 24}, {1098, 0, 35, 25}}},
        {"porta u", &ControlesPainel::ModuloDrvComPortaUnderline,
         {{696, 72, 40, 2}, {695, 72, 40, 2}, {1098, 23, 35, 2}}},
        {"drv assinado", &ControlesPainel::ModuloDrvComAssinado,
         {{1080, 50, 110, 24}, {1080, 50, 110, 24}, {1140, 0, 50, 25}}},
        {"msg", &ControlesPainel::ModuloMsgLbl, {{97, 25, 121, 25}, {97, 25, 121, 25}, {97, 25, 121, 25}}},
        {"msg v", &ControlesPainel::ModuloMsgField, {{218, 25, 843, 25}, {218, 25, 843, 25}, {218, 25, 843, 25}}},
        {"msg u", &ControlesPainel::ModuloMsgUnderline, {{218, 48, 843, 2}, {218, 48, 843, 2}, {218, 48, 843, 2}}},
        {"mais", &ControlesPainel::ModuloMaisMsgs, {{1061, 25, 99, 25}, {1061, 25, 99, 25}, {1061, 25, 99, 25}}},
        {"refresh", &ControlesPainel::ModuloRefreshBtn, {{1165, 25, 25, 25}, {1165, 25, 25, 25}, {1165, 25, 25, 25}}},
        {"drv msg", &ControlesPainel::ModuloDrvComMsgLbl, {{97, 74, 121, 24}, nao, nao}},
        {"drv msg v", &ControlesPainel::ModuloDrvComMsgField, {{218, 74, 843, 24}, nao, nao}},
        {"drv msg u", &ControlesPainel::ModuloDrvComMsgUnderline, {{218, 96, 843, 2}, nao, nao}},
        {"drv mais", &ControlesPainel::ModuloDrvComMaisMsgs, {{1061, 74, 99, 24}, nao, nao}},
    };
    const int m = PorIF(kDravonel);
    // Estendida, Padrao, Compacta, then back: a switch leaves every control where the mode in
    // force puts it.
    for (uint8_t modo : {kModoEstendida, kModoPadrao, kModoEstendida, kModoCompacta, kModoPadrao}) {
        // The same panel goes through all the switches, so bounds left over from the previous mode
        // would show up. Padrao is reached once from Estendida and once from Compacta, whose
        // DrvCom items lie on another line.
        Modo(modo);
        const ControlesPainel& c = P(m);
        for (const Linha& l : tabela) {
            if (l.modo[modo].isNull()) continue;
            EXPECT_EQ((c.*l.controle)->geometry(), l.modo[modo]) << l.nome << " mode " << int(modo);
        }
        EXPECT_EQ(c.ModuloMaisMsgs->text(), QStringLiteral("+ Mensagens"));
    }
}

// The rules behind the table: a value starts at its caption's right edge with the caption's top
// and height; its underline lies along the caption's bottom, as wide as the value.
TEST_F(LayoutTeste, FieldTriplesFollowTheirCaptionsInEveryListMode)
{
    const int m = PorIF(kCorvanet);
    struct Tripla {
        // Pointers to members, so that one table of triples can be applied to whichever panel P
        // returns. The order is caption, value, underline.
        Membro legenda, valor, regua;
    };
    // Covers every caption with a value and an underline except the DrvCom's message line, whose
    // bounds the table test checks in Estendida only.
    const Tripla triplas[] = {
        {&ControlesPainel::ModuloDesdeLabel, &ControlesPainel::ModuloDesdeField, &ControlesPainel::ModuloDesdeUnderline},
        {&ControlesPainel::ModuloVersaoLabel, &ControlesPainel::ModuloVersaoField, &ControlesPainel::ModuloVersaoUnderline},
        {&ControlesPainel::ModuloLogLabel, &ControlesPainel::ModuloLogField, &ControlesPainel::ModuloLogUnderline},
        {&ControlesPainel::ModuloDrvComDesdeLbl, &ControlesPainel::ModuloDrvComDesdeField,
         &ControlesPainel::ModuloDrvComDesdeUnderline},
        {&ControlesPainel::ModuloDrvComVersaoLbl, &ControlesPainel::ModuloDrvComVersaoField,
         &ControlesPainel::ModuloDrvComVersaoUnderline},
        {&ControlesPainel::ModuloDrvComPortaLbl, &ControlesPainel::ModuloDrvComPortaField,
         &ControlesPainel::ModuloDrvComPortaUnderline},
        {&ControlesPainel::ModuloMsgLbl, &ControlesPainel::ModuloMsgField, &ControlesPainel::ModuloMsgUnderline},
    };
    for (uint8_t modo : {kModoEstendida, kModoPadrao, kModoCompacta}) {
        Modo(modo);
        const ControlesPainel& c = P(m);
        for (const Tripla& t : triplas) {
            const QRect l = (c.*t.legenda)->geometry(), v = (c.*t.valor)->geometry(), u = (c.*t.regua)->geometry();
            const QString nome = (c.*t.legenda)->objectName();
            // QRect::right() is left + width - 1, hence the + 1. The since caption in Estendida is
            // at 187 with width 71: right() is 257 and the value starts at 258.
            EXPECT_EQ(v.left(), l.right() + 1) << nome.toStdString() << " mode " << int(modo);
            EXPECT_EQ(v.top(), l.top()) << nome.toStdString();
            EXPECT_EQ(v.height(), l.height()) << nome.toStdString();
            EXPECT_EQ(u.left(), v.left()) << nome.toStdString();
            EXPECT_EQ(u.width(), v.width()) << nome.toStdString();
            EXPECT_EQ(u.height(), 2) << nome.toStdString();
            // Both bottoms are inclusive. A caption with top 0 and height 25 ends at row 24, and
            // an underline with top 23 and height 2 ends there too, so it lies inside the
            // caption's height and not below it.
            EXPECT_EQ(u.bottom(), l.bottom()) << nome.toStdString();
        }
        // In Estendida and Padrao the filler fills the corner under the name block.
        if (modo != kModoCompacta) {
            // One pixel separates the filler from the DrvCom box. Estendida: 96 - 65 - 1 = 30 wide
            // and 48 + 1 = 49 high; Padrao: 96 - 76 - 1 = 19 wide and 24 + 1 = 25 high. A change
            // to the width of the name block or the DrvCom box must therefore change the filler
            // too.
            EXPECT_EQ(c.ModuloNomeSquare->width(), c.ModuloNome->width() - c.ModuloDrvCom->width() - 1);
            EXPECT_EQ(c.ModuloNomeSquare->height(), c.ModuloDrvCom->height() + 1);
            EXPECT_EQ(c.ModuloDrvCom->geometry().right(), c.ModuloNome->geometry().right());
        } else {
            // Compacta: the filler must not cover the name block.
            EXPECT_TRUE((c.ModuloNomeSquare->geometry() & c.ModuloNome->geometry()).isEmpty());
        }
    }
}

TEST_F(LayoutTeste, ListFramesStackWithoutGaps)
{
    struct Caso {
        uint8_t modo;
        int larguraExterna;
        std::vector<int> alturas;  // Corvanet (DrvCom), Auditoria (none), Dravonel (DrvCom)
        QRect interno;             // of a module with a DrvCom
        QRect internoSem;
    };
    // The outer frame is the inner panel plus its margin on both sides. Estendida: 1190 + 2 * 3 =
    // 1196 wide, 98 + 6 = 104 high with a DrvCom and 50 + 6 = 56 without. Compacta has a margin of
    // 4, giving 1198 and 58, and there the DrvCom adds no height.
    const Caso casos[] = {
        {kModoEstendida, 1196, {104, 56, 104}, {3, 3, 1190, 98}, {3, 3, 1190, 50}},
        {kModoPadrao, 1196, {80, 56, 80}, {3, 3, 1190, 74}, {3, 3, 1190, 50}},
        {kModoCompacta, 1198, {58, 58, 58}, {4, 4, 1190, 50}, {4, 4, 1190, 50}},
    };
    // A braced list is evaluated from left to right, so the modules are added in this order and
    // stand in it on the screen. The module without a DrvCom is in the middle, so that its lower
    // frame affects the top of the one after it.
    const int mods[] = {PorIF(kCorvanet), PorIF(kAuditoria), PorIF(kDravonel)};
    for (const Caso& caso : casos) {
        Modo(caso.modo);
        // Running sum of the heights so far. In Estendida the tops are 0, 104 and 160, and the sum
        // ends at 264, which must also be the height of the panel area.
        int topo = 0;
        for (int i = 0; i < 3; ++i) {
            const ControlesPainel& c = P(mods[i]);
            EXPECT_EQ(c.ModuloPanelOutside->geometry(), QRect(0, topo, caso.larguraExterna, caso.alturas[i]))
                << "mode " << int(caso.modo) << " panel " << i;
            EXPECT_EQ(c.ModuloPanel->geometry(), i == 1 ? caso.internoSem : caso.interno) << int(caso.modo);
            topo += caso.alturas[i];
        }
        // The scroll range follows the lowest panel.
        EXPECT_EQ(form->AreaPaineis()->height(), topo) << int(caso.modo);
    }
    // In Compacta the DrvCom's items lie on the module's line.
    const ControlesPainel& c = P(mods[0]);
    // Relies on the loop above having ended in Compacta; a case added after it would change the
    // mode that is checked here.
    for (QWidget* w : {static_cast<QWidget*>(c.ModuloDrvCom), static_cast<QWidget*>(c.ModuloDrvComStatus),
                       static_cast<QWidget*>(c.ModuloDrvComPortaField)})
        EXPECT_EQ(w->y(), 0) << w->objectName().toStdString();
}

TEST_F(LayoutTeste, TilesFillLinesOfElevenOrSixteen)
{
    std::vector<int> mods;
    // 17 modules are the fewest that start a second line of sixteen; with eleven to a line they
    // leave six on the second. The number is padded to two digits, mod00 to mod16.
    for (int i = 0; i < 17; ++i) mods.push_back(PorNome(QStringLiteral("mod%1").arg(i, 2, 10, QLatin1Char('0'))));
    struct Caso {
        uint8_t modo;
        int posicao;
        QRect externo;
    };
    const Caso casos[] = {
        {kModoSuperCompacta, 0, {8, 0, 108, 135}},     {kModoSuperCompacta, 10, {1088, 0, 108, 135}},
        {kModoSuperCompacta, 11, {8, 135, 108, 135}},  {kModoSuperCompacta, 16, {548, 135, 108, 135}},
        {kModoUltraCompacta, 0, {0, 0, 76, 94}},       {kModoUltraCompacta, 15, {1140, 0, 76, 94}},
        {kModoUltraCompacta, 16, {0, 94, 76, 94}},
    };
    for (const Caso& caso : casos) {
        Modo(caso.modo);
        // Looked up by position and not by index in mods, because the place of a tile depends on
        // Posicao.
        const int m = Console().ModuloNaPosicao(caso.posicao);
        EXPECT_EQ(P(m).ModuloPanelOutside->geometry(), caso.externo) << int(caso.modo) << " p" << caso.posicao;
    }
    Modo(kModoSuperCompacta);
    const ControlesPainel& s = P(mods[0]);
    EXPECT_EQ(s.ModuloPanel->geometry(), QRect(6, 6, 96, 129));
    EXPECT_EQ(s.ModuloNome->geometry(), QRect(0, 0, 96, 49));
    EXPECT_EQ(s.ModuloNomeSquare->geometry(), QRect(0, 49, 19, 25));
    EXPECT_EQ(s.ModuloDrvCom->geometry(), QRect(20, 50, 76, 24));
    EXPECT_EQ(s.ModuloDrvComPorta->geometry(), QRect(0, 75, 96, 24));
    // The port box covers rows 75 to 98 and this label starts at row 98, so the two share one row
    // of pixels. The stacking order checked below decides which of them is seen there.
    EXPECT_EQ(s.ModuloMsgLbl->geometry(), QRect(0, 98, 96, 24));
    // The port box is drawn above the other children; the first three stay where they are.
    EXPECT_EQ(s.ModuloPanel->children().last(), s.ModuloDrvComPorta);
    // Qt keeps the stacking order in the children list, with the topmost widget last. Raising the
    // port box moves it to the end and shifts down only the children created after it, so indexes
    // 0 to 2 remain valid.
    EXPECT_EQ(s.ModuloPanel->children().at(2), s.ModuloNumModulo);
    // 17 tiles at eleven to a line need two lines: 2 * 135 = 270.
    EXPECT_EQ(form->AreaPaineis()->height(), 270);

    Modo(kModoUltraCompacta);
    const ControlesPainel& u = P(mods[0]);
    // Higher than its outer frame: 4 + 119 = 123 against 94, and a child widget is clipped to its
    // parent. The lowest control checked here, the message label, ends at 69 + 17 = 86 in the
    // panel, or 90 in the frame, so it is still fully inside.
    EXPECT_EQ(u.ModuloPanel->geometry(), QRect(4, 4, 67, 119));
    EXPECT_EQ(u.ModuloNome->geometry(), QRect(0, 0, 67, 34));
    // The DrvCom box takes the full width of 67 in this mode, which leaves no corner to fill.
    EXPECT_EQ(u.ModuloNomeSquare->width(), 0);
    EXPECT_EQ(u.ModuloDrvCom->geometry(), QRect(0, 35, 67, 17));
    EXPECT_EQ(u.ModuloDrvComPorta->geometry(), QRect(0, 53, 67, 17));
    EXPECT_EQ(u.ModuloMsgLbl->geometry(), QRect(0, 69, 67, 17));

    // A module without a DrvCom has a taller name block.
    const int a = PorIF(kAuditoria);
    // The name block reaches down to the message label, at 69 here and at 98 in SuperCompacta, and
    // so covers the space that the DrvCom and port boxes take in other tiles.
    EXPECT_EQ(P(a).ModuloNome->geometry(), QRect(0, 0, 67, 69));
    Modo(kModoSuperCompacta);
    EXPECT_EQ(P(a).ModuloNome->geometry(), QRect(0, 0, 96, 98));
}

TEST_F(LayoutTeste, FontsAndVisibilityFollowTheMode)
{
    const int d = PorIF(kDravonel);
    const int a = PorIF(kAuditoria);
    // The odd capitals are deliberate input: the name must be recognised without regard to case
    // for the refresh image to be hidden further down.
    const int x = PorNome("drvCOM");
    const int e = PorNome("exportador clientes");
    struct Caso {
        uint8_t modo;
        int nome, drvcom;
        Qt::Alignment msgLbl;
        int pontosMsg;
    };
    const Caso casos[] = {
        {kModoEstendida, 12, 10, Qt::AlignCenter, 8},
        {kModoPadrao, 12, 10, Qt::AlignCenter, 8},
        {kModoCompacta, 12, 8, Qt::AlignCenter, 8},
        {kModoSuperCompacta, 12, 10, Qt::AlignCenter, 8},
        {kModoUltraCompacta, 8, 5, Qt::AlignLeft | Qt::AlignVCenter, 5},
    };
    for (const Caso& caso : casos) {
        Modo(caso.modo);
        SCOPED_TRACE(int(caso.modo));
        // Works because the three list modes have the lowest values, with Compacta the last of
        // them. A new mode must keep that order or this test has to change.
        const bool lista = caso.modo <= kModoCompacta;
        const ControlesPainel& c = P(d);
        EXPECT_EQ(c.ModuloNome->font().pointSize(), caso.nome);
        EXPECT_EQ(c.ModuloDrvCom->font().pointSize(), caso.drvcom);
        EXPECT_EQ(c.ModuloMsgLbl->font().pointSize(), caso.pontosMsg);
        EXPECT_EQ(c.ModuloMsgLbl->alignment(), caso.msgLbl);
        if (!lista) {
            // The port box is hidden in the list modes, so its font is compared in the tile modes
            // only, where it matches that of the DrvCom box.
            EXPECT_EQ(c.ModuloDrvComPorta->font().pointSize(), caso.drvcom);
        }

        EXPECT_TRUE(Mostrado(c.ModuloNome));
        EXPECT_TRUE(Mostrado(c.ModuloMsgLbl));
        EXPECT_TRUE(Mostrado(c.ModuloDrvCom));
        // Holds in UltraCompacta too, where the filler has width 0: it is made invisible there by
        // its size and not by hiding it.
        EXPECT_TRUE(Mostrado(c.ModuloNomeSquare));
        EXPECT_EQ(Mostrado(c.ModuloDrvComPorta), !lista);
        for (QWidget* w : {static_cast<QWidget*>(c.ModuloDesdeField), static_cast<QWidget*>(c.ModuloVersaoLabel),
                           static_cast<QWidget*>(c.ModuloLogField), static_cast<QWidget*>(c.ModuloMsgField),
                           static_cast<QWidget*>(c.ModuloMaisMsgs), static_cast<QWidget*>(c.ModuloRefreshBtn),
                           static_cast<QWidget*>(c.ModuloDrvComPortaField), static_cast<QWidget*>(c.ModuloDrvComVersaoLbl)})
            EXPECT_EQ(Mostrado(w), lista) << w->objectName().toStdString();
        // Only Estendida has a third line, at top 74, for the DrvCom's own messages; Padrao's
        // panel ends at 74.
        EXPECT_EQ(Mostrado(c.ModuloDrvComMsgField), caso.modo == kModoEstendida);
        EXPECT_EQ(Mostrado(c.ModuloDrvComMaisMsgs), caso.modo == kModoEstendida);
        EXPECT_FALSE(Mostrado(c.ModuloNumIF));
        EXPECT_FALSE(Mostrado(c.ModuloNumModulo));
        if (!lista) {
            EXPECT_FALSE(Mostrado(c.ModuloAssinado));
            EXPECT_FALSE(Mostrado(c.ModuloDrvComAssinado));
        }

        // An auxiliary module: no Log field, no DrvCom items.
        const ControlesPainel& aux = P(a);
        // The port box is the case to watch: the tile modes show it for Dravonel, but it must stay
        // hidden for a module without a DrvCom.
        for (QWidget* w : {static_cast<QWidget*>(aux.ModuloLogLabel), static_cast<QWidget*>(aux.ModuloLogField),
                           static_cast<QWidget*>(aux.ModuloLogUnderline), static_cast<QWidget*>(aux.ModuloDrvCom),
                           static_cast<QWidget*>(aux.ModuloNomeSquare), static_cast<QWidget*>(aux.ModuloDrvComPorta),
                           static_cast<QWidget*>(aux.ModuloDrvComStatus), static_cast<QWidget*>(aux.ModuloDrvComMsgField),
                           static_cast<QWidget*>(aux.ModuloDrvComPortaLbl)})
            EXPECT_FALSE(Mostrado(w)) << w->objectName().toStdString();
        // Having no DrvCom does not cost a module its refresh image; it follows the mode as for
        // Dravonel.
        EXPECT_EQ(Mostrado(aux.ModuloRefreshBtn), lista);

        // "DrvCom" and the client-export program offer no refresh image.
        EXPECT_FALSE(Mostrado(P(x).ModuloRefreshBtn));
        EXPECT_FALSE(Mostrado(P(e).ModuloRefreshBtn));
    }
}

TEST_F(LayoutTeste, APanelPlacedFromTheSavedOrderPushesTheOthersOn)
{
    // Written before ConversaIniciada and before any module is added, so that the saved order is
    // there when the panels get their places. The keys count from 1, while Posicao counts from 0.
    inst.Escreve(QStringLiteral("config/console.ini"), "[OrdemModulos]\r\n1=Dravonel\r\n2=Corvanet\r\n");
    form->ConversaIniciada();
    Modo(kModoEstendida);
    const int c = PorIF(kCorvanet);   // saved second
    const int a = PorIF(kAuditoria);  // not saved
    // Saved second, but no space is held for Dravonel, which has not been added yet: Corvanet
    // takes the top, and the unsaved Auditoria follows at 104.
    EXPECT_EQ(P(c).ModuloPanelOutside->y(), 0);
    EXPECT_EQ(P(a).ModuloPanelOutside->y(), 104);
    const int d = PorIF(kDravonel);   // saved first: goes before both
    // Dravonel was added last, so its index in the table is the highest while its position is 0.
    // The index and the position of a module must not be mixed up.
    EXPECT_EQ(Mod(d).Posicao, 0);
    EXPECT_EQ(P(d).ModuloPanelOutside->y(), 0);
    EXPECT_EQ(P(c).ModuloPanelOutside->y(), 104);
    // Both earlier frames move down by Dravonel's height: Corvanet from 0 to 104 and Auditoria
    // from 104 to 208. The area then ends at 208 + 56 = 264.
    EXPECT_EQ(P(a).ModuloPanelOutside->y(), 208);
    EXPECT_EQ(form->AreaPaineis()->height(), 264);
}

TEST_F(LayoutTeste, APanelAddedWhileScrolledDownTakesItsOwnPlace)
{
    Modo(kModoEstendida);
    // The form and the container have to be visible, and pending events handled, before the scroll
    // bar has a usable range.
    form->show();
    form->Controle("ScrollBoxContainer")->show();
    for (int i = 0; i < 12; ++i) PorNome(QStringLiteral("m%1").arg(i));
    QCoreApplication::processEvents();
    auto* caixa = form->Controle<QScrollArea>("ScrollBox1");
    QScrollBar* barra = caixa->verticalScrollBar();
    // Without a range the bar would stay at 0 and the test would pass without having scrolled at
    // all.
    ASSERT_GT(barra->maximum(), 0);
    barra->setValue(barra->maximum());
    const int n = PorNome("depois");
    // The bounds are relative to the panel area, not to the visible part of it, so the scroll
    // offset must not enter into them: twelve frames of 104 put the new one at 1248. Names without
    // a row in the table also get the higher frame of a module with a DrvCom.
    EXPECT_EQ(P(n).ModuloPanelOutside->geometry(), QRect(0, 12 * 104, 1196, 104));
    EXPECT_EQ(form->AreaPaineis()->height(), 13 * 104);
}

TEST_F(LayoutTeste, AnUnknownModeLeavesThePanelAlone)
{
    const int m = PorIF(kDravonel);
    const QRect antes = P(m).ModuloPanelOutside->geometry();
    // Written straight into the field and not through Modo, so the two calls below are what meets
    // the unknown value.
    Console().ModoVisualizacao = 7;
    pintor->PosicionaPainelModulo(m);
    pintor->AtualizaPainelModulo(m);
    EXPECT_EQ(P(m).ModuloPanelOutside->geometry(), antes);
    // Unknown modules and modules without a panel are refused quietly.
    pintor->PosicionaPainelModulo(-1);
    // -1 lies before the first module and 99 past the last one. There is nothing to compare: the
    // test passes if these calls return normally.
    pintor->PosicionaPainelModulo(99);
    pintor->AtualizaPainelModulo(99);
    pintor->MostraDetalhesModulo(99);
}
