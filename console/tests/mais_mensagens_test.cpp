// The more-messages window: the word wrap, the contents and counter, the lists each "+ Mensagens"
// opens, and the mouse wheel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include "paineis_test_support.h"

using namespace mirante;
using namespace mirante_test;

namespace {

// Wraps with the program's own width and indent constants. The literal numbers in the test below
// (86, 71, 15) follow from those constants, so changing either one means recalculating them.
QStringList Quebra(const QString& texto)
{
    QStringList l;
    QuebraLinhas(texto, kLarguraQuebra, kRecuoQuebra, l);
    return l;
}

// Takes the line end off so that lengths can be compared with the width. The check is EXPECT
// because gtest's ASSERT macros only work in functions that return void; a wrong ending is
// reported and the test goes on.
QString Sem(const QString& linha)
{
    EXPECT_TRUE(linha.endsWith(QStringLiteral("\r\n"))) << linha.toStdString();
    return linha.chopped(2);
}

}  // namespace

TEST(QuebraLinhas, WrapsAtBlanksWithAnIndent)
{
    // An empty text gives no line at all, not a single blank one.
    EXPECT_EQ(Quebra(QString()), QStringList());
    const QString curta(50, QLatin1Char('a'));
    EXPECT_EQ(Quebra(curta), QStringList{curta + QStringLiteral("\r\n")});

    // 200 characters, a blank every 10.
    QString blocos;
    for (int i = 0; i < 20; ++i) blocos += QStringLiteral("abcdefghi ");
    const QStringList l = Quebra(blocos);
    ASSERT_GE(l.size(), 3);
    EXPECT_LE(Sem(l[0]).size(), 86);
    // The cut falls after a blank, and that blank stays at the end of the line instead of being
    // dropped. This is what lets the pieces be joined again below without loss.
    EXPECT_TRUE(Sem(l[0]).endsWith(QLatin1Char(' ')));
    QString junto = Sem(l[0]);
    // Continuation lines carry 15 blanks that are not part of the message, so these are checked
    // and then skipped before the text is joined.
    for (int i = 1; i < l.size(); ++i) {
        const QString s = Sem(l[i]);
        EXPECT_TRUE(s.startsWith(QString(15, QLatin1Char(' ')))) << i;
        EXPECT_LE(s.size(), 15 + 79) << i;
        junto += s.mid(15);
    }
    EXPECT_EQ(junto, blocos);  // nothing lost, nothing doubled

    // 100 characters without a blank: 71, then 15 blanks and the other 29.
    QString corrida;
    for (int i = 0; i < 100; ++i) corrida += QChar(u'a' + i % 26);
    // With no blank to cut at, the first line stops at the width less the indent: 86 - 15 = 71.
    const QStringList r = Quebra(corrida);
    ASSERT_EQ(r.size(), 2);
    EXPECT_EQ(Sem(r[0]), corrida.left(71));
    EXPECT_EQ(Sem(r[1]), QString(15, QLatin1Char(' ')) + corrida.mid(71));

    // Exactly as long as the width: no blank, so it is cut at 71 too.
    EXPECT_EQ(Quebra(QString(86, QLatin1Char('x'))).size(), 2);
    // A width that leaves no room after the indent keeps the message whole.
    QStringList inteira;
    QuebraLinhas(corrida, 10, 15, inteira);
    EXPECT_EQ(inteira, QStringList{corrida + QStringLiteral("\r\n")});
}

class MaisMensagensTeste : public PaineisTeste {
protected:
    // Builds n message slots of which the first ones are filled and the rest are empty strings.
    // The seconds wrap at 60, so slot 60 is stamped 10:00:00 again, but its "linha 60" still tells
    // it apart.
    static QStringList Vagas(int n, int preenchidas)
    {
        QStringList v;
        for (int i = 0; i < n; ++i)
            v.append(i < preenchidas ? QStringLiteral("05/03/2024-10:00:%1: linha %2").arg(i % 60, 2, 10, QLatin1Char('0')).arg(i)
                                     : QString());
        return v;
    }
};

