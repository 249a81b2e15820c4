// tvocorvanetl0503 - the acquirer module of the Corvanet host, layout L0503.
#include "corvanet_module.h"

int main(int argc, char** argv)
{
    return RunModule(CorvanetL0503Traits(), argc, argv);
}
