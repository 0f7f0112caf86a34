/*
 * Checks, row by row, the Portuguese words that Fala gives for numbers, money, times, dates,
 * ordinals, percentages, decimals, durations and weekdays, and the error code it gives for text it
 * refuses. QtTest runs a function ending in _data first and then its namesake once per row; the
 * namesake fetches the value, calls one Fala function and hands the result to check(), which
 * fetches the expected words and code itself. The column names and their order are therefore a
 * contract between the row helpers and check(). The remaining tests cover gender, the lookup of a
 * rule by kind, prompt file names and the pauses between parts.
 */
#include "Fala.h"
#include "TestHome.h"

#include <QSet>
#include <QTest>

class TstFala : public QObject
{
    Q_OBJECT

    static void refused(const char *name, const char *value, SpeechError rc)
    {
        // A refused value must yield no words, hence the empty second column. QtTest turns the C
        // strings into QString from UTF-8, which matches the column types and keeps the accents.
        QTest::newRow(name) << value << "" << int(rc);
    }
    static void spoken(const char *name, const char *value, const char *words)
    {
        // The 0 is the code expected of an accepted value, the same as SpeechError::None in the
        // rows that carry a format.
        QTest::newRow(name) << value << words << 0;
    }
    // Works from a helper because QFETCH reads the row that is current, whichever function asks. A
    // failed check returns from here alone, so callers must have nothing left to do after it.
    static void check(const Fala::Resultado &r)
    {
        QFETCH(QString, words);
        QFETCH(int, rc);
        QCOMPARE(int(r.erro), rc);
        // Words are compared joined by single spaces. For a refusal the expected text is empty, so
        // a result that carried both an error and words would fail.
        QCOMPARE(r.palavras.join(QLatin1Char(' ')), words);
        if (rc != 0)
            QVERIFY(!r.motivo.isEmpty());
        // Each word is looked up on its own, so a new rule that speaks a word missing from the
        // vocabulary fails here even when the joined text is right.
        for (const QString &word : r.palavras)
            QVERIFY2(Fala::vocabulario().contains(word), qPrintable(word + QStringLiteral(" has no prompt")));
    }
    // Must run before the first row is added, and in this order, since refused() and spoken()
    // stream value, words and code by position.
    static void columns()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("words");
        QTest::addColumn<int>("rc");
    }

private slots:
    void cardinal_data();
    void cardinal();
    void feminine();
    void number_data();
    void number();
    void money_data();
    void money();
    void time_data();
    void time();
    void date_data();
    void date();
    void ordinal_data();
    void ordinal();
    void ordinalFeminine_data();
    void ordinalFeminine();
    void percent_data();
    void percent();
    void decimal_data();
    void decimal();
    void duration_data();
    void duration();
    void weekday_data();
    void weekday();
    void everyKindIsSpoken();
    void promptFileNames();
    void parts_data();
    void parts();
};

