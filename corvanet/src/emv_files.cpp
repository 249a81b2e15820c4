// emv_files.cpp - generation of the EMV parameter files.
#include "emv_files.h"

int BuildEmvParameterFiles(const char*, const char*, int, int)
{
    return 0;
}
