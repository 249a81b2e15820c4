// host_answer_rules.cpp - the answer rules of the two host layouts and the layout-L0502
// response-code texts.
#include "host_answer_rules.h"

#include "corvanet_module.h"
#include "host_answer.h"

namespace {

// Texts as the layout-L0502 terminal shows them; some are shorter than 16 characters.
const ResponseCodeText kL0502Codes[kL0502ResponseCodeCount] = {
    {"00", "Transacao OK    "}, {"01", "01 Cons. Emissor"}, {"03", "03 Estab. Inval."},
    {"05", "05 Nao Autoriz. "}, {"06", "06 "},              {"09", "09 "},
    {"12", "12 Trans. Inval."}, {"13", "13 Valor Inval. "}, {"14", "14 Cartao Inval."},
    {"15", "15 Inst nao cad."}, {"19", "19 Refaca Trans."}, {"30", "30 Refaca Trans."},
    {"31", "31 Probl.cartao "}, {"38", "38 Probl.cartao "}, {"41", "41 Probl.cartao "},
    {"43", "43 Probl.cartao "}, {"51", "51 Excede Limite"}, {"52", "52 Probl.cartao "},
    {"54", "54 Probl.cartao "}, {"55", "55 Senha Incor. "}, {"56", "56 Probl.cartao "},
    {"57", "57 Probl.cartao "}, {"58", "58 Nao autoriz. "}, {"60", "60 Ligue cartao "},
    {"61", "61 Excede Limite"}, {"76", "76 Probl.cartao "}, {"77", "77 Param. Inval."},
    {"78", "78 Refaca Trans."}, {"79", "79 Probl.cartao "}, {"80", "80"},
    {"81", "81"},               {"82", "82"},               {"83", "83 Refaca Trans."},
    {"84", "84 Refaca Trans."}, {"85", "85 Refaca Trans."}, {"86", "86"},
    {"87", "87 Nao Autoriz. "}, {"89", "89"},               {"90", "90 Refaca Trans."},
    {"91", "91 Refaca Trans."},
};

}  // namespace

// The initialisers are taken by position and the names beside them are only labels, so a field
// added to or moved in HostAnswerRules must change in both records at once. The flags of the two
// records are plain ints, and swapping two of them would still compile.
const HostAnswerRules kL0503AnswerRules = {
    /*layout*/ "L0503",
    /*responseTables*/ CorvanetL0503ResponseTables,
    /*dropsAdviceAnswers*/ 0,
    /*offlineKeepsHostCode*/ 0,
    /*probeChecksHostNsu*/ 0,
    /*tableLoadWaitReply*/ 1,
    /*strictTag91Hex*/ 0,
};

// The table is given as a function address, so the record is a compile-time constant and nothing
// is built until a caller asks for the table.
const HostAnswerRules kL0502AnswerRules = {
    /*layout*/ "L0502",
    /*responseTables*/ CorvanetL0502ResponseTables,
    /*dropsAdviceAnswers*/ 1,
    /*offlineKeepsHostCode*/ 1,
    /*probeChecksHostNsu*/ 1,
    /*tableLoadWaitReply*/ 0,
    /*strictTag91Hex*/ 1,
};

// Once traits are set, their answers pointer must be set too, because it is dereferenced without a
// further check.
const HostAnswerRules& AnswerRules()
{
    const ModuleTraits* traits = Module().traits;
    return traits ? *traits->answers : kL0503AnswerRules;
}

const HostResponseTables& CorvanetL0502ResponseTables()
{
    // Built on the first call and then shared. The entries are borrowed from the layout-L0503
    // table, so a change there reaches both layouts, and kL0503ResponseCount must keep describing
    // that same array.
    static const HostResponseTables tables = {"L0502", CorvanetL0503ResponseTables().entries, kL0503ResponseCount,
                                              kL0502Codes, kL0502ResponseCodeCount};
    return tables;
}
