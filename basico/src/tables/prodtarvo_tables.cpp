// prodtarvo_tables.cpp - the built-in product tables (catalogue data of the installation).
//
// Issuer tables: one per institution code; the text is the issuer code as the acquirer module
// writes it ("0" and the acquirer's two-character issuer code). Product-code table: the text is a
// 5-digit product code; a row whose variant is 0 matches an issuer row of the same type (and the
// same brand, unless its brand is 0), a row with a variant only the same brand, type and variant.
// The last four rows (brand 0) are the defaults by type, reached only when no earlier row matched.
//
// Only the rows of the catalogue that this build carries are listed; an institution whose rows
// are not here has an empty table, so none of its cards finds a row here. The products database
// is asked before these tables only for institution 5 (prodtarvo.cpp, CardRow); for every other
// institution an empty table means no product.
#include "prodtarvo.h"

namespace {

const ProductTableRow kEmptyTable[] = {
    {"", 0, 0, 0},
};

const ProductTableRow kIssuersOf5[] = {
    {"010", 2, 1, 0},
    {"009", 0, 4, 0},
    {"", 0, 0, 0},
};

const ProductTableRow kProductCodes[] = {
    {"00002", 2, 1, 0},
    {"10122", 184, 3, 1},
    {"10123", 184, 6, 0},
    // defaults by type
    {"00003", 0, 5, 0},
    {"00000", 0, 2, 0},
    {"00001", 0, 3, 0},
    {"00007", 0, 4, 0},
    {"", 0, 0, 0},
};

struct IssuerTable {
    int institution;
    const ProductTableRow* rows;
};

const IssuerTable kIssuerTables[] = {
    {5, kIssuersOf5},   {21, kEmptyTable},  {22, kEmptyTable},  {36, kEmptyTable},  {41, kEmptyTable},
    {47, kEmptyTable},  {52, kEmptyTable},  {59, kEmptyTable},  {61, kEmptyTable},  {68, kEmptyTable},
    {70, kEmptyTable},  {77, kEmptyTable},  {79, kEmptyTable},  {82, kEmptyTable},  {91, kEmptyTable},
    {94, kEmptyTable},  {113, kEmptyTable}, {125, kEmptyTable}, {128, kEmptyTable}, {141, kEmptyTable},
    {146, kEmptyTable}, {169, kEmptyTable}, {181, kEmptyTable}, {190, kEmptyTable}, {192, kEmptyTable},
    {196, kEmptyTable}, {201, kEmptyTable}, {203, kEmptyTable}, {206, kEmptyTable}, {207, kEmptyTable},
    {229, kEmptyTable}, {265, kEmptyTable}, {274, kEmptyTable}, {279, kEmptyTable}, {296, kEmptyTable},
    {297, kEmptyTable}, {302, kEmptyTable}, {303, kEmptyTable}, {309, kEmptyTable},
};

}  // namespace

const ProductTableRow* BuiltInIssuerTable(int institution)
{
    for (const IssuerTable& t : kIssuerTables) {
        if (t.institution == institution) return t.rows;
    }
    return nullptr;
}

const ProductTableRow* BuiltInProductCodeTable() { return kProductCodes; }
