// Word cleaning, splitting, since-texts, the clock text and the card-number mask.
#include <gtest/gtest.h>

#include "console_text.h"

using namespace mirante;

// The rows pin one pass in a fixed order: outer blanks and control characters go first, then
// enclosing parentheses, then each closing mark is tried once. So "a.,?!:..." loses "...", ":",
// "!", "?", "," and "." in turn and ends as "a", while the reversed "a...:!?,." loses just its
// last point. "(x): " keeps its parentheses because the colon still follows them when they are
// checked.
TEST(TrimUnwantedChars, CleansWordsAsTheAnalysisSeesThem)
{
    struct Caso {
        const char* entrada;
        const char* esperado;
    };
    const Caso casos[] = {
        {"", ""},
        {"  modulo  ", "modulo"},
        {"\t\x01modulo\r\n", "modulo"},
        {"(Dravonel)", "Dravonel"},
        {"(Dravonel", "(Dravonel"},
        {"()", ""},
        {"atenção:", "atenção"},
        {"finalizado...", "finalizado"},
        {"fim!?", "fim!"},        // "?" goes, then "!" has already been checked
        {"ativado.", "ativado"},
        {"a.,?!:...", "a"},       // each final, in order, once
        {"a...:!?,.", "a...:!?,"},
        {"abc..", "abc."},
        {"(x): ", "(x)"},         // parentheses only when they enclose the whole text
        {" ( y ) ", "y"},
    };
    for (const Caso& c : casos)
        EXPECT_EQ(TrimUnwantedChars(QString::fromUtf8(c.entrada)), QString::fromUtf8(c.esperado)) << c.entrada;
}

// A closing quote ends a piece even with no blank after it, so "ab"cd gives two pieces. A doubled
// quote inside quotes stands for one quote, and an unclosed quote runs to the end. A trailing
// blank yields a last empty piece, yet empty input yields no piece.
TEST(Split, SplitsAtEveryBlankAndKeepsQuotedTextTogether)
{
    struct Caso {
        const char* entrada;
        QStringList esperado;
    };
    const Caso casos[] = {
        {"", {}},
        {"a", {"a"}},
        {"a b", {"a", "b"}},
        {"a  b", {"a", "", "b"}},
        {"a ", {"a", ""}},
        {" a", {"", "a"}},
        {"a \"b c\" d", {"a", "b c", "d"}},
        {"\"x \"\"y\"\" z\"", {"x \"y\" z"}},
        {"\"sem fim", {"sem fim"}},
        {"\"ab\"cd e", {"ab", "cd", "e"}},
    };
    for (const Caso& c : casos) {
        QStringList r;
        // The leftover entry shows that Split replaces what the list held and does not append to
        // it.
        r << QStringLiteral("lixo");
        Split(QLatin1Char(' '), QString::fromUtf8(c.entrada), r);
        EXPECT_EQ(r, c.esperado) << c.entrada;
    }
}

// The colon that closes a stamp is optional, and an empty stamp stays empty.
TEST(TextoDesdeCarimbo, GivesDateFourBlanksTime)
{
    EXPECT_EQ(TextoDesdeCarimbo(QStringLiteral("05/03/2024-10:00:01:")), QStringLiteral("05/03/2024    10:00:01"));
    EXPECT_EQ(TextoDesdeCarimbo(QStringLiteral("05/03/2024-10:00:01")), QStringLiteral("05/03/2024    10:00:01"));
    EXPECT_EQ(TextoDesdeCarimbo(QString()), QString());
}

// The fields show a line from the time of its stamp on, however long the stamp's year: the
// example line of the core simulator's guide has a two-digit year.
TEST(LinhaSemData, StartsAtTheTimeOfTheStamp)
{
    // With a two-digit year the time starts at index 9, so a fixed cut at 11 would lose its hour.
    // A one-digit year does not count as a date: "02/01/2-10:00:00" is cut at 11 and leaves
    // "00:00".
    struct Caso {
        const char* linha;
        const char* semData;
    } casos[] = {
        {"02/01/24-10:00:00: Modulo Corvanet foi ativado corretamente", "10:00:00: Modulo Corvanet foi ativado corretamente"},
        {"05/03/2024-10:00:01: Modulo Dravonel foi finalizado", "10:00:01: Modulo Dravonel foi finalizado"},
        {"5/3/2024-08:00:00: Tarvo ativado", "08:00:00: Tarvo ativado"},
        {"02/01/24-10:00:00 - Modulo Corvanet", "10:00:00 - Modulo Corvanet"},
        // No date in front: read from index 11 as before.
        {"Texto sem data nenhuma", "ata nenhuma"},
        {"10:00:00: hora apenas", "ora apenas"},
        {"02/01/2-10:00:00: ano curto demais", "00:00: ano curto demais"},
        {"", ""},
    };
    for (const Caso& c : casos)
        EXPECT_EQ(LinhaSemData(QString::fromUtf8(c.linha)).toStdString(), c.semData) << c.linha;
}

// The day of the month carries no leading zero, while hours, minutes and seconds do.
TEST(TextoRelogio, CapitalisesLongDayAndMonthNames)
{
    const QDateTime t(QDate(2024, 3, 5), QTime(13, 4, 5));
    EXPECT_EQ(TextoRelogio(t), QStringLiteral("Terça-feira, 5 de Março 2024 - 13:04:05"));
    const QDateTime u(QDate(2023, 12, 31), QTime(0, 0, 9));
    EXPECT_EQ(TextoRelogio(u), QStringLiteral("Domingo, 31 de Dezembro 2023 - 00:00:09"));
}

// The last four digits stay, so sixteen digits become twelve asterisks and four digits. A run is
// measured whole: the 20-digit row stays as it is although its first sixteen digits pass Luhn.
TEST(MascaraNumerosCartao, MasksLuhnRunsOfThirteenToNineteenDigits)
{
    struct Caso {
        const char* entrada;
        const char* esperado;
    };
    const Caso casos[] = {
        {"cartao 4111111111111111 aprovado", "cartao ************1111 aprovado"},
        {"4111111111111111=2512101", "************1111=2512101"},
        {"pan:5555555555554444.", "pan:************4444."},
        {"4111111111111112", "4111111111111112"},                 // fails Luhn
        {"411111111111", "411111111111"},                         // 12 digits
        {"41111111111111111111", "41111111111111111111"},         // 20 digits
        {"4222222222222", "*********2222"},                       // 13 digits
        {"05/03/2024-10:00:01: Modulo X", "05/03/2024-10:00:01: Modulo X"},
        {"", ""},
    };
    for (const Caso& c : casos)
        EXPECT_EQ(MascaraNumerosCartao(QString::fromLatin1(c.entrada)), QString::fromLatin1(c.esperado)) << c.entrada;
}