// The rows pin where "e" goes between groups of three digits: before the last non-zero group when
// that group is under 100 or a whole number of hundreds. So 1100 is "mil e cem", but 1101 is "mil
// cento e um".
void TstFala::cardinal_data()
{
    columns();
    spoken("0", "0", "zero");
    spoken("1", "1", "um");
    spoken("14", "14", "quatorze");
    spoken("16", "16", "dezesseis");
    spoken("17", "17", "dezessete");
    spoken("19", "19", "dezenove");
    spoken("21", "21", "vinte e um");
    spoken("99", "99", "noventa e nove");
    // One hundred has two forms: "cem" when nothing follows within its group, "cento" otherwise.
    // The rows for 100000 and 101000 check the same choice inside the thousands.
    spoken("100", "100", "cem");
    spoken("101", "101", "cento e um");
    spoken("110", "110", "cento e dez");
    spoken("200", "200", "duzentos");
    spoken("999", "999", "novecentos e noventa e nove");
    // A single thousand is spoken without "um", while a single million, billion or trillion keeps
    // it and takes the singular noun.
    spoken("1000", "1000", "mil");
    spoken("1001", "1001", "mil e um");
    spoken("1100", "1100", "mil e cem");
    spoken("1101", "1101", "mil cento e um");
    spoken("1234", "1234", "mil duzentos e trinta e quatro");
    spoken("2000", "2000", "dois mil");
    spoken("2025", "2025", "dois mil e vinte e cinco");
    spoken("100000", "100000", "cem mil");
    spoken("300000", "300000", "trezentos mil");
    spoken("101000", "101000", "cento e um mil");
    spoken("1000000", "1000000", "um milhão");
    spoken("100000000", "100000000", "cem milhões");
    spoken("2000000", "2000000", "dois milhões");
    // The thousands are the last non-zero group here and equal 100, so "e" comes before them. In
    // the next row 30 is last, so "e" moves there and leaves "um milhão cem mil" without one.
    spoken("1100000", "1100000", "um milhão e cem mil");
    spoken("1100030", "1100030", "um milhão cem mil e trinta");
    spoken("1000001", "1000001", "um milhão e um");
    spoken("1000200", "1000200", "um milhão e duzentos");
    spoken("1000201", "1000201", "um milhão duzentos e um");
    spoken("1000000000", "1000000000", "um bilhão");
    spoken("2500000000", "2500000000", "dois bilhões e quinhentos milhões");
    spoken("max", "999999999999",
           "novecentos e noventa e nove bilhões novecentos e noventa e nove milhões novecentos e noventa e nove mil "
           "novecentos e noventa e nove");
    spoken("negative", "-1234", "menos mil duzentos e trinta e quatro");
    spoken("a trillion", "1000000000000", "um trilhão");
    spoken("two trillion and five", "2000000000005", "dois trilhões e cinco");
    spoken("a trillion and a billion", "1.001.000.000.000", "um trilhão e um bilhão");
    // The empty groups for billions and millions are skipped, and 250 is neither under 100 nor a
    // whole number of hundreds, so no "e" follows "trilhões".
    spoken("trillions and thousands", "3000000250000", "três trilhões duzentos e cinquenta mil");
    // The largest value accepted, fifteen nines; one more is the "too big" row below. The limit is
    // the same for negative values.
    spoken("max", "999999999999999",
           "novecentos e noventa e nove trilhões novecentos e noventa e nove bilhões "
           "novecentos e noventa e nove milhões novecentos e noventa e nove mil novecentos e noventa e nove");
    spoken("min", "-999.999.999.999.999",
           "menos novecentos e noventa e nove trilhões novecentos e noventa e nove bilhões "
           "novecentos e noventa e nove milhões novecentos e noventa e nove mil novecentos e noventa e nove");
    // The sign is judged by the value and not by the text: zero drops its "menos".
    spoken("minus zero", "-0", "zero");
    spoken("plus sign", "+7", "sete");
    spoken("thousands dots", "1.234.567", "um milhão duzentos e trinta e quatro mil quinhentos e sessenta e sete");
    spoken("leading zeros", "007", "sete");
    spoken("spaces around", " 12 ", "doze");
    // The escape takes exactly four hex digits, so the text is a no-break space, then 12, then
    // another no-break space. It is trimmed like a plain space.
    spoken("no-break space around", "\u00a012\u00a0", "doze");
    refused("empty", "", SpeechError::InvalidCardinal);
    refused("letters", "abc", SpeechError::InvalidCardinal);
    refused("decimal", "12,5", SpeechError::InvalidCardinal);
    // Dots are accepted as thousands separators alone, so what follows one must be a group of
    // exactly three digits. This keeps 1.23 from being read as 123 or as a decimal.
    refused("bad group", "1.23", SpeechError::InvalidCardinal);
    refused("bad group 2", "12.3456", SpeechError::InvalidCardinal);
    refused("leading dot", ".123", SpeechError::InvalidCardinal);
    refused("too big", "1000000000000000", SpeechError::InvalidCardinal);
    // Leading zeros are allowed but do not hide the size: the value is still the 1000000000000000
    // refused above.
    refused("too big with leading zeros", "0001000000000000000", SpeechError::InvalidCardinal);
    refused("sign only", "-", SpeechError::InvalidCardinal);
    refused("inner space", "1 234", SpeechError::InvalidCardinal);
}

void TstFala::cardinal()
{
    QFETCH(QString, value);
    check(Fala::cardinal(value));
}

// Calls porExtenso directly with an integer and a gender, since the cardinal rows cover the
// masculine alone. Gender reaches the units, the hundreds and the thousands, but not the larger
// groups.
void TstFala::feminine()
{
    using Fala::Genero;
    QCOMPARE(Fala::porExtenso(1, Genero::Feminino).join(' '), QStringLiteral("uma"));
    QCOMPARE(Fala::porExtenso(2, Genero::Feminino).join(' '), QStringLiteral("duas"));
    QCOMPARE(Fala::porExtenso(22, Genero::Feminino).join(' '), QStringLiteral("vinte e duas"));
    QCOMPARE(Fala::porExtenso(200, Genero::Feminino).join(' '), QStringLiteral("duzentas"));
    // Both groups change: 2 gives "duas mil" and 201 gives "duzentas e uma".
    QCOMPARE(Fala::porExtenso(2201, Genero::Feminino).join(' '), QStringLiteral("duas mil duzentas e uma"));
    QCOMPARE(Fala::porExtenso(2'000'000, Genero::Feminino).join(' '), QStringLiteral("dois milhões"));
    // "Milhões" is itself a masculine noun, so the 201 that counts it stays "duzentos e um"
    // whatever gender was asked for.
    QCOMPARE(Fala::porExtenso(201'000'000, Genero::Feminino).join(' '), QStringLiteral("duzentos e um milhões"));
    // Both rules in one number: the 2 before "trilhões" stays masculine, while the final 2 is
    // feminine.
    QCOMPARE(Fala::porExtenso(2'000'000'000'002, Genero::Feminino).join(' '), QStringLiteral("dois trilhões e duas"));
}

