#pragma once

#include "SpeechError.h"

#include <QString>
#include <QStringList>

#include <optional>

// How the board speaks values in Brazilian Portuguese: pure functions from a value's text to
// the words it is spoken as, one prompt per word. Audio is a separate stage.
namespace Fala {

struct Resultado {
    QStringList palavras;          // empty when refused
    // Where the value's parts meet, as a speaker pauses there: before each of these words
    // (reais and centavos; hours, minutes and seconds; day, month and year; the groups of a
    // number as written). Within a part the words follow one another.
    QList<qsizetype> fronteiras;
    SpeechError erro = SpeechError::None;
    QString motivo;                // what was refused, in Portuguese

    bool aceito() const { return erro == SpeechError::None; }
};

enum class Genero { Masculino, Feminino };

// Whole numbers up to 999 999 999 999 999 (999 trillions) either way; dots only as
// thousands separators.
Resultado cardinal(const QString &texto, Genero genero = Genero::Masculino);
// 1 to 1999, written as a cardinal: "primeiro", "vigésimo primeiro", "milésimo centésimo".
Resultado ordinal(const QString &texto, Genero genero = Genero::Masculino);
// A cardinal with an optional decimal comma and an optional "%": "doze vírgula cinco por cento".
Resultado porcentagem(const QString &texto);
// A cardinal, a decimal comma and its digits: "três vírgula zero cinco".
Resultado decimal(const QString &texto);
// Seconds, or "h:mm:ss": "uma hora, um minuto e um segundo", the parts that are zero left out.
Resultado duracao(const QString &texto);
// The day of the week of a date in the formats of data() that have a year: "terça-feira".
Resultado diaDaSemana(const QString &texto, const QString &formato);
// Digit by digit; spaces, dots, hyphens and brackets between digits are skipped, though
// they part the groups; a decimal comma is "vírgula".
Resultado numero(const QString &texto);
// Money in reais: "1234,56", "R$ 1.234,56", "-5", "1,5" (tenths); three decimals are refused.
Resultado dinheiro(const QString &texto);
// "hh:mm" or "hh:mm:ss", 24-hour.
Resultado hora(const QString &texto);
// Formats "d/m/y", "d/m", "m/d", "m/d/y"; spoken "<dia> de <mês> [de <ano>]".
Resultado data(const QString &texto, const QString &formato);

// The kinds a value can be spoken as, by the names the tools and programs give them
// (money, time, date, number, cardinal, ordinal, ordinal-f, percent, decimal, duration,
// weekday), and the value spoken as one of them: formato is the date format, for dates and
// weekdays alone. Nothing for a kind not among them.
const QStringList &tipos();
std::optional<Resultado> falar(const QString &tipo, const QString &texto,
                               const QString &formato = QStringLiteral("d/m/y"));

// The words with " , " where the parts meet: how softboard-say shows them.
QString comPausas(const Resultado &r);

// The words of a whole number (0..999 999 999 999 999), without sign.
QStringList porExtenso(qint64 n, Genero genero = Genero::Masculino);

// Every word the rules can speak, each with its prompt: the word list the prompt set is made
// from (board-data/palavras.txt), compiled in.
const QStringList &vocabulario();

// The prompt file name of a word: ASCII, lower case, accents dropped ("três" -> "tres.wav").
QString arquivoDoPrompt(const QString &palavra);

} // namespace Fala
