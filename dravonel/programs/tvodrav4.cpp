// tvodrav4 - the module of the bank acquirer Dravonel.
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
    ModuleStartUp(&meta, sizeof meta);
    return tvodravo_main(DRAVONEL_VERSION);
}
