// The speech rules on any text: every value is spoken in words that have a prompt, or
// refused with a reason; a cardinal reads the same plain, with thousands dots and signed; a
// percentage is its number and "por cento"; a duration reads the same in seconds and as a
// clock; a date with its year has a weekday.
#include "FuzzCheck.h"

#include "Fala.h"

#include <QString>

namespace {

// Indexed by data[0] / 12 modulo 4 while data[0] % 12 picks the case, so first bytes 0 to 47
// already pair each case with each format.
const char *const kFormats[] = {"d/m/y", "d/m", "m/d", "m/d/y"};

// Holds a result to one of two shapes: refused, with no words but both a reason and an error text,
// or accepted, with at least one word and each of them in the vocabulary.
void spoken(const Fala::Resultado &r)
{
    if (!r.aceito()) {
        FUZZ_CHECK(r.palavras.isEmpty());
        FUZZ_CHECK(!r.motivo.isEmpty());
        FUZZ_CHECK(!speechErrorText(r.erro).isEmpty());
        return;
    }
    FUZZ_CHECK(!r.palavras.isEmpty());
    for (const QString &word : r.palavras)
        FUZZ_CHECK(Fala::vocabulario().contains(word));
}

// Needs n to be zero or more, since a minus sign would be counted as a digit.
QString dotted(qint64 n)
{
    QString plain = QString::number(n);
    // Going from the right, an inserted dot does not shift the positions still to come: 1234567
    // gets its dots at 4 and then at 1, giving 1.234.567. Stopping above 0 keeps 123 from becoming
    // .123.
    for (qsizetype at = plain.size() - 3; at > 0; at -= 3)
        plain.insert(at, QLatin1Char('.'));
    return plain;
}

// n must be in the range the cardinal rule accepts, because a refusal gives an empty list and
// fails the first check; the caller keeps it below 10^15.
void cardinalForms(qint64 n)
{
    const QStringList words = Fala::cardinal(QString::number(n)).palavras;
    FUZZ_CHECK(!words.isEmpty());
    FUZZ_CHECK(Fala::cardinal(dotted(n)).palavras == words);
    FUZZ_CHECK(Fala::cardinal(QStringLiteral("+") + QString::number(n)).palavras == words);
    const QStringList negative = Fala::cardinal(QStringLiteral("-") + dotted(n)).palavras;
    // Zero has no negative reading, so "-0" must give the same words as "0".
    FUZZ_CHECK(n == 0 ? negative == words : negative == QStringList{QStringLiteral("menos")} + words);
}

// Unlike text taken from the input, these seconds must be accepted; the caller keeps them from 0
// to below 10^12.
void durationForms(qint64 seconds)
{
    const Fala::Resultado plain = Fala::duracao(QString::number(seconds));
    spoken(plain);
    FUZZ_CHECK(plain.aceito());
    // Hours take as many digits as they need, while minutes and seconds are padded to two: 3725
    // becomes 1:02:05.
    const QString clock = QStringLiteral("%1:%2:%3")
                              .arg(seconds / 3600)
                              .arg(seconds % 3600 / 60, 2, 10, QLatin1Char('0'))
                              .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    const Fala::Resultado asClock = Fala::duracao(clock);
    FUZZ_CHECK(asClock.palavras == plain.palavras && asClock.fronteiras == plain.fronteiras);
}

void ordinals(const QString &text)
{
    const Fala::Resultado masculine = Fala::ordinal(text);
    const Fala::Resultado feminine = Fala::ordinal(text, Fala::Genero::Feminino);
    spoken(masculine);
    spoken(feminine);
    // Equal sizes are checked before the loop, which indexes the feminine words by the masculine
    // count. A refused text has no words, so the loop is then skipped.
    FUZZ_CHECK(masculine.erro == feminine.erro && masculine.palavras.size() == feminine.palavras.size());
    for (qsizetype i = 0; i < masculine.palavras.size(); ++i) {
        FUZZ_CHECK(masculine.palavras[i].endsWith(QLatin1Char('o')));
        // Only the last letter may differ: "primeiro" must pair with "primeira".
        FUZZ_CHECK(feminine.palavras[i] == masculine.palavras[i].chopped(1) + QLatin1Char('a'));
    }
}

void percent(const QString &text)
{
    const Fala::Resultado r = Fala::porcentagem(text);
    spoken(r);
    const Fala::Resultado asDecimal = Fala::decimal(text);
    spoken(asDecimal);
    const QStringList porCento{QStringLiteral("por"), QStringLiteral("cento")};
    // The comparison goes one way: a text that reads as a decimal or a cardinal must read as a
    // percentage too, but a percentage need not be either of them.
    if (asDecimal.aceito())
        FUZZ_CHECK(r.palavras == asDecimal.palavras + porCento);
    if (Fala::cardinal(text).aceito())
        FUZZ_CHECK(r.palavras == Fala::cardinal(text).palavras + porCento);
    // A text that already has the sign is left out, as adding another would make a different
    // input.
    if (r.aceito() && !text.contains(QLatin1Char('%')))
        FUZZ_CHECK(Fala::porcentagem(text + QLatin1Char('%')).palavras == r.palavras);
}

void weekday(const QString &text, const QString &format)
{
    const Fala::Resultado r = Fala::diaDaSemana(text, format);
    spoken(r);
    // With the year in the format, a weekday exists exactly when the date is accepted. Without it,
    // acceptance is not compared.
    if (format.endsWith(QLatin1String("/y")))
        FUZZ_CHECK(r.aceito() == Fala::data(text, format).aceito());
    if (r.aceito())
        FUZZ_CHECK(r.palavras.size() == 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    // Invalid UTF-8 becomes replacement characters, so whatever bytes follow the first still make
    // a text.
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const QString format = QLatin1String(kFormats[(data[0] / 12) % 4]);
    switch (data[0] % 12) {
    case 0: spoken(Fala::dinheiro(text)); break;
    case 1: spoken(Fala::hora(text)); break;
    case 2: spoken(Fala::data(text, format)); break;
    case 3: spoken(Fala::numero(text)); break;
    case 4: spoken(Fala::cardinal(text)); break;
    case 5: ordinals(text); break;
    case 6: percent(text); break;
    case 7: spoken(Fala::decimal(text)); break;
    case 8: spoken(Fala::duracao(text)); break;
    case 9: weekday(text, format); break;
    case 10: spoken(Fala::diaDaSemana(text, text.left(5))); break;   // any format text at all
    default: {
        // The bytes as a whole number, in every form it may be written.
        quint64 n = 0;
        // Takes up to eight bytes, the first the most significant: 01 02 gives 258. With no bytes
        // n stays 0, which tests zero in each form.
        for (std::size_t i = 1; i < size && i < 9; ++i)
            n = n << 8 | data[i];
        cardinalForms(qint64(n % 1'000'000'000'000'000ULL));
        durationForms(qint64(n % 1'000'000'000'000ULL));
        // The remainder runs from 0 to 2000, both included; ordinals also allows a refusal, so no
        // value here has to be accepted.
        ordinals(QString::number(n % 2001));
        spoken(Fala::data(text, text.left(5)));   // any format text at all
    }
    }
    return 0;
}
