// The points where the other units of the console plug into the main form `TFrmMirante`:
//
//  - `PintorPaineisModulos`: the module panels (controls, layout per view mode, painting, details
//    panel). The main form keeps the module table, the display order and the order panel; the
//    painter owns the panel widgets, which it places in `TFrmMirante::AreaPaineis()`.
//  - `TratadorProcessos`: the server's process table. The conversation's process-list records
//    reach it through `TFrmMirante::TrataListaProcessos`; the line analysis asks it for DrvCom
//    aliases.
//  - The conversation thread calls the main form's slots listed under "conversation entry points"
//    in mirante_form.h, always through a blocking queued call so that they run on the GUI thread
//    one at a time, in arrival order.
//  - Operator requests leave the form as signals (key clearing, process manager, service toggle,
//    message history, refresh of the detailed module).
//
// All calls happen on the GUI thread.
#pragma once

#include <QString>

class QWidget;

namespace mirante {

class PintorPaineisModulos {
public:
    virtual ~PintorPaineisModulos() = default;

    // A module was appended to the table: build its controls. The form then places it in the
    // display order, refills the order lists, saves the order while the sentinel is active, and
    // calls PosicionaPainelModulo/AtualizaPainelModulo from its position to the end (and
    // MostraDetalhesModulo in the two tile modes).
    virtual void CriaControlesModulo(int modulo) = 0;
    virtual void PosicionaPainelModulo(int modulo) = 0;
    virtual void AtualizaPainelModulo(int modulo) = 0;
    virtual void MostraDetalhesModulo(int modulo) = 0;
    // The newest line of a module (or of its DrvCom) is marked pale yellow, as the view mode asks.
    virtual void DestacaMensagemModulo(int modulo, bool drvcom) = 0;
    // Highlights of the module panels go back to white.
    virtual void LimpaDestaquesPaineis() = 0;
    virtual void CoresFortesTodos() = 0;
    virtual void RedesenhaConsole() = 0;
    // Every panel control is freed (the console is torn down).
    virtual void FreePaineisModulos() = 0;
    // The outer frame of a module's panel (focused after a move), or null.
    virtual QWidget* PainelExterno(int modulo) = 0;
};

class TratadorProcessos {
public:
    virtual ~TratadorProcessos() = default;
    // One process-list record: the record text, the process name, 0 (running) or 1 (deactivated).
    virtual void TrataListaProcessos(const QString& registro, const QString& nome, int flag) = 0;
    // The DrvCom alias of a driver name, or an empty text.
    virtual QString ApelidoDrvCom(const QString& nome) const = 0;
};

}  // namespace mirante
