// module_identity.cpp - the module id and acquirer name the framework's services use.
#include "module_identity.h"

#include "nv_string.h"

namespace {

int g_moduleId = 0;
char g_acquirerName[64] = "";

}  // namespace

void SetModuleIdentity(int moduleId, const char* acquirerName)
{
    g_moduleId = moduleId;
    NV_StrCopy(g_acquirerName, sizeof g_acquirerName, acquirerName ? acquirerName : "");
}

int ModuleIdentityId()
{
    return g_moduleId;
}

const char* ModuleIdentityAcquirerName()
{
    return g_acquirerName[0] ? g_acquirerName : nullptr;
}