// Numbers here are read digit by digit, as for a telephone, so leading zeros are spoken, unlike in
// a cardinal. Spaces, dots, dashes and parentheses are dropped from the words.
void TstFala::number_data()
{
    columns();
    spoken("digits", "1234", "um dois três quatro");
    spoken("leading zeros", "0012", "zero zero um dois");
    spoken("phone", "(11) 3456-7890", "um um três quatro cinco seis sete oito nove zero");
    spoken("dots", "123.456.789", "um dois três quatro cinco seis sete oito nove");
    // A comma is the one mark that is spoken. It may appear once and needs a digit on both sides,
    // as the last three refusals check.
    spoken("decimal comma", "12,5", "um dois vírgula cinco");
    spoken("no-break spaces", "0800\u00a0123", "zero oito zero zero um dois três");
    refused("empty", "", SpeechError::InvalidNumber);
    // Separators are dropped, so this leaves no digit to speak and is refused like the empty text.
    refused("only separators", "- ()", SpeechError::InvalidNumber);
    refused("letters", "12a", SpeechError::InvalidNumber);
    refused("two commas", "1,2,3", SpeechError::InvalidNumber);
    refused("comma first", ",5", SpeechError::InvalidNumber);
    refused("comma last", "5,", SpeechError::InvalidNumber);
}

void TstFala::number()
{
    QFETCH(QString, value);
    check(Fala::numero(value));
}

// Reais and centavos are spoken as cardinals joined by "e", and a part that is zero is left out
// unless both are.
void TstFala::money_data()
{
    columns();
    spoken("field's value", "1234,56", "mil duzentos e trinta e quatro reais e cinquenta e seis centavos");
    spoken("12,34", "12,34", "doze reais e trinta e quatro centavos");
    spoken("one real", "1", "um real");
    spoken("one real one cent", "1,01", "um real e um centavo");
    // A single decimal counts tenths: 1,5 is one real and 50 centavos, not 5.
    spoken("tenths", "1,5", "um real e cinquenta centavos");
    spoken("cents only", "0,50", "cinquenta centavos");
    spoken("one cent", "0,01", "um centavo");
    // With nothing to leave out, the amount is spoken as zero with the singular noun.
    spoken("zero", "0", "zero real");
    spoken("zero cents", "0,00", "zero real");
    spoken("whole", "10,00", "dez reais");
    spoken("R$", "R$ 1.234,56", "mil duzentos e trinta e quatro reais e cinquenta e seis centavos");
    spoken("R$ no space", "R$5", "cinco reais");
    spoken("currency format, no-break space", "R$\u00a01.234,56",
           "mil duzentos e trinta e quatro reais e cinquenta e seis centavos");
    // The minus comes before the symbol and U+202F stands on both sides of it; such spaces are
    // skipped wherever currency formatting puts them.
    spoken("narrow no-break space", "-\u202fR$\u202f3", "menos três reais");
    // After a round million, billion or trillion the noun needs "de". With 1500000 the words end
    // in "mil", so the "de" goes away.
    spoken("a million", "1000000", "um milhão de reais");
    spoken("two billion", "2.000.000.000,00", "dois bilhões de reais");
    spoken("a million and a half", "1500000", "um milhão e quinhentos mil reais");
    // Whether "de" is needed depends on the reais alone: the centavos after them do not change it.
    spoken("a million with cents", "1000000,10", "um milhão de reais e dez centavos");
    spoken("a trillion", "R$ 1.000.000.000.000,00", "um trilhão de reais");
    spoken("negative", "-2,50", "menos dois reais e cinquenta centavos");
    spoken("sign before R$", "-R$ 3", "menos três reais");
    spoken("sign after R$", "R$ -3", "menos três reais");
    // Not read as one thousand two hundred and thirty-four: a comma starts the centavos, which are
    // one or two digits.
    refused("three decimals", "1,234", SpeechError::InvalidMoney);
    refused("bad group", "1.23,00", SpeechError::InvalidMoney);
    refused("comma without cents", "12,", SpeechError::InvalidMoney);
    refused("letters", "doze", SpeechError::InvalidMoney);
    refused("empty", "", SpeechError::InvalidMoney);
    // The sign may stand before or after the symbol, but not in both places.
    refused("two signs", "-R$ -3", SpeechError::InvalidMoney);
    refused("dot decimal", "12.5", SpeechError::InvalidMoney);
}

