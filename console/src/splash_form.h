// The console's splash: a dialog-style window of 713 x 433 centred on the desktop, showing one
// picture, while the main form stays hidden for the first second.
#pragma once

#include <QDialog>

namespace mirante {

class TfrmSplashMirante : public QDialog {
public:
    explicit TfrmSplashMirante(QWidget* pai = nullptr);

protected:
    // While the splash shows, it is the program's only visible window: closing it would end the
    // program. Escape and the window manager's close do nothing; the main form's timer deletes it.
    void reject() override {}
    void closeEvent(QCloseEvent* e) override;
};

// Pictures drawn by the console itself: the splash and the logo.
QPixmap ImagemSplashMirante(QSize tamanho);
QPixmap ImagemLogoTarvo(QSize tamanho);

}  // namespace mirante
