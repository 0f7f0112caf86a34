#include "Fala.h"

#include <QDate>
#include <QFile>
#include <QRegularExpression>

#include <array>

namespace Fala {

namespace {

constexpr qint64 kMax = 999'999'999'999;

const std::array<const char *, 20> kUnidades = {
    "zero", "um", "dois", "três", "quatro", "cinco", "seis", "sete", "oito", "nove", "dez",
    "onze", "doze", "treze", "quatorze", "quinze", "dezesseis", "dezessete", "dezoito", "dezenove"};
const std::array<const char *, 10> kDezenas = {
    "", "", "vinte", "trinta", "quarenta", "cinquenta", "sessenta", "setenta", "oitenta", "noventa"};
const std::array<const char *, 10> kCentenasM = {
    "", "cento", "duzentos", "trezentos", "quatrocentos", "quinhentos", "seiscentos", "setecentos",
    "oitocentos", "novecentos"};
const std::array<const char *, 10> kCentenasF = {
    "", "cento", "duzentas", "trezentas", "quatrocentas", "quinhentas", "seiscentas", "setecentas",
    "oitocentas", "novecentas"};
const std::array<const char *, 12> kMeses = {
    "janeiro", "fevereiro", "março", "abril", "maio", "junho",
    "julho", "agosto", "setembro", "outubro", "novembro", "dezembro"};

QString w(const char *s) { return QString::fromUtf8(s); }

// Every kind of space (a no-break space from a currency format, a thin space) is a space;
// none is kept at either end.
QString espacosSimples(const QString &texto)
{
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
    r.motivo = QStringLiteral("\"%1\"").arg(texto);
    if (!porque.isEmpty())
        r.motivo += QStringLiteral(" (") + porque + QLatin1Char(')');
    return r;
}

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
    if (n == 100)
        return {w("cem")};
    const int c = n / 100;
    const int resto = n % 100;
    if (c > 0)
        out << w(g == Genero::Feminino ? kCentenasF[c] : kCentenasM[c]);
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
    static const QRegularExpression plain(QStringLiteral("^\\d+$"));
    static const QRegularExpression grouped(QStringLiteral("^\\d{1,3}(\\.\\d{3})+$"));
    if (!plain.match(s).hasMatch() && !grouped.match(s).hasMatch())
        return false;
    QString digits = s;
    digits.remove(QLatin1Char('.'));
    static const QRegularExpression leadingZeros(QStringLiteral("^0+(?=\\d)"));
    digits.remove(leadingZeros);
    if (digits.size() > 12)
        return false;
    bool ok = false;
    *out = digits.toLongLong(&ok);
    return ok && *out <= kMax;
}

} // namespace

