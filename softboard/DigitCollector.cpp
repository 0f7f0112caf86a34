#include "DigitCollector.h"

namespace {

bool isKey(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('*') || c == QLatin1Char('#')
        || (c >= QLatin1Char('A') && c <= QLatin1Char('D'));
}

constexpr std::int64_t kMsNs = 1'000'000;

} // namespace

QString DigitCollector::check(const Options &o)
{
    if (o.maxDigits < 1 || o.maxDigits > MaxDigits)
        return QStringLiteral("max_digits %1 fora de 1 a %2").arg(o.maxDigits).arg(MaxDigits);
    if (o.minDigits < 0 || o.minDigits > o.maxDigits)
        return QStringLiteral("min_digits %1 fora de 0 a max_digits (%2)").arg(o.minDigits).arg(o.maxDigits);
    for (QChar c : o.terminators) {
        if (!isKey(c))
            return QStringLiteral("terminador \"%1\" não é uma tecla (0-9, *, #, A-D)").arg(c);
    }
    if (o.firstTimeoutMs < 1 || o.firstTimeoutMs > MaxTimeoutMs || o.interTimeoutMs < 1
        || o.interTimeoutMs > MaxTimeoutMs)
        return QStringLiteral("tempos de espera de 1 a %1 ms").arg(MaxTimeoutMs);
    if (o.tries < 1 || o.tries > MaxTries)
        return QStringLiteral("tries %1 fora de 1 a %2").arg(o.tries).arg(MaxTries);
    if (o.pattern.size() > 256)
        return QStringLiteral("padrão com mais de 256 caracteres");
    const QRegularExpression pattern(o.pattern);
    if (!pattern.isValid())
        return QStringLiteral("padrão inválido: %1").arg(pattern.errorString());
    return {};
}

DigitCollector::DigitCollector(const Options &options)
    : m_options(options),
      m_pattern(QRegularExpression::anchoredPattern(options.pattern)),
      m_triesLeft(options.tries)
{
}

void DigitCollector::begin(std::int64_t nowNs, bool prompting)
{
    --m_triesLeft;
    m_result = {};
    m_prompting = prompting;
    m_deadlineNs = prompting ? 0 : nowNs + m_options.firstTimeoutMs * kMsNs;
}

void DigitCollector::promptEnded(std::int64_t nowNs)
{
    if (!m_prompting)
        return;
    m_prompting = false;
    if (m_result.digits.isEmpty())
        m_deadlineNs = nowNs + m_options.firstTimeoutMs * kMsNs;
}

DigitCollector::Step DigitCollector::key(char key, std::int64_t nowNs)
{
    // The first key cuts the prompt short and counts.
    m_prompting = false;
    if (m_options.terminators.contains(QLatin1Char(key)))
        return finish(QStringLiteral("terminator"));
    m_result.digits += QLatin1Char(key);
    if (m_result.digits.size() >= m_options.maxDigits)
        return finish(QStringLiteral("max"));
    m_deadlineNs = nowNs + m_options.interTimeoutMs * kMsNs;
    return Step::Wait;
}

DigitCollector::Step DigitCollector::tick(std::int64_t nowNs)
{
    if (m_deadlineNs == 0 || nowNs < m_deadlineNs)
        return Step::Wait;
    return finish(QStringLiteral("timeout"));
}

void DigitCollector::end(const QString &reason)
{
    m_triesLeft = 0;
    finish(reason);
}

DigitCollector::Step DigitCollector::finish(const QString &reason)
{
    m_deadlineNs = 0;
    m_result.reason = reason;
    m_result.valid = m_result.digits.size() >= m_options.minDigits
        && (m_options.pattern.isEmpty() || m_pattern.match(m_result.digits).hasMatch());
    return m_result.valid || m_triesLeft <= 0 ? Step::Done : Step::Retry;
}
