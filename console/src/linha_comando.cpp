// The Mirante program's options and display check (see linha_comando.h).
#include "linha_comando.h"

#include <cstring>

#if __has_include("nv_build_id.h")
#include "nv_build_id.h"
#endif
#ifndef NV_BUILD_ID
// Used when no build header is found or it does not define the macro. It must be a string literal,
// as the version line prints it with %s.
#define NV_BUILD_ID "000000000000"
#endif

namespace mirante {

namespace {

// An environment variable that is set but empty counts as unset, the same as a null pointer.
bool Definida(const char* v)
{
    return v != nullptr && v[0] != '\0';
}

// A text shorter than the prefix simply compares unequal, so "xc" does not match "xcb".
bool Comeca(const std::string& texto, const char* prefixo)
{
    return texto.compare(0, std::strlen(prefixo), prefixo) == 0;
}

}  // namespace

// The first recognised option decides: "-v -h" asks for the version. Anything unknown is skipped
// without an error, which lets Qt's own options through to QApplication.
PedidoLinhaComando InterpretaLinhaComando(int argc, const char* const* argv)
{
    // argv[0] is the program's name and is skipped; a null entry ends the scan even before argc is
    // reached.
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) return PedidoLinhaComando::Ajuda;
        if (std::strcmp(a, "-v") == 0 || std::strcmp(a, "--version") == 0) return PedidoLinhaComando::Versao;
    }
    return PedidoLinhaComando::Executa;
}

void EscreveUsoMirante(std::FILE* saida, const char* programa)
{
    // The usage line shows only the part after the last '/': "./aplic/Mirante" is printed as
    // "Mirante". A name without a slash is used whole, and a null or empty one falls back to
    // "Mirante".
    const char* nome = programa != nullptr ? std::strrchr(programa, '/') : nullptr;
    nome = nome != nullptr ? nome + 1 : (Definida(programa) ? programa : "Mirante");
    std::fprintf(saida,
                 "Usage: %s [-v | --version | -h | --help] [Qt options]\n"
                 "Tarvo - Mirante, the operator's console of the server (one per installation and session).\n"
                 "\n"
                 "Options:\n"
                 "  -v, --version   print the version and exit\n"
                 "  -h, --help      print this text and exit\n"
                 "\n"
                 "Environment:\n"
                 "  TARVO_DIR        the installation (config/console.ini, etc/Console.tvo, audit/,\n"
                 "                   tmp/ipc/); without it, the folder above the working directory\n"
                 "                   (start Mirante from the installation's aplic/). A folder without\n"
                 "                   tmp/ is no installation: the console refuses it, naming it.\n"
                 "  DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM\n"
                 "                   the display the windows open on (QT_QPA_PLATFORM=offscreen runs\n"
                 "                   without one)\n"
                 "\n"
                 "The conversation library (libDllMirante.so, named in console.ini [Instalacao]\n"
                 "BibliotecaConversa) is loaded only from inside the installation: keep Mirante and\n"
                 "libDllMirante.so in the installation's aplic/ folder.\n"
                 "\n"
                 "Exit status: 0 after the window is closed, SIGTERM or SIGINT, or after -h/-v; 1\n"
                 "without a display, when the installation has no tmp/ or when the single-instance\n"
                 "lock in its tmp/ cannot be taken; 15 when another console runs. A refusal at start\n"
                 "is written to standard error; on a screen it is also shown in a box and the console\n"
                 "ends once the box is closed, without one (QT_QPA_PLATFORM=offscreen or minimal) it\n"
                 "ends at once.\n",
                 nome);
}

void EscreveVersaoMirante(std::FILE* saida)
{
    std::fprintf(saida, "Tarvo - Mirante %s (build %s)\n", kVersaoMirante, NV_BUILD_ID);
}

// The platform list is settled first and then checked entry by entry. One usable entry is enough
// for the empty result; the error text is reached only when none will do.
std::string FaltaTela(int argc, const char* const* argv, const char* qpa, const char* display, const char* wayland)
{
    std::string plataformas = Definida(qpa) ? qpa : "";
    // The option overrides the environment value, and the last of several wins. The bound i + 1 <
    // argc makes sure a value follows, so a trailing "-platform" is ignored.
    for (int i = 1; i + 1 < argc && argv[i] != nullptr; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 && argv[i + 1] != nullptr) plataformas = argv[i + 1];
    const bool x11 = Definida(display);
    const bool wl = Definida(wayland);
    // With no platform named, either display variable is enough.
    if (plataformas.empty()) {
        if (x11 || wl) return std::string();
        return "no display: neither DISPLAY nor WAYLAND_DISPLAY is set (and QT_QPA_PLATFORM names no "
               "platform); run the console in a graphical session, or set QT_QPA_PLATFORM=offscreen";
    }
    size_t inicio = 0;
    // With "xcb;offscreen" and no DISPLAY, the first pass finds xcb unusable and the second
    // accepts offscreen. The <= lets an empty last entry through, which matches no branch and is
    // passed over.
    while (inicio <= plataformas.size()) {
        size_t fim = plataformas.find(';', inicio);
        if (fim == std::string::npos) fim = plataformas.size();
        const std::string p = plataformas.substr(inicio, fim - inicio);
        // Options of a platform follow its name after ':' ("xcb:..."); the name decides.
        if (Comeca(p, "xcb")) {
            // A missing DISPLAY does not end the search, since a later entry may still be usable.
            if (x11) return std::string();
        } else if (Comeca(p, "wayland")) {
            // The prefix test also covers longer names such as "wayland-egl", which need the same
            // variable.
            if (wl) return std::string();
        } else if (!p.empty()) {
            // Other platforms are accepted by name alone; whether the plugin exists is not checked
            // here.
            return std::string();
        }
        // Steps over the ';'. After the last entry this goes past the size and ends the loop.
        inicio = fim + 1;
    }
    // The whole list is quoted, so the operator sees each platform that was tried.
    return "no display for the platform \"" + plataformas +
           "\": set DISPLAY (xcb) or WAYLAND_DISPLAY (wayland), or set QT_QPA_PLATFORM=offscreen";
}

bool PlataformaSemTela(const std::string& plataforma)
{
    // The whole text must match, unlike the prefix test in FaltaTela: pass the bare platform name,
    // as "offscreen:" with options after it gives false.
    return plataforma == "offscreen" || plataforma == "minimal";
}

}  // namespace mirante
