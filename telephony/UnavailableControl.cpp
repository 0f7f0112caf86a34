/*
 * Words a return code for the caller: one text for 0, one for the control's own code, and one
 * quoting any other number.
 */
#include "UnavailableControl.h"

QString UnavailableControl::returnText()
{
    return QStringLiteral("O controle de telefonia não pôde ser criado");
}

std::int16_t UnavailableControl::GetReturnText(std::int16_t &rc, LibraryTextBuffer &buffer)
{
    if (rc == 0)
        buffer.write(QStringLiteral("Operação concluída com sucesso"));
    else if (rc == ReturnCode)
        buffer.write(returnText());
    else
        buffer.write(QStringLiteral("Código de retorno desconhecido: %1").arg(rc));
    // Reports that a text was written, even for an unknown code.
    return 0;
}
