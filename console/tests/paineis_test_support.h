// The module panels on the offscreen platform: a main form with the real panel painter and the
// more-messages window, a conversation begun, and helpers to add modules and read their panels.
#pragma once

#include <gtest/gtest.h>

#include <QLabel>

#include <memory>
#include <vector>

#include "console_test_support.h"
#include "mais_mensagens.h"
#include "mirante_form.h"
#include "paineis_modulos.h"

namespace mirante_test {

// SetUp builds the form, the more-messages window and the real panel painter, then begins a
// conversation, so a test starts with a console that is ready for modules. Tests change the
// console through Console() and Modo(), and read the result through P(), Det() and the colour
// helpers. The form takes pointers to nomes and inst, which are declared before it and so outlive
// it.
class PaineisTeste : public ::testing::Test {
protected:
    void SetUp() override
    {
        form = std::make_unique<mirante::TFrmMirante>(&nomes, inst.Aplic());
        maisMsgs = new mirante::TFrmDisplayMaisMsgs(form.get());
        auto p = std::make_unique<mirante::TDesignGraficoModulos>(*form, maisMsgs);
        // The raw pointer is taken before the move: afterwards p is empty and the form owns the
        // painter.
        pintor = p.get();
        form->SetPintorPaineis(std::move(p));
        form->Console().SetRelogio(Momento);
        // Dialogs are recorded and answered with Cancel, so a test can inspect what was asked in
        // dialogos.
        form->SetRespondedor([this](const mirante::PedidoDialogo& d) {
            dialogos.push_back(d);
            return static_cast<int>(mirante::kMrCancel);
        });
        form->ConversaIniciada();
    }
    // After the reset, pintor points to nothing usable.
    void TearDown() override { form.reset(); }

    mirante::ConsoleMirante& Console() { return form->Console(); }
    // Puts the console in a view mode (as the mode labels do).
    void Modo(uint8_t modo)
    {
        // When the mode is already the current one, the mode is initialised and the console
        // redrawn directly, without going through SelecionaModo.
        if (Console().ModoVisualizacao == modo) {
            form->InicializaModoVisualizacao();
            pintor->RedesenhaConsole();
        } else {
            form->SelecionaModo(modo);
        }
    }
    int PorIF(int32_t codigo) { return Console().Modulos.ProcuraModuloPorIF(codigo, false); }
    int PorNome(const QString& nome) { return Console().Modulos.ProcuraModuloPorNome(nome, false); }
    mirante::TModulo& Mod(int m) { return Console().Modulos[m]; }
    const mirante::ControlesPainel& P(int m)
    {
        const mirante::ControlesPainel* c = pintor->Painel(m);
        // A module without a panel fails the test with its position, and the empty static object
        // lets the reading go on without following a null pointer.
        EXPECT_NE(c, nullptr) << m;
        static const mirante::ControlesPainel vazio{};
        return c ? *c : vazio;
    }
    QColor Fundo(const QWidget* w) const { return mirante::CorDeFundo(w); }
    QColor Texto(const QWidget* w) const { return w->palette().color(QPalette::WindowText); }
    // isHidden() tells whether the widget itself was hidden, so the answer holds even while the
    // form is not on screen.
    static bool Mostrado(const QWidget* w) { return !w->isHidden(); }
    template <typename T = QLabel>
    T* Det(const char* nome) const { return form->Controle<T>(nome); }

    Instalacao inst;
    mirante::TabelasNomes nomes{DadosTeste()};
    std::unique_ptr<mirante::TFrmMirante> form;
    mirante::TDesignGraficoModulos* pintor = nullptr;
    mirante::TFrmDisplayMaisMsgs* maisMsgs = nullptr;
    std::vector<mirante::PedidoDialogo> dialogos;
};

// Colours of the panels (RGB roles).
inline const QColor kVerdeForte(0x00, 0xB0, 0x50);
inline const QColor kVermelhoForte(0xFF, 0x00, 0x00);
inline const QColor kVerdeClaro(0xD7, 0xE4, 0xBC);
inline const QColor kVermelhoClaro(0xD9, 0x97, 0x95);
inline const QColor kPrata(0xC0, 0xC0, 0xC0);
inline const QColor kPessego(0xFC, 0xD5, 0xB5);
inline const QColor kAzulClaro(0xC5, 0xD9, 0xF1);
inline const QColor kDestaque(0xFC, 0xFD, 0xD0);
inline const QColor kBranco(0xFF, 0xFF, 0xFF);

}  // namespace mirante_test