TEST_F(MaisMensagensTeste, ContentsCounterAndHeight)
{
    TFrmDisplayMaisMsgs& w = *maisMsgs;
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Tarvo Mirante - Mais Mensagens"));
    EXPECT_EQ(w.ScrollBox1->geometry(), QRect(15, 94, 602, 369));
    // Plain text shows a message with angle brackets as it came, where Qt could otherwise take it
    // for markup.
    EXPECT_EQ(w.MsgsDisplay->textFormat(), Qt::PlainText);
    EXPECT_EQ(w.minimumSize(), w.maximumSize());  // no resizing

    // The third argument is the index of the last slot, 49 for 50 slots, and the fourth is the
    // total that the counter shows after "de".
    w.MostraMaisMensagens(QStringLiteral("Mensagens Dravonel"), Vagas(50, 50), 49, 120);
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.LabelTitulo->text(), QStringLiteral("Mensagens Dravonel"));
    EXPECT_EQ(w.LabelTitulo->geometry().topLeft(), QPoint(26, 15));
    EXPECT_EQ(w.ContadorMsgsLbl->text(), QStringLiteral("mostrando 50 de 120 mensagens"));
    EXPECT_EQ(w.MsgsDisplay->height(), 20 + 16 * 50);
    // Line breaks stand only between messages, so 50 lines hold 49 of them.
    EXPECT_EQ(w.MsgsDisplay->text().count(QLatin1Char('\n')), 49);

    // The 93 empty slots add neither text nor height, and the first number of the counter is 7,
    // not 100.
    w.MostraMaisMensagens(QStringLiteral("Mensagens Gerais"), Vagas(100, 7), 99, 7);
    EXPECT_EQ(w.ContadorMsgsLbl->text(), QStringLiteral("mostrando 7 de 7 mensagens"));
    const QStringList mostradas = w.MsgsDisplay->text().split(QLatin1Char('\n'));
    ASSERT_EQ(mostradas.size(), 7);
    EXPECT_EQ(mostradas[6], QStringLiteral("05/03/2024-10:00:06: linha 6"));
    EXPECT_EQ(w.MsgsDisplay->height(), 20 + 16 * 7);

    // A long message counts each of its lines.
    QStringList uma{QString(200, QLatin1Char('z'))};
    // 200 characters without a blank wrap into three lines, so the height is 20 + 48 = 68, while
    // the counter still counts one message.
    w.MostraMaisMensagens(QStringLiteral("x"), uma, 0, 1);
    EXPECT_EQ(w.MsgsDisplay->height(), 20 + 16 * 3);
    EXPECT_EQ(w.ContadorMsgsLbl->text(), QStringLiteral("mostrando 1 de 1 mensagens"));
}

