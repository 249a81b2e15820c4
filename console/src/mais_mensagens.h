// mais_mensagens.h - the more-messages window (unShowMaisMensagens).
//
// The panels and the main form show only the newest line of each message list; a click on a
// "+ Mensagens" label opens this window with the whole list (a module's lines, its DrvCom's, all
// of its lines, the alert or the general lines) as one scrollable text under a title and a
// counter. Each message is word-wrapped to 86 characters, its continuation lines indented by 15
// blanks (QuebraLinhas).
//
// The window shows the buffered lines as they are: every line reaches a buffer through the line
// analysis, which has already masked card numbers. Texts are shown as plain text, never as rich
// text, whatever characters a console line carries.
//
// The window is created once, hidden, and reused; each opening replaces its contents. It closes
// with its close box, on a click outside it and when the module list scrolls (the main form's
// pop-up hook, TFrmMirante::RegistraJanelaPopup).
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QPoint>
#include <QScrollArea>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>

namespace mirante {

// Word-wrap constants of the window.
inline constexpr int kLarguraQuebra = 86;
inline constexpr int kRecuoQuebra = 15;

// Wraps one message into lines of at most `largura` characters; continuation lines start with
// `recuo` blanks. Every line ends with CR LF. An empty text adds nothing.
void QuebraLinhas(const QString& texto, int largura, int recuo, QStringList& linhas);

class TFrmDisplayMaisMsgs : public QWidget {
    Q_OBJECT

public:
    static constexpr int kAlturaLinha = 16;
    static constexpr int kAlturaInicial = 20;

    // `principal`: the main form (the window is placed at its centre and stays above it).
    explicit TFrmDisplayMaisMsgs(QWidget* principal = nullptr);

    // Fills and shows the window (non-modal): title, the slots 0..ultimoIndice of a message list
    // (missing slots count as empty) and the number of lines ever added to it.
    void MostraMaisMensagens(const QString& titulo, const QStringList& vagas, int ultimoIndice, int32_t qtd);

    // The mouse wheel over the list: one line down or up when the screen point lies inside the
    // scroll box's client area; otherwise nothing. True when it scrolled.
    bool ScrollBox1MouseWheel(bool paraBaixo, QPoint global);

    QLabel* LabelTitulo = nullptr;
    QLabel* ContadorMsgsLbl = nullptr;
    QScrollArea* ScrollBox1 = nullptr;
    QLabel* MsgsDisplay = nullptr;

protected:
    bool eventFilter(QObject* alvo, QEvent* ev) override;

private:
    QWidget* principal_;
};

}  // namespace mirante
