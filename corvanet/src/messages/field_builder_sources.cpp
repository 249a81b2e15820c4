// field_builder_sources.cpp - the module-wide sources and kept values of the field builders.
#include "field_builder_sources.h"

#include <cstring>

#include "card_data_checks.h"
#include "card_protection.h"
#include "field_builder_util.h"
#include "nv_memory.h"

namespace {

// Static storage starts as zeros, so the issuer and all hooks are null until another unit sets
// them.
FieldBuilderSources g_sources;
FieldBuilderKept g_kept;

}  // namespace

FieldBuilderSources& BuilderSources()
{
    return g_sources;
}

const FieldBuilderKept& KeptBuilderValues()
{
    return g_kept;
}

FieldBuilderKept& MutableKeptBuilderValues()
{
    return g_kept;
}

const char* BuilderIssuer()
{
    return g_sources.issuer ? g_sources.issuer : CurrentIssuer();
}

void PrepareCardDataInputs(HostBuildInputs& in)
{
    // IssuerByte gives '0' without an issuer entry, so the expiry check is then switched off.
    // WriteExpiry in the bit-14 builders reads the same byte.
    in.issuerChecksExpiry = fb::IssuerByte(34) == '1';
    in.checkCardExpiry = CheckCardExpiry;
    in.encryptedTrack2 = fb::Ctx().EncryptedTrack2;
}

void ClearFieldBuilderMessageState()
{
    fb::Ctx().SubField015Position = 0;
}

void ClearBuilderCardIssuer()
{
    // Only the override is dropped; BuilderIssuer falls back to CurrentIssuer() from here on.
    g_sources.issuer = nullptr;
}

void ResetFieldBuilderSourcesForTest()
{
    std::memset(&g_sources, 0, sizeof g_sources);
    NV_MemWipe(&g_kept, sizeof g_kept);
}
