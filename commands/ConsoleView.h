#pragma once

#include <QLocale>
#include <QString>

#include <cstdint>
#include <functional>

// The window as the commands see it: its fields, its log, its library buttons, its one
// message box and the read-me editor. Each field and button is named after the window's
// control it stands for.
enum class Field {
    txtPorta, txtStockSigsPath, txtValor, txtValorMonetario, txtData, txtCardinal, txtHora, txtNumero, txtArquivo
};
enum class Button { cmdIniciaParlorKit, cmdFinalizaParlorKit };

class ConsoleView
{
public:
    virtual ~ConsoleView() = default;

    virtual QString text(Field field) const = 0;
    // The format text of the selected date option.
    virtual QString dateFormat() const = 0;
    virtual void enableButton(Button button, bool enabled) = 0;
    virtual void GravaLog(std::int16_t port, const QString &text) = 0;
    virtual void MostraRetorno(std::int16_t port, std::int16_t rc, const QString &title) = 0;
    // Modal; returns when the operator closes it.
    virtual void showMessage(const QString &text) = 0;
    // Starts the text editor on the file without waiting for it. failed receives the
    // reason, in Portuguese, when it cannot start, at once, or when it ends with a failure
    // within its first seconds, later.
    virtual void openEditor(const QString &path, std::function<void(const QString &reason)> failed) = 0;
    virtual QLocale locale() const = 0;
    // The folder that holds the program file, without a final separator.
    virtual QString programFolder() const = 0;
};