void TstFala::money()
{
    QFETCH(QString, value);
    check(Fala::dinheiro(value));
}

// Hours are feminine and minutes and seconds masculine, so the same 1 gives "uma hora" but "um
// minuto".
void TstFala::time_data()
{
    columns();
    spoken("field's value", "12:34", "doze horas e trinta e quatro minutos");
    spoken("with seconds", "12:34:56", "doze horas trinta e quatro minutos e cinquenta e seis segundos");
    // Zero takes the singular noun, and the zero minutes are left out as they are after any hour.
    spoken("midnight", "00:00", "zero hora");
    spoken("one", "01:00", "uma hora");
    spoken("two", "02:00", "duas horas");
    spoken("21", "21:01", "vinte e uma horas e um minuto");
    spoken("22", "22:00:01", "vinte e duas horas e um segundo");
    // The "e" goes before the last part spoken, so with the minutes gone it stands between hours
    // and seconds.
    spoken("zero minutes left out", "12:00:30", "doze horas e trinta segundos");
    spoken("one digit hour", "9:05", "nove horas e cinco minutos");
    spoken("last", "23:59:59", "vinte e três horas cinquenta e nove minutos e cinquenta e nove segundos");
    refused("hour 24", "24:00", SpeechError::InvalidTime);
    refused("minute 60", "12:60", SpeechError::InvalidTime);
    refused("second 60", "12:00:60", SpeechError::InvalidTime);
    // Minutes need two digits, although the hour may have one, as in 9:05.
    refused("one digit minutes", "12:5", SpeechError::InvalidTime);
    refused("no minutes", "12", SpeechError::InvalidTime);
    refused("negative", "-1:00", SpeechError::InvalidTime);
    refused("text", "meio-dia", SpeechError::InvalidTime);
    refused("empty", "", SpeechError::InvalidTime);
}

void TstFala::time()
{
    QFETCH(QString, value);
    check(Fala::hora(value));
}

// Adds its own columns instead of calling columns(), because a date also needs the format that
// tells its day from its month. check() still finds words and rc by name.
void TstFala::date_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("words");
    QTest::addColumn<int>("rc");
    auto row = [](const char *name, const char *v, const char *f, const char *w, SpeechError rc = SpeechError::None) {
        QTest::newRow(name) << v << f << w << int(rc);
    };
    row("field's value", "12/12/2000", "d/m/y", "doze de dezembro de dois mil");
    // The first of the month is an ordinal; the other days are cardinals, as in "vinte e um de
    // março".
    row("first", "01/01/2025", "d/m/y", "primeiro de janeiro de dois mil e vinte e cinco");
    row("day 21", "21/3/1999", "d/m/y", "vinte e um de março de mil novecentos e noventa e nove");
    row("d/m", "7/9", "d/m", "sete de setembro");
    row("m/d", "9/7", "m/d", "sete de setembro");
    row("m/d/y", "12/25/2024", "m/d/y", "vinte e cinco de dezembro de dois mil e vinte e quatro");
    row("leap day", "29/02/2024", "d/m/y", "vinte e nove de fevereiro de dois mil e vinte e quatro");
    // With no year to test against, 29 February is accepted.
    row("leap day, no year", "29/2", "d/m", "vinte e nove de fevereiro");
    // A two-digit year is given its century: 25 becomes 2025 and, in the next row, 75 becomes
    // 1975. The rows do not fix where between them the change falls.
    row("two-digit year, 20xx", "5/6/25", "d/m/y", "cinco de junho de dois mil e vinte e cinco");
    row("two-digit year, 19xx", "5/6/75", "d/m/y", "cinco de junho de mil novecentos e setenta e cinco");
    row("not a leap year", "29/02/2023", "d/m/y", "", SpeechError::InvalidDate);
    // 1900 divides by 4 and by 100 but not by 400, so it has no 29 February.
    row("1900 not leap", "29/02/1900", "d/m/y", "", SpeechError::InvalidDate);
    row("31 April", "31/04/2024", "d/m/y", "", SpeechError::InvalidDate);
    row("month 13", "1/13/2024", "d/m/y", "", SpeechError::InvalidDate);
    row("day 0", "0/1/2024", "d/m/y", "", SpeechError::InvalidDate);
    // Read as day 12 of month 25: the parts are not swapped to make a valid date.
    row("wrong order", "12/25/2024", "d/m/y", "", SpeechError::InvalidDate);
    row("year missing", "12/12", "d/m/y", "", SpeechError::InvalidDate);
    row("year extra", "12/12/2000", "d/m", "", SpeechError::InvalidDate);
    row("three-digit year", "1/1/200", "d/m/y", "", SpeechError::InvalidDate);
    row("year 0000", "1/1/0000", "d/m/y", "", SpeechError::InvalidDate);
    row("dashes", "12-12-2000", "d/m/y", "", SpeechError::InvalidDate);
    row("empty", "", "d/m/y", "", SpeechError::InvalidDate);
    // A bad format has a code of its own, so a caller can tell it from a bad date.
    row("unknown format", "12/12/2000", "y/m/d", "", SpeechError::InvalidDateFormat);
    row("empty format", "12/12/2000", "", "", SpeechError::InvalidDateFormat);
}

