// tvodrav4 - the module of the bank acquirer Dravonel.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bank_build.h"
#include "module_startup.h"
#include "tvodravo.h"

#ifndef DRAVONEL_VERSION
#error "the build gives the version text"
#endif
#ifndef DRAVONEL_BUILD_DATE
#error "the build gives the build date"
#endif

int main(int argc, char** argv)
{
    // The bank module's build of every shared layer, before anything opens a file.
    SelectBankModuleBuild();
    NV_BASICO_META meta;
    FillBankModuleMeta(&meta, argc, argv, DRAVONEL_VERSION, DRAVONEL_BUILD_DATE);
    // The usage names the bank module's own key files too (the first option given answers).
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0 || std::strcmp(argv[i], "--version") == 0) break;
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            WriteModuleUsage(&meta, stdout);
            std::printf("\nThe bank module's own key files (owner-only; the start stops with exit code 1\n"
                        "without them):\n"
                        "  etc/dravonel.key      the field-64 key prefix\n"
                        "  etc/block8.key        the block cipher's substitution table\n");
            std::fflush(stdout);
            std::exit(0);
        }
    }
    ModuleStartUp(&meta, sizeof meta);
    // Before any queue: a second process of this module on the tree says so and stops (exit 1).
    LockModuleInstance(&meta);
    const int code = tvodravo_main(DRAVONEL_VERSION);
    ReleaseModuleInstance();
    return code;
}
