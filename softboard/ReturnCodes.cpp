/*
 * Turns a numeric return code into the Portuguese text shown for it. The board's own codes are
 * looked up first, a positive number the table lacks is tried as a speech error, and what neither
 * knows gets a text carrying the number. The overload with a detail appends it to that result.
 */
#include "ReturnCodes.h"

#include <array>

namespace {

struct Entry {
    ReturnCode code;
    const char *text;
};

// Codes that ReturnCode borrows from SpeechError have no row here; their texts come from
// speechErrorText().
constexpr std::array kTexts = {
    Entry{ReturnCode::Success, "Operação concluída com sucesso"},
    Entry{ReturnCode::NotStarted, "A biblioteca não está iniciada"},
    Entry{ReturnCode::AlreadyStarted, "A biblioteca já está iniciada"},
    Entry{ReturnCode::InvalidPort, "Porta inexistente na placa"},
    Entry{ReturnCode::LibraryFolderMissing, "Pasta da biblioteca não encontrada ou ilegível"},
    Entry{ReturnCode::SettingsInvalid, "Configuração da placa inválida (board.ini)"},
    Entry{ReturnCode::PortOffHook, "A porta já está fora do gancho"},
    Entry{ReturnCode::PortOnHook, "A porta já está no gancho"},
    Entry{ReturnCode::InvalidArgument, "Argumento inválido"},
    Entry{ReturnCode::InvalidVersionKind, "Tipo de versão desconhecido"},
    Entry{ReturnCode::InvalidItemType, "Tipo de item de lista desconhecido"},
    Entry{ReturnCode::CaptureFailed, "Não foi possível gravar a captura da porta"},
    Entry{ReturnCode::LinesUnavailable, "Não foi possível abrir as linhas da placa"},
    Entry{ReturnCode::PortBusy, "A porta já coleta dígitos ou grava"},
    Entry{ReturnCode::CallFailed, "Não foi possível fazer a chamada"},
    Entry{ReturnCode::RecordFailed, "Não foi possível gravar o arquivo"},
};

} // namespace

QString returnText(std::int16_t value)
{
    for (const Entry &e : kTexts) {
        if (code(e.code) == value)
            return QString::fromUtf8(e.text);
    }
    const QString speech = speechErrorText(static_cast<SpeechError>(value));
    // The cast may give a number that is no named SpeechError, so an empty text counts as unknown.
    // Zero and negative values never pass as speech errors.
    if (value > 0 && !speech.isEmpty())
        return speech;
    return QStringLiteral("Código de retorno desconhecido: %1").arg(value);
}

QString returnText(std::int16_t value, const QString &detail)
{
    return detail.isEmpty() ? returnText(value) : returnText(value) + QStringLiteral(": ") + detail;
}
