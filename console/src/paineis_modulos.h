// paineis_modulos.h - the module panels of the console (UnDesignPaineisModulos): their controls,
// their layout in the five view modes, their painting by module state, and the details panel of
// the two tile modes.
//
// Every module of the console's table gets one panel in the main form's scroll box: an outer
// frame (`ModuloPanelOutside`, a white margin that also carries the tile highlight), an inner
// panel (`ModuloPanel`) and 37 labels inside it, created in a fixed order. The first three
// children of the inner panel are fixed and the click handlers rely on them: child 0 is the name
// block `ModuloNome`, child 1 the hidden IF code `ModuloNumIF`, child 2 the hidden module number
// `ModuloNumModulo`. The details panel of the main form has its name, IF code and module number
// labels as its first three children too, so the same handlers serve it.
//
// `TDesignGraficoModulos` is the form's `PintorPaineisModulos`:
//   - CriaControlesModulo builds a new module's controls (the form then places the module in the
//     display order and lays out and paints the panels from its position on);
//   - PosicionaPainelModulo gives every control its bounds, the fonts that depend on the view
//     mode and its visibility, and places the panel under the one before it (list modes) or in
//     its tile (tile modes); it touches no colour or text that shows the module's state;
//   - AtualizaPainelModulo paints one panel from its `TModulo` record: colours by state, the
//     fields with their underlines, the newest message, the click actions of the mode;
//   - MostraDetalhesModulo fills the details panel with one module (tile modes) and shows that
//     module's tile in light colours;
//   - RedesenhaConsole lays out and repaints every panel after a change of view mode.
// Clicks: a right click on the name block (and, outside Compacta, the filler and the DrvCom
// box) opens the form's order panel; in the tile modes a left click on a tile shows its module
// in the details panel; "+ Mensagens" opens the more-messages window; the refresh image reports
// `refreshClicado` with the name and IF texts of its panel (the program opens the restart popup).
//
// Texts from console lines are shown as plain text (labels and hints alike).
//
// Thread-safety: GUI thread only, like every console datum.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <vector>

#include "mirante_plugins.h"
#include "mirante_widgets.h"

class QProgressBar;

namespace mirante {

class TFrmMirante;
class TFrmDisplayMaisMsgs;
struct TModulo;

// A label that ends a text too long for it with an ellipsis (the message fields).
class RotuloReticencias : public RotuloMirante {
    Q_OBJECT
public:
    explicit RotuloReticencias(QWidget* pai = nullptr) : RotuloMirante(pai) {}

protected:
    void paintEvent(QPaintEvent* ev) override;
};

// The hint of a label for a text from outside: the text itself, or, when the toolkit would take
// it for rich text, the same characters escaped so that they show as they are.
QString DicaTextoSimples(const QString& texto);

// The controls of one module panel, in the order of the form's control arrays.
struct ControlesPainel {
    QWidget* ModuloPanelOutside = nullptr;
    QWidget* ModuloPanel = nullptr;
    RotuloMirante* ModuloNomeSquare = nullptr;
    RotuloMirante* ModuloNome = nullptr;
    RotuloMirante* ModuloDrvCom = nullptr;
    RotuloMirante* ModuloDrvComPorta = nullptr;
    RotuloMirante* ModuloMaisMsgs = nullptr;
    RotuloMirante* ModuloDrvComMaisMsgs = nullptr;
    RotuloMirante* ModuloNumIF = nullptr;
    RotuloMirante* ModuloNumModulo = nullptr;
    RotuloMirante* ModuloMsgLbl = nullptr;
    RotuloMirante* ModuloDrvComMsgLbl = nullptr;
    RotuloMirante* ModuloDesdeLabel = nullptr;
    RotuloMirante* ModuloVersaoLabel = nullptr;
    RotuloMirante* ModuloDrvComDesdeLbl = nullptr;
    RotuloMirante* ModuloDrvComVersaoLbl = nullptr;
    RotuloMirante* ModuloAssinado = nullptr;
    RotuloMirante* ModuloDrvComAssinado = nullptr;
    RotuloMirante* ModuloLogLabel = nullptr;
    RotuloMirante* ModuloLogField = nullptr;
    RotuloMirante* ModuloLogUnderline = nullptr;
    RotuloMirante* ModuloDesdeField = nullptr;
    RotuloMirante* ModuloDrvComDesdeField = nullptr;
    RotuloMirante* ModuloVersaoField = nullptr;
    RotuloMirante* ModuloDrvComVersaoField = nullptr;
    RotuloMirante* ModuloDrvComPortaLbl = nullptr;
    RotuloMirante* ModuloDrvComPortaField = nullptr;
    RotuloMirante* ModuloMsgField = nullptr;
    RotuloMirante* ModuloDrvComMsgField = nullptr;
    RotuloMirante* ModuloStatus = nullptr;
    RotuloMirante* ModuloDrvComStatus = nullptr;
    RotuloMirante* ModuloDesdeUnderline = nullptr;
    RotuloMirante* ModuloDrvComDesdeUnderline = nullptr;
    RotuloMirante* ModuloVersaoUnderline = nullptr;
    RotuloMirante* ModuloDrvComVersaoUnderline = nullptr;
    RotuloMirante* ModuloDrvComPortaUnderline = nullptr;
    RotuloMirante* ModuloMsgUnderline = nullptr;
    RotuloMirante* ModuloDrvComMsgUnderline = nullptr;
    RotuloMirante* ModuloRefreshBtn = nullptr;
};

// Hint texts of the panels.
extern const char* const kDicaReordenar;  // H1
extern const char* const kDicaRefresh;    // H2

class TDesignGraficoModulos : public QObject, public PintorPaineisModulos {
    Q_OBJECT

public:
    // The form keeps the module table, the display order and the view mode; `maisMsgs` (may be
    // null) is the more-messages window.
    explicit TDesignGraficoModulos(TFrmMirante& form, TFrmDisplayMaisMsgs* maisMsgs = nullptr);
    ~TDesignGraficoModulos() override;