void TstFala::date()
{
    QFETCH(QString, value);
    QFETCH(QString, format);
    check(Fala::data(value, format));
}

// Ordinals run from 1 to 1999. Each non-zero digit gives its own word and no "e" joins them, so
// 1234 is "milésimo ducentésimo trigésimo quarto".
void TstFala::ordinal_data()
{
    columns();
    spoken("1", "1", "primeiro");
    spoken("2", "2", "segundo");
    spoken("10", "10", "décimo");
    spoken("11", "11", "décimo primeiro");
    spoken("19", "19", "décimo nono");
    spoken("20", "20", "vigésimo");
    spoken("21", "21", "vigésimo primeiro");
    spoken("30", "30", "trigésimo");
    spoken("57", "57", "quinquagésimo sétimo");
    spoken("99", "99", "nonagésimo nono");
    spoken("100", "100", "centésimo");
    spoken("101", "101", "centésimo primeiro");
    spoken("110", "110", "centésimo décimo");
    spoken("200", "200", "ducentésimo");
    spoken("300", "300", "trecentésimo");
    spoken("600", "600", "sexcentésimo");
    spoken("700", "700", "septingentésimo");
    spoken("999", "999", "noningentésimo nonagésimo nono");
    spoken("1000", "1000", "milésimo");
    spoken("1001", "1001", "milésimo primeiro");
    spoken("1100", "1100", "milésimo centésimo");
    spoken("1999", "1999", "milésimo noningentésimo nonagésimo nono");
    spoken("thousands dot", "1.234", "milésimo ducentésimo trigésimo quarto");
    spoken("leading zeros", "007", "sétimo");
    refused("0", "0", SpeechError::InvalidOrdinal);
    refused("2000", "2000", SpeechError::InvalidOrdinal);
    refused("negative", "-1", SpeechError::InvalidOrdinal);
    // Stricter than a cardinal, which accepts a plus sign and drops it.
    refused("plus sign", "+1", SpeechError::InvalidOrdinal);
    refused("decimal", "1,5", SpeechError::InvalidOrdinal);
    refused("with its sign", "1º", SpeechError::InvalidOrdinal);
    refused("empty", "", SpeechError::InvalidOrdinal);
}

void TstFala::ordinal()
{
    QFETCH(QString, value);
    check(Fala::ordinal(value));
}

// Repeats a few of the values above in the feminine, where each word of the ordinal changes and
// not just the last.
void TstFala::ordinalFeminine_data()
{
    columns();
    spoken("1", "1", "primeira");
    spoken("2", "2", "segunda");
    spoken("11", "11", "décima primeira");
    spoken("21", "21", "vigésima primeira");
    spoken("100", "100", "centésima");
    spoken("1999", "1999", "milésima noningentésima nonagésima nona");
    refused("0", "0", SpeechError::InvalidOrdinal);
}

void TstFala::ordinalFeminine()
{
    QFETCH(QString, value);
    check(Fala::ordinal(value, Fala::Genero::Feminino));
}

// The percent sign is optional, but at most one is allowed and it must come last. The number may
// be whole or have decimals after a comma.
void TstFala::percent_data()
{
    columns();
    spoken("0 %", "0%", "zero por cento");
    spoken("100 %", "100%", "cem por cento");
    spoken("without the sign", "100", "cem por cento");
    spoken("a decimal", "12,5%", "doze vírgula cinco por cento");
    spoken("space before the sign", "12,5 %", "doze vírgula cinco por cento");
    spoken("no-break space before the sign", "12,5\u00a0%", "doze vírgula cinco por cento");
    spoken("under one", "0,5%", "zero vírgula cinco por cento");
    // Zeros right after the comma are spoken one by one, which keeps 0,05 apart from 0,5.
    spoken("leading zero decimals", "0,05%", "zero vírgula zero cinco por cento");
    spoken("one", "1%", "um por cento");
    spoken("negative", "-2,5%", "menos dois vírgula cinco por cento");
    spoken("thousands dots", "1.250%", "mil duzentos e cinquenta por cento");
    refused("sign only", "%", SpeechError::InvalidPercent);
    refused("empty", "", SpeechError::InvalidPercent);
    refused("two signs", "5%%", SpeechError::InvalidPercent);
    refused("sign first", "%5", SpeechError::InvalidPercent);
    refused("comma without decimals", "5,%", SpeechError::InvalidPercent);
    refused("dot decimal", "12.5%", SpeechError::InvalidPercent);
    refused("letters", "cinco%", SpeechError::InvalidPercent);
}

