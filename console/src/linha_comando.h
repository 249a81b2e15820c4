// linha_comando.h - what the Mirante program does before any window: its options (-h/--help,
// -v/--version) and the check that a display is there to open the windows on. Both run before
// QApplication exists, so that neither a help request nor a missing display ever opens (or fails
// to open) a window. No state; any thread.
#pragma once

#include <cstdio>
#include <string>

namespace mirante {

inline constexpr char kVersaoMirante[] = "1.0";

enum class PedidoLinhaComando {
    Executa,  // no option of ours: the console starts (Qt's own options pass through)
    Ajuda,    // -h, --help
    Versao,   // -v, --version
};

PedidoLinhaComando InterpretaLinhaComando(int argc, const char* const* argv);

void EscreveUsoMirante(std::FILE* saida, const char* programa);
void EscreveVersaoMirante(std::FILE* saida);

// Empty when a display for the windows is named; else the reason, for the operator. The platform
// is the one given with "-platform NAME", else QT_QPA_PLATFORM (a ';' list: any one will do);
// xcb needs DISPLAY, wayland WAYLAND_DISPLAY, no platform at all one of the two; any other
// platform (offscreen, vnc, linuxfb, ...) needs none. Null variables are unset ones.
std::string FaltaTela(int argc, const char* const* argv, const char* qpa, const char* display,
                      const char* wayland);

// True for a Qt platform that shows nothing on a screen ("offscreen", "minimal"): a message box
// there can never be closed, so a refusal is only written, never shown.
bool PlataformaSemTela(const std::string& plataforma);

}  // namespace mirante
