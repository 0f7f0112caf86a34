/*
 * Turns a speech refusal into the Portuguese text shown for it: one overload maps the code through
 * a switch, the other calls it and appends what was refused.
 */
#include "SpeechError.h"

QString speechErrorText(SpeechError error)
{
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a code added without a text.
    switch (error) {
    case SpeechError::None: return {};
    case SpeechError::InvalidMoney: return QStringLiteral("Valor monetário inválido");
    case SpeechError::InvalidTime: return QStringLiteral("Hora inválida");
    case SpeechError::InvalidDate: return QStringLiteral("Data inválida");
    case SpeechError::InvalidNumber: return QStringLiteral("Número inválido");
    case SpeechError::InvalidCardinal: return QStringLiteral("Cardinal inválido");
    case SpeechError::InvalidDateFormat: return QStringLiteral("Formato de data inválido");
    case SpeechError::InvalidOrdinal: return QStringLiteral("Ordinal inválido");
    case SpeechError::InvalidPercent: return QStringLiteral("Porcentagem inválida");
    case SpeechError::InvalidDecimal: return QStringLiteral("Decimal inválido");
    case SpeechError::InvalidDuration: return QStringLiteral("Duração inválida");
    case SpeechError::InvalidWeekday: return QStringLiteral("Dia da semana inválido");
    case SpeechError::PromptMissing: return QStringLiteral("Falta um prompt na pasta StockSigs");
    case SpeechError::PromptUnreadable: return QStringLiteral("Prompt ilegível na pasta StockSigs");
    case SpeechError::SoundFileUnreadable: return QStringLiteral("Arquivo de som ilegível");
    case SpeechError::StockSigsFolderMissing: return QStringLiteral("Pasta StockSigs não encontrada");
    }
    // Reached by a number cast to SpeechError that matches no enumerator, such as 26, which gives
    // an empty text.
    return {};
}

QString speechErrorText(SpeechError error, const QString &detail)
{
    // Quotes around the value must already be in detail: InvalidTime with 25:00 gives "Hora
    // inválida: 25:00".
    return detail.isEmpty() ? speechErrorText(error) : speechErrorText(error) + QStringLiteral(": ") + detail;
}