    // PintorPaineisModulos
    void CriaControlesModulo(int modulo) override;
    void PosicionaPainelModulo(int modulo) override;
    void AtualizaPainelModulo(int modulo) override;
    void MostraDetalhesModulo(int modulo) override;
    void DestacaMensagemModulo(int modulo, bool drvcom) override;
    void LimpaDestaquesPaineis() override;
    void CoresFortesTodos() override;
    void RedesenhaConsole() override;
    void FreePaineisModulos() override;
    QWidget* PainelExterno(int modulo) override;

    void CoresSuaves(int modulo);
    void CoresFortes(int modulo);

    // Click actions (sender: a label of a module panel or of the details panel).
    void CliqueModulo(QWidget* sender);
    void CliqueMaisMsgsModulo(QWidget* sender);
    void CliqueMaisMsgsDrvCom(QWidget* sender);
    void CliqueRefresh(QWidget* sender);
    // Mouse-up on the name block, the filler or the DrvCom box: the order panel (right button).
    void MostraPainelOrdem(QWidget* sender, Qt::MouseButton botao, QPoint ponto);

    void MostraMaisMensagens(const QString& titulo, const QStringList& vagas, int ultimoIndice, int32_t qtd);

    int ModuloDetalhado() const { return moduloDetalhado_; }
    int QtdPaineis() const { return static_cast<int>(paineis_.size()); }
    // The controls of a module's panel, or null.
    const ControlesPainel* Painel(int modulo) const;

signals:
    // The refresh image of a panel: the texts of its name block and IF label.
    void refreshClicado(const QString& nome, const QString& textoIF);

private:
    enum class Acao { Nenhuma, Modulo, MaisMsgsModulo, MaisMsgsDrvCom };

    RotuloMirante* CriaRotulo(QWidget* pai, const char* nome);
    void DefineAcao(RotuloMirante* r, Acao acao);
    void DefineOrdem(RotuloMirante* r, bool ativa);
    void Clique(RotuloMirante* r);
    int ModuloDoRemetente(QWidget* sender) const;
    bool TemPainel(int modulo) const;
    void AjustaAreaRolagem();
    void PintaMensagensModo0(ControlesPainel& c, const TModulo& mod);
    void PintaMensagensTodas(ControlesPainel& c, const TModulo& mod, bool compacta);
    template <typename F>
    void ParaBlocos(int modulo, F&& f);
    // Frees the panels of a console torn down, once the thread is back in its main loop.
    void LiberaPaineisAntigos();

    struct Detalhes;
    static constexpr int kEsperaLiberacaoMs = 200;

    TFrmMirante& form_;
    std::unique_ptr<Detalhes> det_;
    QPointer<TFrmDisplayMaisMsgs> maisMsgs_;
    std::vector<ControlesPainel> paineis_;
    std::vector<QPointer<QWidget>> antigos_;  // panels of a console torn down, hidden, to be freed
    bool liberacaoAgendada_ = false;
    int moduloDetalhado_ = 0;
};

}  // namespace mirante