void TstFala::percent()
{
    QFETCH(QString, value);
    check(Fala::porcentagem(value));
}

// Decimals are read as their leading zeros one at a time, then the rest as one cardinal: 3,14 ends
// in "quatorze" and 3,005 in "zero zero cinco".
void TstFala::decimal_data()
{
    columns();
    spoken("pi", "3,14", "três vírgula quatorze");
    spoken("leading zero", "3,05", "três vírgula zero cinco");
    spoken("zeros before a digit", "3,005", "três vírgula zero zero cinco");
    // A trailing zero changes the words: 3,50 ends in "cinquenta", where 3,5 would end in "cinco".
    spoken("trailing zero kept", "3,50", "três vírgula cinquenta");
    spoken("one zero", "3,0", "três vírgula zero");
    spoken("all zeros", "3,00", "três vírgula zero zero");
    spoken("under one", "0,5", "zero vírgula cinco");
    spoken("negative", "-2,5", "menos dois vírgula cinco");
    // The whole part is zero but the value is not, so "menos" stays; in the next row the value
    // itself is zero and the sign is dropped.
    spoken("negative under one", "-0,5", "menos zero vírgula cinco");
    spoken("minus zero", "-0,0", "zero vírgula zero");
    spoken("thousands dots", "1.234,56", "mil duzentos e trinta e quatro vírgula cinquenta e seis");
    // Fifteen decimals are the most accepted; the refusal below has sixteen.
    spoken("fifteen decimals", "0,000000000000001",
           "zero vírgula zero zero zero zero zero zero zero zero zero zero zero zero zero zero um");
    // A decimal must have a comma. The percentage rows accept a whole number.
    refused("no comma", "3", SpeechError::InvalidDecimal);
    refused("comma first", ",5", SpeechError::InvalidDecimal);
    refused("comma last", "3,", SpeechError::InvalidDecimal);
    refused("two commas", "3,1,4", SpeechError::InvalidDecimal);
    refused("dot decimal", "3.14", SpeechError::InvalidDecimal);
    refused("sixteen decimals", "0,0000000000000001", SpeechError::InvalidDecimal);
    refused("percent sign", "3,5%", SpeechError::InvalidDecimal);
    refused("empty", "", SpeechError::InvalidDecimal);
}

void TstFala::decimal()
{
    QFETCH(QString, value);
    check(Fala::decimal(value));
}

// A duration is either a count of seconds or a clock of hours, minutes and seconds. Both are split
// into the same parts, and parts that are zero are left out.
void TstFala::duration_data()
{
    columns();
    spoken("0", "0", "zero segundo");
    spoken("1", "1", "um segundo");
    spoken("59", "59", "cinquenta e nove segundos");
    spoken("60", "60", "um minuto");
    spoken("61", "61", "um minuto e um segundo");
    spoken("150", "150", "dois minutos e trinta segundos");
    spoken("3599", "3599", "cinquenta e nove minutos e cinquenta e nove segundos");
    spoken("3600", "3600", "uma hora");
    spoken("3601", "3601", "uma hora e um segundo");
    // 3661 = 1 * 3600 + 1 * 60 + 1, so all three parts are spoken and "e" stands before the last
    // one alone.
    spoken("3661", "3661", "uma hora um minuto e um segundo");
    spoken("7200", "7200", "duas horas");
    spoken("86399", "86399", "vinte e três horas cinquenta e nove minutos e cinquenta e nove segundos");
    // Hours are the largest unit: a full day stays twenty-four hours and does not turn into a day.
    spoken("86400", "86400", "vinte e quatro horas");
    spoken("thousands dot", "3.600", "uma hora");
    spoken("clock", "1:01:01", "uma hora um minuto e um segundo");
    spoken("clock, zero", "0:00:00", "zero segundo");
    spoken("clock, minutes only", "00:02:30", "dois minutos e trinta segundos");
    // Hours on the clock are not held to 23 as they are in a time of day, while minutes and
    // seconds still stop at 59.
    spoken("clock past a day", "100:00:00", "cem horas");
    // The same "de" after a round million as in the money rows.
    spoken("a million hours", "1000000:00:00", "um milhão de horas");
    refused("negative", "-1", SpeechError::InvalidDuration);
    // A clock needs all three fields, so minutes and seconds are written as 00:02:30.
    refused("minutes and seconds alone", "2:30", SpeechError::InvalidDuration);
    refused("minute 60", "1:60:00", SpeechError::InvalidDuration);
    refused("second 60", "1:00:60", SpeechError::InvalidDuration);
    refused("one digit minutes", "1:5:00", SpeechError::InvalidDuration);
    refused("decimal seconds", "1,5", SpeechError::InvalidDuration);
    refused("text", "um minuto", SpeechError::InvalidDuration);
    refused("empty", "", SpeechError::InvalidDuration);
    refused("too long", "1000000000000000", SpeechError::InvalidDuration);
}

