#pragma once

#include "ConsoleView.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

class TelephonyControl;

// What each button, the window's load and close, and each board event does.
class Comandos
{
public:
    Comandos(ConsoleView &view, TelephonyControl &control, QString libraryFolder);

    void Form_Load();
    void Form_QueryUnload();
    void cmdLeiaMe_Click();

    void cmdIniciaParlorKit_Click();
    void cmdFinalizaParlorKit_Click();

    void cmdAtender_Click();
    void cmdDesligar_Click();
    void pkit4_OnRing(std::int16_t port);
    void pkit4_OnPortValue(std::int16_t port, std::int16_t value);

    void cmdFalaDinheiro_Click();
    void cmdFalaHora_Click();
    void cmdFalaData_Click();
    void cmdFalaNumero_Click();
    void cmdFalaCardinal_Click();

    void cmdFalaArquivos_Click();
    void cmdReproduzir_Click();

private:
    std::optional<std::int16_t> typedPort() const;
    // The port for a line that only tags itself with it: 0 (no tag) when the field is invalid.
    std::int16_t tagPort() const;
    void warnInvalidPort();
    // The three checks and the call shared by the speak buttons; only failures are logged.
    void speak(const QString &errorLine, const std::function<std::int16_t(std::int16_t, const QString &)> &play);

    ConsoleView &m_view;
    TelephonyControl &m_control;
    QString m_libraryFolder;
};
