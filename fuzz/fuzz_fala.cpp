// The speech rules on any text: every value is spoken in words that have a prompt, or
// refused with a reason; a cardinal reads the same plain, with thousands dots and signed.
#include "FuzzCheck.h"

#include "Fala.h"

#include <QString>

namespace {

const char *const kFormats[] = {"d/m/y", "d/m", "m/d", "m/d/y"};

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

QString dotted(qint64 n)
{
    QString plain = QString::number(n);
    for (qsizetype at = plain.size() - 3; at > 0; at -= 3)
        plain.insert(at, QLatin1Char('.'));
    return plain;
}

void cardinalForms(qint64 n)
{
    const QStringList words = Fala::cardinal(QString::number(n)).palavras;
    FUZZ_CHECK(!words.isEmpty());
    FUZZ_CHECK(Fala::cardinal(dotted(n)).palavras == words);
    FUZZ_CHECK(Fala::cardinal(QStringLiteral("+") + QString::number(n)).palavras == words);
    const QStringList negative = Fala::cardinal(QStringLiteral("-") + dotted(n)).palavras;
    FUZZ_CHECK(n == 0 ? negative == words : negative == QStringList{QStringLiteral("menos")} + words);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    switch (data[0] % 6) {
    case 0: spoken(Fala::dinheiro(text)); break;
    case 1: spoken(Fala::hora(text)); break;
    case 2: spoken(Fala::data(text, QLatin1String(kFormats[(data[0] / 6) % 4]))); break;
    case 3: spoken(Fala::numero(text)); break;
    case 4: spoken(Fala::cardinal(text)); break;
    default: {
        // The bytes as a whole number, in every form it may be written.
        quint64 n = 0;
        for (std::size_t i = 1; i < size && i < 9; ++i)
            n = n << 8 | data[i];
        cardinalForms(qint64(n % 1'000'000'000'000ULL));
        spoken(Fala::data(text, text.left(5)));   // any format text at all
    }
    }
    return 0;
}