void TstFala::duration()
{
    QFETCH(QString, value);
    check(Fala::duracao(value));
}

// The columns match those of the dates, since a weekday is worked out from a date and its format.
void TstFala::weekday_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("words");
    QTest::addColumn<int>("rc");
    auto row = [](const char *name, const char *v, const char *f, const char *w, SpeechError rc = SpeechError::None) {
        QTest::newRow(name) << v << f << w << int(rc);
    };
    // This row and the six after it are consecutive days, so each weekday name is expected once
    // and an index off by one would fail them all.
    row("monday", "1/1/2024", "d/m/y", "segunda-feira");
    row("tuesday", "2/1/2024", "d/m/y", "terça-feira");
    row("wednesday", "3/1/2024", "d/m/y", "quarta-feira");
    row("thursday", "4/1/2024", "d/m/y", "quinta-feira");
    row("friday", "5/1/2024", "d/m/y", "sexta-feira");
    row("saturday", "6/1/2024", "d/m/y", "sábado");
    row("sunday", "7/1/2024", "d/m/y", "domingo");
    row("leap day", "29/02/2024", "d/m/y", "quinta-feira");
    // Friday follows the Thursday of the row above, which shows that 29 February was counted.
    row("day after a leap day", "01/03/2024", "d/m/y", "sexta-feira");
    row("leap day 2000", "29/2/2000", "d/m/y", "terça-feira");
    row("m/d/y", "12/25/2024", "m/d/y", "quarta-feira");
    row("two-digit year", "25/12/24", "d/m/y", "quarta-feira");
    // An impossible date is refused with InvalidWeekday here, not with the InvalidDate that
    // Fala::data gives for the same text.
    row("not a leap year", "29/02/2023", "d/m/y", "", SpeechError::InvalidWeekday);
    row("31 April", "31/04/2024", "d/m/y", "", SpeechError::InvalidWeekday);
    row("year missing", "12/12", "d/m/y", "", SpeechError::InvalidWeekday);
    row("empty", "", "d/m/y", "", SpeechError::InvalidWeekday);
    // A format accepted for dates is refused here, because without a year the weekday cannot be
    // known.
    row("format without a year", "29/2", "d/m", "", SpeechError::InvalidDateFormat);
    row("m/d without a year", "2/29", "m/d", "", SpeechError::InvalidDateFormat);
    row("unknown format", "2024/1/1", "y/m/d", "", SpeechError::InvalidDateFormat);
}

void TstFala::weekday()
{
    QFETCH(QString, value);
    QFETCH(QString, format);
    check(Fala::diaDaSemana(value, format));
}

// Every kind the tools name is spoken by its own rule; an unknown one by none.
void TstFala::everyKindIsSpoken()
{
    // Holds the distinct error codes, which stand for the rules that ran.
    QSet<int> refusals;
    for (const QString &kind : Fala::tipos()) {
        // No rule accepts "x", so the code shows which rule answered. No format is passed, so the
        // default must be a known one; otherwise date and weekday would both give
        // InvalidDateFormat and the count below would fall short.
        const std::optional<Fala::Resultado> r = Fala::falar(kind, QStringLiteral("x"));
        QVERIFY2(r, qPrintable(kind));
        QVERIFY2(!r->aceito(), qPrintable(kind));
        refusals << int(r->erro);
    }
    // ordinal and ordinal-f share a refusal.
    QCOMPARE(refusals.size(), Fala::tipos().size() - 1);
    // The value would do for a cardinal, so the empty result can come from the unknown kind alone.
    QVERIFY(!Fala::falar(QStringLiteral("banana"), QStringLiteral("1")));
    // The kind's name carries the gender here, where ordinal() takes it as an argument.
    QCOMPARE(Fala::falar(QStringLiteral("ordinal-f"), QStringLiteral("2"))->palavras,
             QStringList{QStringLiteral("segunda")});
    QCOMPARE(Fala::falar(QStringLiteral("weekday"), QStringLiteral("12/25/2024"), QStringLiteral("m/d/y"))->palavras,
             QStringList{QStringLiteral("quarta-feira")});
}