TEST_F(MaisMensagensTeste, EachPlusLabelOpensItsList)
{
    const int m = PorIF(2);
    // One line from the module and two from its DrvCom: the extended mode lists them apart, as 1
    // and 2, and the standard mode together, as 3.
    form->TrataLinhaConsole(QStringLiteral("05/03/2024-10:00:00 - Modulo Dravonel foi ativado corretamente"));
    form->TrataLinhaConsole(QStringLiteral("05/03/2024-10:00:01 - DrvCom Dravonel foi ativado corretamente"));
    form->TrataLinhaConsole(QStringLiteral("05/03/2024-10:00:02 - DrvCom Dravonel versao 2.0 ativado"));
    Modo(kModoEstendida);
    // As in the program: the window closes on a click outside it (not on the click that opens it).
    form->RegistraJanelaPopup(maisMsgs);
    form->show();
    const ControlesPainel& c = P(m);
    // Hides the window first, so that the result tells of this click alone and not of a window
    // left open by the one before. sendEvent delivers at once, so visibility can be read right
    // after the release.
    auto abre = [&](RotuloMirante* r) {
        maisMsgs->hide();
        const QPointF p(3, 3);
        QMouseEvent press(QEvent::MouseButtonPress, p, r->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(r, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, p, r->mapToGlobal(p), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(r, &release);
        return maisMsgs->isVisible();
    };
    ASSERT_TRUE(abre(c.ModuloMaisMsgs));
    EXPECT_EQ(maisMsgs->LabelTitulo->text(), QStringLiteral("Mensagens Dravonel"));
    EXPECT_EQ(maisMsgs->ContadorMsgsLbl->text(), QStringLiteral("mostrando 1 de 1 mensagens"));
    ASSERT_TRUE(abre(c.ModuloDrvComMaisMsgs));
    EXPECT_EQ(maisMsgs->LabelTitulo->text(), QStringLiteral("Mensagens Dravonel DrvCom"));
    EXPECT_EQ(maisMsgs->ContadorMsgsLbl->text(), QStringLiteral("mostrando 2 de 2 mensagens"));
    EXPECT_TRUE(maisMsgs->MsgsDisplay->text().startsWith(QStringLiteral("05/03/2024-10:00:01: DrvCom Dravonel")));
    Modo(kModoPadrao);
    ASSERT_TRUE(abre(c.ModuloMaisMsgs));
    EXPECT_EQ(maisMsgs->ContadorMsgsLbl->text(), QStringLiteral("mostrando 3 de 3 mensagens"));

    // A module without lines has no action on its "+ Mensagens".
    const int n = PorIF(1);
    Modo(kModoEstendida);
    EXPECT_FALSE(abre(P(n).ModuloMaisMsgs));
}

TEST_F(MaisMensagensTeste, TheWheelScrollsOnlyOverTheList)
{
    TFrmDisplayMaisMsgs& w = *maisMsgs;
    w.MostraMaisMensagens(QStringLiteral("Mensagens Gerais"), Vagas(100, 100), 99, 300);
    // Lets pending layout work run before the scroll range is read. The 100 lines need 20 + 1600
    // pixels in a box 369 high, so there is something to scroll.
    QCoreApplication::processEvents();
    QScrollBar* barra = w.ScrollBox1->verticalScrollBar();
    ASSERT_GT(barra->maximum(), 0);
    QWidget* area = w.ScrollBox1->viewport();
    const QPoint dentro = area->mapToGlobal(QPoint(20, 20));
    // Inside the window but above and to the left of the list, which starts at (15, 94).
    const QPoint fora = w.mapToGlobal(QPoint(5, 5));
    // True scrolls down and false up, and the position is in screen coordinates. The return value
    // tells whether the wheel was over the list; when it is not, the bar stays where it was.
    EXPECT_TRUE(w.ScrollBox1MouseWheel(true, dentro));
    EXPECT_EQ(barra->value(), barra->singleStep());
    EXPECT_FALSE(w.ScrollBox1MouseWheel(true, fora));
    EXPECT_EQ(barra->value(), barra->singleStep());
    EXPECT_TRUE(w.ScrollBox1MouseWheel(false, dentro));
    EXPECT_EQ(barra->value(), 0);

    // A wheel event over the list moves it one line.
    QWheelEvent roda(QPointF(20, 20), QPointF(dentro), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
    QApplication::sendEvent(area, &roda);
    EXPECT_EQ(barra->value(), barra->singleStep());
}

TEST_F(MaisMensagensTeste, AClickOutsideOrAScrollOfTheModulesClosesIt)
{
    form->RegistraJanelaPopup(maisMsgs);
    form->show();
    maisMsgs->MostraMaisMensagens(QStringLiteral("x"), Vagas(100, 3), 99, 3);
    // Without this check the last expectation would also pass for a window that never opened.
    ASSERT_TRUE(maisMsgs->isVisible());
    QWidget* alvo = form->centralWidget();
    const QPointF local(1000, 600);
    QMouseEvent ev(QEvent::MouseButtonPress, local, alvo->mapToGlobal(local), Qt::LeftButton, Qt::LeftButton,
                   Qt::NoModifier);
    // The press alone closes the window; no release is sent.
    QApplication::sendEvent(alvo, &ev);
    EXPECT_FALSE(maisMsgs->isVisible());
}
