// tvocorvanetl0502 - the acquirer module of the Corvanet host, layout L0502.
#include "corvanet_module.h"

int main(int argc, char** argv)
{
    return RunModule(CorvanetL0502Traits(), argc, argv);
}