// File names are plain ASCII: accents and cedillas give way to their base letters, and a hyphen
// becomes an underscore.
void TstFala::promptFileNames()
{
    QCOMPARE(Fala::arquivoDoPrompt(QStringLiteral("três")), QStringLiteral("tres.wav"));
    QCOMPARE(Fala::arquivoDoPrompt(QStringLiteral("milhões")), QStringLiteral("milhoes.wav"));
    QCOMPARE(Fala::arquivoDoPrompt(QStringLiteral("vírgula")), QStringLiteral("virgula.wav"));
    QCOMPARE(Fala::arquivoDoPrompt(QStringLiteral("março")), QStringLiteral("marco.wav"));
    QCOMPARE(Fala::arquivoDoPrompt(QStringLiteral("e")), QStringLiteral("e.wav"));
    QCOMPARE(Fala::arquivoDoPrompt(QStringLiteral("terça-feira")), QStringLiteral("terca_feira.wav"));
    QCOMPARE(Fala::arquivoDoPrompt(QStringLiteral("quinquagésima")), QStringLiteral("quinquagesima.wav"));
}

// The rows give a kind and a value but no format, so the dates here rely on the default, and what
// is expected is the text with its pauses.
void TstFala::parts_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("spoken");   // " , " where a speaker pauses
    auto row = [](const char *name, const char *kind, const char *value, const char *spoken) {
        QTest::newRow(name) << kind << value << spoken;
    };
    // The "e" belongs to the part that follows, so the pause comes before it and not after.
    row("reais and centavos", "money", "1234,56", "mil duzentos e trinta e quatro reais , e cinquenta e seis centavos");
    row("centavos alone", "money", "0,50", "cinquenta centavos");
    row("a million and cents", "money", "1000000,10", "um milhão de reais , e dez centavos");
    row("negative money", "money", "-2,50", "menos dois reais , e cinquenta centavos");
    row("hours and minutes", "time", "12:34", "doze horas , e trinta e quatro minutos");
    row("and seconds", "time", "12:34:56", "doze horas , trinta e quatro minutos , e cinquenta e seis segundos");
    row("hours and seconds", "time", "12:00:30", "doze horas , e trinta segundos");
    row("hours alone", "time", "00:00", "zero hora");
    // Each "de" likewise opens its part, giving a pause before the month and another before the
    // year.
    row("day, month and year", "date", "12/12/2000", "doze , de dezembro , de dois mil");
    row("first of", "date", "1/1/2025", "primeiro , de janeiro , de dois mil e vinte e cinco");
    row("toll-free number", "number", "0800-123-4567", "zero oito zero zero , um dois três , quatro cinco seis sete");
    // The closing parenthesis and the space after it make one pause between them, and the opening
    // one makes none.
    row("area code", "number", "(11) 3456-7890", "um um , três quatro cinco seis , sete oito nove zero");
    row("spaces part groups", "number", "0800 123 4567", "zero oito zero zero , um dois três , quatro cinco seis sete");
    // The comma is spoken as a word here and does not split the digits into groups.
    row("decimal comma flows", "number", "12,5", "um dois vírgula cinco");
    row("a cardinal is one part", "cardinal", "1234", "mil duzentos e trinta e quatro");
    row("hours, minutes and seconds", "duration", "3661", "uma hora , um minuto , e um segundo");
    row("minutes and seconds", "duration", "150", "dois minutos , e trinta segundos");
    row("hours and seconds of a duration", "duration", "3601", "uma hora , e um segundo");
    row("an ordinal is one part", "ordinal", "1999", "milésimo noningentésimo nonagésimo nono");
    row("a percentage is one part", "percent", "12,5%", "doze vírgula cinco por cento");
    row("a decimal is one part", "decimal", "3,05", "três vírgula zero cinco");
}

void TstFala::parts()
{
    QFETCH(QString, kind);
    QFETCH(QString, value);
    QFETCH(QString, spoken);
    // Dereferences the optional without a test, so a row must name a kind that Fala knows.
    const Fala::Resultado r = *Fala::falar(kind, value);
    QVERIFY(r.aceito());
    QCOMPARE(Fala::comPausas(r), spoken);
    // The words themselves do not change.
    QCOMPARE(r.palavras.join(QLatin1Char(' ')), QString(spoken).remove(QStringLiteral(" ,")));
}

FXO_TEST_GUILESS_MAIN(TstFala)
#include "tst_fala.moc"
