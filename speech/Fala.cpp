/*
 * Turns written values such as money, times, dates and numbers into the Portuguese words that say
 * them. A rule cleans the spaces, parses the text strictly and builds a list of words, mostly
 * through porExtenso and contagem. The Resultado it returns holds either those words and the
 * indexes where a pause fits, or an error code with a reason. falar picks the rule by its name in
 * kTipos; comPausas then joins the words into one line of text, and arquivoDoPrompt maps a word to
 * a sound file name. The functions keep no state between calls beyond constant tables, patterns
 * and lists built on first use.
 */
#include "Fala.h"

#include <QDate>
#include <QFile>
#include <QRegularExpression>

#include <array>
#include <variant>

namespace Fala {

namespace {

// Fifteen digits are the five groups of three that porExtenso can name: three from kEscalas, then
// the thousands and the units. kMax, kMaxDigits and kEscalas must change together.
constexpr qint64 kMax = 999'999'999'999'999;
constexpr int kMaxDigits = 15;
constexpr int kMaxOrdinal = 1999;

// Indexed by the number itself. Everything below twenty has a word of its own, and numero also
// uses entries 0 to 9 to say single digits.
const std::array<const char *, 20> kUnidades = {
    "zero", "um", "dois", "três", "quatro", "cinco", "seis", "sete", "oito", "nove", "dez",
    "onze", "doze", "treze", "quatorze", "quinze", "dezesseis", "dezessete", "dezoito", "dezenove"};
// Indexed by the tens digit. The first two are empty because grupo takes anything below twenty
// from kUnidades.
const std::array<const char *, 10> kDezenas = {
    "", "", "vinte", "trinta", "quarenta", "cinquenta", "sessenta", "setenta", "oitenta", "noventa"};
// Indexed by the hundreds digit. "cento" serves 101 to 199 only; exactly 100 is "cem", which grupo
// handles before it looks here.
const std::array<const char *, 10> kCentenasM = {
    "", "cento", "duzentos", "trezentos", "quatrocentos", "quinhentos", "seiscentos", "setecentos",
    "oitocentos", "novecentos"};
const std::array<const char *, 10> kCentenasF = {
    "", "cento", "duzentas", "trezentas", "quatrocentas", "quinhentas", "seiscentas", "setecentas",
    "oitocentas", "novecentas"};
// The ordinals of the units, tens and hundreds; the feminine ends in "a" instead of "o".
const std::array<const char *, 10> kOrdinaisUnidades = {
    "", "primeiro", "segundo", "terceiro", "quarto", "quinto", "sexto", "sétimo", "oitavo", "nono"};
const std::array<const char *, 10> kOrdinaisDezenas = {
    "", "décimo", "vigésimo", "trigésimo", "quadragésimo", "quinquagésimo", "sexagésimo", "septuagésimo",
    "octogésimo", "nonagésimo"};
const std::array<const char *, 10> kOrdinaisCentenas = {
    "", "centésimo", "ducentésimo", "trecentésimo", "quadringentésimo", "quingentésimo", "sexcentésimo",
    "septingentésimo", "octingentésimo", "noningentésimo"};
// Singular and plural of each group above the thousands, the highest first.
const std::array<std::array<const char *, 2>, 3> kEscalas = {
    {{"trilhão", "trilhões"}, {"bilhão", "bilhões"}, {"milhão", "milhões"}}};
// Monday first, so the index is QDate::dayOfWeek() minus one.
const std::array<const char *, 7> kDiasDaSemana = {
    "segunda-feira", "terça-feira", "quarta-feira", "quinta-feira", "sexta-feira", "sábado", "domingo"};
const std::array<const char *, 12> kMeses = {
    "janeiro", "fevereiro", "março", "abril", "maio", "junho",
    "julho", "agosto", "setembro", "outubro", "novembro", "dezembro"};

// The tables hold UTF-8 text with accents ("três", "março"), so they must be decoded as UTF-8 and
// not as Latin-1.
QString w(const char *s) { return QString::fromUtf8(s); }

// Every kind of space (a no-break space from a currency format, a thin space) is a space;
// none is kept at either end.
QString espacosSimples(const QString &texto)
{
    // Each space is replaced one for one, so a run inside the text keeps its length. The later
    // patterns and comparisons then need to know only the plain space.
    QString t = texto;
    for (QChar &c : t) {
        if (c.isSpace())
            c = QLatin1Char(' ');
    }
    return t.trimmed();
}

// The code names the kind ("Hora inválida"); the reason names the value.
Resultado recusa(SpeechError erro, const QString &texto, const QString &porque = {})
{
    Resultado r;
    r.erro = erro;
    // The reason is appended afterwards and not filled in by a second arg(), so a "%1" inside the
    // quoted text stays as it was typed. For "5," the result reads: "5," (vírgula sem centavos).
    r.motivo = QStringLiteral("\"%1\"").arg(texto);
    if (!porque.isEmpty())
        r.motivo += QStringLiteral(" (") + porque + QLatin1Char(')');
    return r;
}

// Each entry in fronteiras is an index into palavras: a pause may come just before that word.
Resultado aceita(QStringList palavras, QList<qsizetype> fronteiras = {})
{
    Resultado r;
    r.palavras = std::move(palavras);
    r.fronteiras = std::move(fronteiras);
    return r;
}

// 1..19
QString unidade(int n, Genero g)
{
    // Below twenty only one and two change with the gender.
    if (g == Genero::Feminino && n == 1)
        return w("uma");
    if (g == Genero::Feminino && n == 2)
        return w("duas");
    return w(kUnidades[n]);
}

// 1..999
QStringList grupo(int n, Genero g)
{
    QStringList out;
    // Exactly 100 is "cem"; 101 is "cento e um".
    if (n == 100)
        return {w("cem")};
    const int c = n / 100;
    const int resto = n % 100;
    if (c > 0)
        out << w(g == Genero::Feminino ? kCentenasF[c] : kCentenasM[c]);
    // "e" joins hundreds to the rest and tens to units: 342 gives "trezentos e quarenta e dois",
    // or "trezentas e quarenta e duas" in the feminine. 300 stops after the first word.
    if (resto > 0) {
        if (c > 0)
            out << w("e");
        if (resto < 20) {
            out << unidade(resto, g);
        } else {
            out << w(kDezenas[resto / 10]);
            if (resto % 10 > 0)
                out << w("e") << unidade(resto % 10, g);
        }
    }
    return out;
}

// Digits with optional dots as thousands separators, in valid groups of three.
bool inteiro(const QString &s, qint64 *out)
{
    // Either no dots at all or dots at every group: "1234" and "1.234" both give 1234, while
    // "12.34" and "1234.567" are refused.
    static const QRegularExpression plain(QStringLiteral("^\\d+$"));
    static const QRegularExpression grouped(QStringLiteral("^\\d{1,3}(\\.\\d{3})+$"));
    if (!plain.match(s).hasMatch() && !grouped.match(s).hasMatch())
        return false;
    QString digits = s;
    digits.remove(QLatin1Char('.'));
    // The lookahead keeps the last digit, so "000" becomes "0" and not an empty string. Zeros go
    // before the length check, so that padding does not count towards the fifteen digits.
    static const QRegularExpression leadingZeros(QStringLiteral("^0+(?=\\d)"));
    digits.remove(leadingZeros);
    if (digits.size() > kMaxDigits)
        return false;
    bool ok = false;
    *out = digits.toLongLong(&ok);
    return ok && *out <= kMax;
}

// A count of something: "uma hora", "duas horas", "um milhão de reais"; zero and one take
// the singular.
QStringList contagem(qint64 n, Genero g, const char *singular, const char *plural)
{
    // "de" comes only after a round number of millions: 2.000.000 is "dois milhões de reais", but
    // 2.000.500 is "dois milhões e quinhentos reais".
    QStringList out = porExtenso(n, g);
    if (n >= 1'000'000 && n % 1'000'000 == 0)
        out << w("de");
    out << w(n <= 1 ? singular : plural);
    return out;
}

// Parts said one after another, "e" before the last, a pause where two meet.
Resultado emPartes(const QList<QStringList> &partes)
{
    QStringList out;
    QList<qsizetype> fronteiras;
    // The pause is recorded before the "e" is added, so it falls ahead of the "e". Two parts, "uma
    // hora" and "dois minutos", give the boundary 2 and are said "uma hora", pause, "e dois
    // minutos". A single part gets neither.
    for (qsizetype i = 0; i < partes.size(); ++i) {
        if (i > 0)
            fronteiras << out.size();
        if (i > 0 && i == partes.size() - 1)
            out << w("e");
        out << partes[i];
    }
    return aceita(out, fronteiras);
}

// An optional sign, then the rest: whether it was a minus.
bool sinal(QString *t)
{
    // Takes off one sign at most. In "+-5" the "-5" that is left then fails as an integer.
    if (!t->startsWith(QLatin1Char('-')) && !t->startsWith(QLatin1Char('+')))
        return false;
    const bool negativo = t->startsWith(QLatin1Char('-'));
    t->remove(0, 1);
    return negativo;
}

// A number with an optional decimal comma, as decimals and percentages are written: the
// whole part a cardinal, then "vírgula" and the digits after the comma as a cardinal, each
// zero before the first other digit said "zero" ("3,05": "três vírgula zero cinco").
// Empty, with *porque set when there is a reason to give, when it is not such a number.
QStringList comVirgula(const QString &texto, bool virgulaExigida, QString *porque)
{
    // The pattern lets dots fall anywhere in the whole part; inteiro then checks that they form
    // proper groups.
    static const QRegularExpression form(QStringLiteral("^([\\d.]+)(?:,(\\d+))?$"));
    QString t = texto;
    const bool negativo = sinal(&t);
    const auto m = form.match(t);
    qint64 inteira = 0;
    if (!m.hasMatch() || !inteiro(m.captured(1), &inteira))
        return {};
    const QString decimais = m.captured(2);
    if (virgulaExigida && decimais.isEmpty()) {
        *porque = QStringLiteral("sem vírgula decimal");
        return {};
    }
    // The decimals are read as one cardinal, so they share the fifteen-digit limit of porExtenso.
    // Zeros at the front count here.
    if (decimais.size() > kMaxDigits) {
        *porque = QStringLiteral("mais de %1 casas decimais").arg(kMaxDigits);
        return {};
    }
    QStringList out;
    // Zero takes no minus: "-0,5" is "menos zero vírgula cinco", but "-0,00" has only zeros after
    // the comma and loses its sign.
    if (negativo && (inteira != 0 || decimais.count(QLatin1Char('0')) != decimais.size()))
        out << w("menos");
    out << porExtenso(inteira);
    if (decimais.isEmpty())
        return out;
    out << w("vírgula");
    // Stops one short of the end, so the last digit is left for porExtenso even when it is a zero.
    // "0,00" counts one zero here and ends "vírgula zero zero". Without the limit, mid() would
    // leave an empty string.
    qsizetype zeros = 0;
    while (zeros < decimais.size() - 1 && decimais[zeros] == QLatin1Char('0'))
        ++zeros;
    for (qsizetype i = 0; i < zeros; ++i)
        out << w("zero");
    return out << porExtenso(decimais.mid(zeros).toLongLong());
}

// Day, month and year of a date in one of its formats; a refusal with the given code when
// the date is not one.
struct Dia {
    int dia = 0, mes = 0, ano = 0;
    // False for the formats without a year. ano is then still 0, which is no year to build a QDate
    // from.
    bool temAno = false;
};
std::variant<Dia, Resultado> lerData(const QString &texto, const QString &formato, SpeechError invalida)
{
    const QStringList ordem = formato.split(QLatin1Char('/'));
    const bool formatoValido = formato == QLatin1String("d/m/y") || formato == QLatin1String("d/m")
        || formato == QLatin1String("m/d") || formato == QLatin1String("m/d/y");
    if (!formatoValido)
        return recusa(SpeechError::InvalidDateFormat, formato);
    const QStringList campos = espacosSimples(texto).split(QLatin1Char('/'));
    // The counts must match before the loop, which uses one index for both lists.
    if (campos.size() != ordem.size())
        return recusa(invalida, texto, QStringLiteral("formato %1").arg(formato));
    Dia d;
    static const QRegularExpression dm(QStringLiteral("^\\d{1,2}$"));
    static const QRegularExpression y(QStringLiteral("^(\\d{2}|\\d{4})$"));
    for (qsizetype i = 0; i < ordem.size(); ++i) {
        const QString &c = campos[i];
        if (ordem[i] == QLatin1String("y")) {
            if (!y.match(c).hasMatch())
                return recusa(invalida, texto);
            d.ano = c.toInt();
            // Two digits below 50 belong to the 2000s, the others to the 1900s: "49" is 2049 and
            // "50" is 1950. Four digits are taken as written.
            if (c.size() == 2)
                d.ano += d.ano < 50 ? 2000 : 1900;
            d.temAno = true;
        } else {
            if (!dm.match(c).hasMatch())
                return recusa(invalida, texto);
            (ordem[i] == QLatin1String("d") ? d.dia : d.mes) = c.toInt();
        }
    }
    if (d.temAno && d.ano < 1)
        return recusa(invalida, texto);
    const int anoParaDias = d.temAno ? d.ano : 2000;   // without a year, 29 February is allowed
    // The month is checked first, so QDate gets a real month when it is asked for the number of
    // days. 29/02/2023 fails here, since that February has 28.
    if (d.mes < 1 || d.mes > 12 || d.dia < 1 || d.dia > QDate(anoParaDias, d.mes, 1).daysInMonth())
        return recusa(invalida, texto);
    return d;
}

} // namespace

// n must lie in 0..kMax: a negative value would give negative groups, and a larger one would lose
// its top digits. The gender reaches only the thousands and the units; "milhão" and the scales
// above it are masculine nouns, so their counts stay masculine.
QStringList porExtenso(qint64 n, Genero g)
{
    if (n == 0)
        return {w("zero")};
    constexpr int kGrupos = int(kEscalas.size()) + 2;
    std::array<int, kGrupos> grupos{};
    // Fills from the right, the units last in the array: 2.500.000 becomes 0, 0, 2, 500, 0.
    for (int i = kGrupos - 1; i >= 0; --i, n /= 1000)
        grupos[std::size_t(i)] = int(n % 1000);
    // Finds the last group that is said. The zero case has already returned, so some group is not
    // zero and the search ends inside the array.
    int ultimo = kGrupos - 1;
    while (grupos[std::size_t(ultimo)] == 0)
        --ultimo;
    QStringList out;
    for (int i = 0; i < kGrupos; ++i) {
        const int v = grupos[std::size_t(i)];
        if (v == 0)
            continue;
        // "e" goes before the last group only when it is below 100 or a round hundred: 1.005 is
        // "mil e cinco", 1.200 is "mil e duzentos", but 1.234 is "mil duzentos e trinta e quatro".
        // In 2.500.000 the last group is the 500 of the thousands, hence "dois milhões e
        // quinhentos mil". A thousand alone is "mil", without "um".
        if (!out.isEmpty() && i == ultimo && (v < 100 || v % 100 == 0))
            out << w("e");
        if (i < int(kEscalas.size()))
            out << grupo(v, Genero::Masculino) << w(kEscalas[std::size_t(i)][v == 1 ? 0 : 1]);
        else if (i == kGrupos - 2)
            out << (v == 1 ? QStringList{} : grupo(v, g)) << w("mil");
        else
            out << grupo(v, g);
    }
    return out;
}

Resultado cardinal(const QString &texto, Genero g)
{
    QString t = espacosSimples(texto);
    const bool negativo = sinal(&t);
    qint64 n = 0;
    if (!inteiro(t, &n))
        return recusa(SpeechError::InvalidCardinal, texto);
    QStringList out;
    if (negativo && n != 0)
        out << w("menos");
    out << porExtenso(n, g);
    return aceita(out);
}

// Says the digits one by one, as for a telephone or a document. Separators are not spoken but mark
// where a pause fits: "12-34" gives four words and a boundary at 2.
Resultado numero(const QString &texto)
{
    const QString t = espacosSimples(texto);
    QStringList out;
    QList<qsizetype> fronteiras;
    bool virgula = false;
    bool digitoAntes = false;
    bool separado = false;   // a separator since the last digit: the next digit starts a group
    for (qsizetype i = 0; i < t.size(); ++i) {
        const QChar c = t[i];
        // isDigit() also accepts digits of other scripts, which would index far outside kUnidades.
        // A separator before the first digit or next to the comma makes no boundary, because
        // digitoAntes is false there.
        if (c.isDigit() && c.unicode() < 128) {
            if (separado && digitoAntes)
                fronteiras << out.size();
            separado = false;
            out << w(kUnidades[c.unicode() - '0']);
            digitoAntes = true;
        } else if (c == QLatin1Char(',')) {
            // One comma at most, with a digit somewhere before it. Clearing digitoAntes makes the
            // final check refuse "12,", just as it refuses text without digits.
            if (virgula || !digitoAntes)
                return recusa(SpeechError::InvalidNumber, texto);
            virgula = true;
            digitoAntes = false;
            out << w("vírgula");
        } else if (c == QLatin1Char(' ') || c == QLatin1Char('.') || c == QLatin1Char('-') || c == QLatin1Char('(')
                   || c == QLatin1Char(')')) {
            separado = true;
        } else {
            return recusa(SpeechError::InvalidNumber, texto);
        }
    }
    if (!digitoAntes)
        return recusa(SpeechError::InvalidNumber, texto);
    return aceita(out, fronteiras);
}

Resultado dinheiro(const QString &texto)
{
    // The sign may stand before or after "R$", as in "-R$ 5,00" and "R$ -5,00", but not in both
    // places.
    static const QRegularExpression form(
        QStringLiteral("^([-+]?)\\s*(?:R\\$\\s*)?([-+]?)\\s*([\\d.]+)(?:,(\\d*))?$"));
    const auto m = form.match(espacosSimples(texto));
    if (!m.hasMatch() || (!m.captured(1).isEmpty() && !m.captured(2).isEmpty()))
        return recusa(SpeechError::InvalidMoney, texto);
    const bool negativo = m.captured(1) == QLatin1String("-") || m.captured(2) == QLatin1String("-");
    qint64 reais = 0;
    if (!inteiro(m.captured(3), &reais))
        return recusa(SpeechError::InvalidMoney, texto);
    const QString dec = m.captured(4);
    // The pattern accepts a comma with nothing after it so that this refusal can give its reason.
    if (m.capturedLength(4) == 0 && texto.contains(QLatin1Char(',')))
        return recusa(SpeechError::InvalidMoney, texto, QStringLiteral("vírgula sem centavos"));
    if (dec.size() > 2)
        return recusa(SpeechError::InvalidMoney, texto, QStringLiteral("mais de duas casas decimais"));
    // A single decimal counts tenths: "5,5" is fifty centavos, while "5,05" is five.
    const int centavos = dec.isEmpty() ? 0 : (dec.size() == 1 ? dec.toInt() * 10 : dec.toInt());

    QStringList out;
    if (negativo && (reais != 0 || centavos != 0))
        out << w("menos");
    if (reais == 0 && centavos == 0)
        return aceita({w("zero"), w("real")});
    if (reais > 0)
        out << contagem(reais, Genero::Masculino, "real", "reais");
    QList<qsizetype> fronteiras;
    // With no reais the centavos stand alone: "0,05" is "cinco centavos", without "e" or a pause.
    if (centavos > 0) {
        if (reais > 0) {
            fronteiras << out.size();
            out << w("e");
        }
        out << contagem(centavos, Genero::Masculino, "centavo", "centavos");
    }
    return aceita(out, fronteiras);
}

Resultado hora(const QString &texto)
{
    static const QRegularExpression form(QStringLiteral("^(\\d{1,2}):(\\d{2})(?::(\\d{2}))?$"));
    const auto m = form.match(espacosSimples(texto));
    if (!m.hasMatch())
        return recusa(SpeechError::InvalidTime, texto);
    const int h = m.captured(1).toInt();
    const int min = m.captured(2).toInt();
    const int s = m.captured(3).isEmpty() ? 0 : m.captured(3).toInt();
    if (h > 23 || min > 59 || s > 59)
        return recusa(SpeechError::InvalidTime, texto);

    // The hour is said even when it is zero, while zero minutes and seconds are left out: "00:30"
    // is "zero hora e trinta minutos".
    QList<QStringList> partes{contagem(h, Genero::Feminino, "hora", "horas")};
    if (min > 0)
        partes << contagem(min, Genero::Masculino, "minuto", "minutos");
    if (s > 0)
        partes << contagem(s, Genero::Masculino, "segundo", "segundos");
    return emPartes(partes);
}

Resultado data(const QString &texto, const QString &formato)
{
    const auto lida = lerData(texto, formato, SpeechError::InvalidDate);
    if (const Resultado *recusada = std::get_if<Resultado>(&lida))
        return *recusada;
    const Dia &d = std::get<Dia>(lida);
    QStringList out;
    QList<qsizetype> fronteiras;
    // The first of the month is said as an ordinal, the other days as cardinals. "01/03/2024" in
    // d/m/y gives "primeiro de março de dois mil e vinte e quatro", with boundaries before each
    // "de" that opens the month and the year.
    if (d.dia == 1)
        out << w("primeiro");
    else
        out << porExtenso(d.dia);
    fronteiras << out.size();
    out << w("de") << w(kMeses[std::size_t(d.mes - 1)]);
    if (d.temAno) {
        fronteiras << out.size();
        out << w("de") << porExtenso(d.ano);
    }
    return aceita(out, fronteiras);
}

Resultado ordinal(const QString &texto, Genero g)
{
    qint64 n = 0;
    if (!inteiro(espacosSimples(texto), &n) || n < 1 || n > kMaxOrdinal)
        return recusa(SpeechError::InvalidOrdinal, texto, QStringLiteral("de 1 a %1").arg(kMaxOrdinal));
    QStringList out;
    // The ordinals passed here end in a one-letter "o", so the feminine swaps just the last
    // character.
    const auto diga = [&out, g](const char *masculino) {
        const QString word = w(masculino);
        out << (g == Genero::Feminino ? word.chopped(1) + QLatin1Char('a') : word);
    };
    // Each place is an ordinal of its own, with no "e" between them, and zeros are skipped: 1234
    // is "milésimo ducentésimo trigésimo quarto". The remainder by 1000 keeps the hundreds index
    // within 0..9.
    if (n >= 1000)
        diga("milésimo");
    if (n % 1000 >= 100)
        diga(kOrdinaisCentenas[std::size_t(n % 1000 / 100)]);
    if (n % 100 >= 10)
        diga(kOrdinaisDezenas[std::size_t(n % 100 / 10)]);
    if (n % 10 > 0)
        diga(kOrdinaisUnidades[std::size_t(n % 10)]);
    return aceita(out);
}

Resultado porcentagem(const QString &texto)
{
    static const QRegularExpression sinalDePorcento(QStringLiteral("\\s*%$"));
    QString porque;
    // The percent sign is optional. An empty list means refusal, as even zero yields a word.
    QStringList out = comVirgula(espacosSimples(texto).remove(sinalDePorcento), false, &porque);
    if (out.isEmpty())
        return recusa(SpeechError::InvalidPercent, texto, porque);
    return aceita(out << w("por") << w("cento"));
}

Resultado decimal(const QString &texto)
{
    QString porque;
    const QStringList out = comVirgula(espacosSimples(texto), true, &porque);
    if (out.isEmpty())
        return recusa(SpeechError::InvalidDecimal, texto, porque);
    return aceita(out);
}

Resultado duracao(const QString &texto)
{
    static const QRegularExpression relogio(QStringLiteral("^(\\d+):([0-5]\\d):([0-5]\\d)$"));
    const QString t = espacosSimples(texto);
    qint64 total = 0;
    if (const auto m = relogio.match(t); m.hasMatch()) {
        qint64 horas = 0;
        // The bound leaves room for 59 minutes and 59 seconds, 3599 in all, so the total stays
        // within kMax. It is checked before the multiplication, which therefore cannot overflow.
        if (!inteiro(m.captured(1), &horas) || horas > (kMax - 3599) / 3600)
            return recusa(SpeechError::InvalidDuration, texto);
        total = horas * 3600 + m.captured(2).toInt() * 60 + m.captured(3).toInt();
    } else if (!inteiro(t, &total)) {
        return recusa(SpeechError::InvalidDuration, texto, QStringLiteral("segundos ou h:mm:ss"));
    }
    // A zero total would leave no parts below, and so no words.
    if (total == 0)
        return aceita({w("zero"), w("segundo")});
    // 3725 seconds split into 1 hour, 2 minutes and 5 seconds. Hours are not cut into days, and
    // parts that are zero are skipped, the hour included.
    QList<QStringList> partes;
    if (total >= 3600)
        partes << contagem(total / 3600, Genero::Feminino, "hora", "horas");
    if (total % 3600 >= 60)
        partes << contagem(total % 3600 / 60, Genero::Masculino, "minuto", "minutos");
    if (total % 60 > 0)
        partes << contagem(total % 60, Genero::Masculino, "segundo", "segundos");
    return emPartes(partes);
}

Resultado diaDaSemana(const QString &texto, const QString &formato)
{
    // Without a year the QDate below would be invalid, its dayOfWeek() 0 and the table index -1.
    // Other unknown formats are refused by lerData.
    if (formato == QLatin1String("d/m") || formato == QLatin1String("m/d"))
        return recusa(SpeechError::InvalidDateFormat, formato, QStringLiteral("o dia da semana precisa do ano"));
    const auto lida = lerData(texto, formato, SpeechError::InvalidWeekday);
    if (const Resultado *recusada = std::get_if<Resultado>(&lida))
        return *recusada;
    const Dia &d = std::get<Dia>(lida);
    return aceita({w(kDiasDaSemana[std::size_t(QDate(d.ano, d.mes, d.dia).dayOfWeek() - 1)])});
}

namespace {

using Regra = Resultado (*)(const QString &texto, const QString &formato);
// One row of the table falar searches. Rules share one signature, so those that need no format
// simply ignore it.
struct Tipo {
    const char *nome;
    Regra regra;
};
// Every kind, by the name the tools and programs give it.
const std::array<Tipo, 11> kTipos = {{
    {"money", [](const QString &t, const QString &) { return dinheiro(t); }},
    {"time", [](const QString &t, const QString &) { return hora(t); }},
    {"date", [](const QString &t, const QString &f) { return data(t, f); }},
    {"number", [](const QString &t, const QString &) { return numero(t); }},
    {"cardinal", [](const QString &t, const QString &) { return cardinal(t); }},
    {"ordinal", [](const QString &t, const QString &) { return ordinal(t); }},
    {"ordinal-f", [](const QString &t, const QString &) { return ordinal(t, Genero::Feminino); }},
    {"percent", [](const QString &t, const QString &) { return porcentagem(t); }},
    {"decimal", [](const QString &t, const QString &) { return decimal(t); }},
    {"duration", [](const QString &t, const QString &) { return duracao(t); }},
    {"weekday", [](const QString &t, const QString &f) { return diaDaSemana(t, f); }},
}};

} // namespace

const QStringList &tipos()
{
    static const QStringList nomes = [] {
        QStringList out;
        for (const Tipo &t : kTipos)
            out << QString::fromLatin1(t.nome);
        return out;
    }();
    return nomes;
}

// An unknown kind gives nullopt, which is distinct from a Resultado carrying an error for bad
// text. Names are matched with their case.
std::optional<Resultado> falar(const QString &tipo, const QString &texto, const QString &formato)
{
    for (const Tipo &t : kTipos) {
        if (tipo == QLatin1String(t.nome))
            return t.regra(texto, formato);
    }
    return std::nullopt;
}

// A boundary becomes a comma set off by spaces: "14:30" gives "quatorze horas , e trinta minutos".
QString comPausas(const Resultado &r)
{
    QString out;
    for (qsizetype i = 0; i < r.palavras.size(); ++i) {
        if (i > 0)
            out += r.fronteiras.contains(i) ? QStringLiteral(" , ") : QStringLiteral(" ");
        out += r.palavras[i];
    }
    return out;
}

const QStringList &vocabulario()
{
    static const QStringList palavras = [] {
        QStringList out;
        QFile list(QStringLiteral(":/speech/palavras.txt"));
        list.open(QIODevice::ReadOnly | QIODevice::Text);
        for (const QString &line : QString::fromUtf8(list.readAll()).split(QLatin1Char('\n'))) {
            // The word is what stands before the first tab; the rest of the line is ignored, as
            // are blank lines and those starting with "#".
            const QString word = line.section(QLatin1Char('\t'), 0, 0).trimmed();
            if (!word.isEmpty() && !word.startsWith(QLatin1Char('#')))
                out << word;
        }
        return out;
    }();
    return palavras;
}

QString arquivoDoPrompt(const QString &palavra)
{
    QString out;
    // Decomposing first splits an accented letter into its base letter and a mark; the mark is not
    // ASCII and is dropped. "terça-feira" becomes "terca_feira.wav". Words that differ only in
    // accents or case would share one file.
    for (QChar c : palavra.normalized(QString::NormalizationForm_D).toLower()) {
        if (c.unicode() < 128 && (c.isLetterOrNumber()))
            out.append(c);
        else if (c == QLatin1Char(' ') || c == QLatin1Char('-'))
            out.append(QLatin1Char('_'));
    }
    return out + QStringLiteral(".wav");
}

} // namespace Fala
