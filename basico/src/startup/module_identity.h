// module_identity.h - who the module is, as the framework's services (operator messages, audit
// trail) name it: the module id and the module's acquirer name.
//
// The module's main declares both once at start, before it starts any thread; until then the id
// is 0 and there is no acquirer name.
//
// Thread-safety: set at start-up only; read from any thread afterwards.
#pragma once

// acquirerName null or empty: the module declares none. The text is copied (up to 63 characters).
void SetModuleIdentity(int moduleId, const char* acquirerName);
int ModuleIdentityId();
// The declared acquirer name, or null.
const char* ModuleIdentityAcquirerName();
