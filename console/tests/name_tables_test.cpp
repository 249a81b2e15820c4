// Name tables: name to IF code (exact and prefix), IF code to name, canonical process names.
#include <gtest/gtest.h>

#include "console_test_support.h"

using namespace mirante;

class TabelasNomesTeste : public ::testing::Test {
protected:
    TabelasNomes nomes{mirante_test::DadosTeste()};

    int Codigo(const char* nome, bool prefixo)
    {
        int32_t c = -100;
        return nomes.NomeParaIF(QString::fromUtf8(nome), prefixo, &c) ? c : -100;
    }
};

TEST_F(TabelasNomesTeste, NameToCodeExactAndPrefix)
{
    struct Caso {
        const char* nome;
        bool prefixo;
        int codigo;  // -100: none
    };
    const Caso casos[] = {
        {"dravonel", false, 2},
        {"DRAVONEL", false, 2},
        {"gerenciador pdv", false, 0},
        {"dravone", false, -100},
        {"dravone", true, 2},
        {"corvan", true, 1},         // the first name in table order decides
        {"corvanet0", true, 1},      // corvanet01 comes before corvanet02
        {"corvanet02", true, 2},
        {"corvanet023", true, -100}, // a table name must be at least as long
        {"xpto", false, 4},          // a name that occurs twice keeps the later value
        {"xp", true, 4},             // ... in the first one's place
        {"", false, -100},
        {"", true, -100},            // an empty name matches nothing, not the first row
    };
    for (const Caso& c : casos) EXPECT_EQ(Codigo(c.nome, c.prefixo), c.codigo) << c.nome << " " << c.prefixo;
}

TEST_F(TabelasNomesTeste, CodeToName)
{
    EXPECT_EQ(nomes.IFParaNome(2), QStringLiteral("Dravonel"));
    EXPECT_EQ(nomes.IFParaNome(-1), QString());
    EXPECT_EQ(nomes.IFParaNome(77), QString());
}

TEST_F(TabelasNomesTeste, CanonicalNameAlwaysShortens)
{
    struct Caso {
        const char* entrada;
        bool conhecido;
        const char* saida;
    };
    const Caso casos[] = {
        {"drav", true, "Dravonel"},
        {"DRAV-p", true, "Dravonel"},
        {"drav - primario", true, "Dravonel"},
        {"outro-nome", false, "outro"},
        {"outro - x-y", false, "outro"},
        {"", false, ""},
    };
    for (const Caso& c : casos) {
        QString n = QString::fromUtf8(c.entrada);
        EXPECT_EQ(nomes.NomeProcessoCanonico(n), c.conhecido) << c.entrada;
        EXPECT_EQ(n, QString::fromUtf8(c.saida)) << c.entrada;
    }
}

TEST(TabelasNomesPadrao, CodesOfTheNameTableAreAllKnown)
{
    TabelasNomes nomes;
    for (const auto& [nome, valor] : nomes.ListaStringsParaIFs().Itens()) {
        int32_t c = -1;
        ASSERT_TRUE(nomes.NomeParaIF(nome, false, &c)) << nome.toStdString();
        EXPECT_FALSE(nomes.IFParaNome(c).isEmpty()) << nome.toStdString();
    }
    EXPECT_FALSE(nomes.NomeModuloSentinela().isEmpty());
    int32_t c = -1;
    EXPECT_TRUE(nomes.NomeParaIF(nomes.NomeModuloSentinela(), false, &c));
}