QStringList porExtenso(qint64 n, Genero g)
{
    if (n == 0)
        return {w("zero")};
    const int grupos[4] = {int(n / 1'000'000'000), int(n / 1'000'000 % 1000), int(n / 1000 % 1000), int(n % 1000)};
    int ultimo = 3;
    while (grupos[ultimo] == 0)
        --ultimo;
    QStringList out;
    for (int i = 0; i < 4; ++i) {
        const int v = grupos[i];
        if (v == 0)
            continue;
        if (!out.isEmpty() && i == ultimo && (v < 100 || v % 100 == 0))
            out << w("e");
        switch (i) {
        case 0:
            out << grupo(v, Genero::Masculino) << w(v == 1 ? "bilhão" : "bilhões");
            break;
        case 1:
            out << grupo(v, Genero::Masculino) << w(v == 1 ? "milhão" : "milhões");
            break;
        case 2:
            if (v != 1)
                out << grupo(v, g);
            out << w("mil");
            break;
        default:
            out << grupo(v, g);
        }
    }
    return out;
}

Resultado cardinal(const QString &texto, Genero g)
{
    QString t = espacosSimples(texto);
    bool negativo = false;
    if (t.startsWith(QLatin1Char('-')) || t.startsWith(QLatin1Char('+'))) {
        negativo = t.startsWith(QLatin1Char('-'));
        t = t.mid(1);
    }
    qint64 n = 0;
    if (!inteiro(t, &n))
        return recusa(SpeechError::InvalidCardinal, texto);
    QStringList out;
    if (negativo && n != 0)
        out << w("menos");
    out << porExtenso(n, g);
    return aceita(out);
}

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
        if (c.isDigit() && c.unicode() < 128) {
            if (separado && digitoAntes)
                fronteiras << out.size();
            separado = false;
            out << w(kUnidades[c.unicode() - '0']);
            digitoAntes = true;
        } else if (c == QLatin1Char(',')) {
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
    if (m.capturedLength(4) == 0 && texto.contains(QLatin1Char(',')))
        return recusa(SpeechError::InvalidMoney, texto, QStringLiteral("vírgula sem centavos"));
    if (dec.size() > 2)
        return recusa(SpeechError::InvalidMoney, texto, QStringLiteral("mais de duas casas decimais"));
    const int centavos = dec.isEmpty() ? 0 : (dec.size() == 1 ? dec.toInt() * 10 : dec.toInt());

    QStringList out;
    if (negativo && (reais != 0 || centavos != 0))
        out << w("menos");
    if (reais == 0 && centavos == 0)
        return aceita({w("zero"), w("real")});
    if (reais > 0) {
        out << porExtenso(reais);
        if (reais % 1'000'000 == 0)
            out << w("de");
        out << w(reais == 1 ? "real" : "reais");
    }
    QList<qsizetype> fronteiras;
    if (centavos > 0) {
        if (reais > 0) {
            fronteiras << out.size();
            out << w("e");
        }
        out << porExtenso(centavos) << w(centavos == 1 ? "centavo" : "centavos");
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

    QList<QStringList> partes;
    partes << (porExtenso(h, Genero::Feminino) << w(h <= 1 ? "hora" : "horas"));
    if (min > 0)
        partes << (porExtenso(min) << w(min == 1 ? "minuto" : "minutos"));
    if (s > 0)
        partes << (porExtenso(s) << w(s == 1 ? "segundo" : "segundos"));
    QStringList out;
    QList<qsizetype> fronteiras;
    for (qsizetype i = 0; i < partes.size(); ++i) {
        if (i > 0)
            fronteiras << out.size();
        if (i > 0 && i == partes.size() - 1)
            out << w("e");
        out << partes[i];
    }
    return aceita(out, fronteiras);
}

Resultado data(const QString &texto, const QString &formato)
{
    const QStringList ordem = formato.split(QLatin1Char('/'));
    const bool formatoValido = formato == QLatin1String("d/m/y") || formato == QLatin1String("d/m")
        || formato == QLatin1String("m/d") || formato == QLatin1String("m/d/y");
    if (!formatoValido)
        return recusa(SpeechError::InvalidDateFormat, formato);
    const QStringList campos = espacosSimples(texto).split(QLatin1Char('/'));
    if (campos.size() != ordem.size())
        return recusa(SpeechError::InvalidDate, texto, QStringLiteral("formato %1").arg(formato));
    int dia = 0, mes = 0, ano = 0;
    bool temAno = false;
    static const QRegularExpression dm(QStringLiteral("^\\d{1,2}$"));
    static const QRegularExpression y(QStringLiteral("^(\\d{2}|\\d{4})$"));
    for (qsizetype i = 0; i < ordem.size(); ++i) {
        const QString &c = campos[i];
        if (ordem[i] == QLatin1String("y")) {
            if (!y.match(c).hasMatch())
                return recusa(SpeechError::InvalidDate, texto);
            ano = c.toInt();
            if (c.size() == 2)
                ano += ano < 50 ? 2000 : 1900;
            temAno = true;
        } else {
            if (!dm.match(c).hasMatch())
                return recusa(SpeechError::InvalidDate, texto);
            (ordem[i] == QLatin1String("d") ? dia : mes) = c.toInt();
        }
    }
    if (temAno && ano < 1)
        return recusa(SpeechError::InvalidDate, texto);
    const int anoParaDias = temAno ? ano : 2000;   // without a year, 29 February is allowed
    if (mes < 1 || mes > 12 || dia < 1 || dia > QDate(anoParaDias, mes, 1).daysInMonth())
        return recusa(SpeechError::InvalidDate, texto);

    QStringList out;
    QList<qsizetype> fronteiras;
    if (dia == 1)
        out << w("primeiro");
    else
        out << porExtenso(dia);
    fronteiras << out.size();
    out << w("de") << w(kMeses[mes - 1]);
    if (temAno) {
        fronteiras << out.size();
        out << w("de") << porExtenso(ano);
    }
    return aceita(out, fronteiras);
}

const QStringList &tipos()
{
    static const QStringList kinds{QStringLiteral("money"), QStringLiteral("time"), QStringLiteral("date"),
                                   QStringLiteral("number"), QStringLiteral("cardinal")};
    return kinds;
}

std::optional<Resultado> falar(const QString &tipo, const QString &texto, const QString &formato)
{
    if (tipo == QLatin1String("money"))
        return dinheiro(texto);
    if (tipo == QLatin1String("time"))
        return hora(texto);
    if (tipo == QLatin1String("date"))
        return data(texto, formato);
    if (tipo == QLatin1String("number"))
        return numero(texto);
    if (tipo == QLatin1String("cardinal"))
        return cardinal(texto);
    return std::nullopt;
}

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
    for (QChar c : palavra.normalized(QString::NormalizationForm_D).toLower()) {
        if (c.unicode() < 128 && (c.isLetterOrNumber()))
            out.append(c);
        else if (c == QLatin1Char(' ') || c == QLatin1Char('-'))
            out.append(QLatin1Char('_'));
    }
    return out + QStringLiteral(".wav");
}

} // namespace Fala
