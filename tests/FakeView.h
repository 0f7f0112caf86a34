/*
 * Plays the console's window in tests without showing anything: a test presets the public fields,
 * runs the code that uses the view, then reads the lists. GravaLog and MostraRetorno share one
 * list, so their relative order is kept, while messages and editor paths go to lists of their own
 * and their order against the log is not.
 */
#pragma once

#include "ConsoleView.h"

#include <QHash>
#include <QStringList>

// The window as a record: fields to set, and every log line, message and editor start as
// text ("GravaLog|port|text", "MostraRetorno|port|code|title").
class FakeView : public ConsoleView
{
public:
    // A field taken out of this map reads as an empty string through text().
    QHash<Field, QString> fields{
        {Field::txtPorta, QStringLiteral("1")},
        {Field::txtStockSigsPath, QStringLiteral("/dados/StockSigs")},
        {Field::txtValor, QStringLiteral("1234,56")},
        {Field::txtValorMonetario, QStringLiteral("12,34")},
        {Field::txtData, QStringLiteral("12/12/2000")},
        {Field::txtCardinal, QStringLiteral("1234")},
        {Field::txtHora, QStringLiteral("12:34")},
        {Field::txtNumero, QStringLiteral("1234")},
        {Field::txtArquivo, QString()},
    };
    QString dateOption = QStringLiteral("d/m/y");
    // Uses a decimal comma, matching the amounts preset above.
    QLocale numberLocale{QLocale::Portuguese, QLocale::Brazil};
    QString editorFailure;   // empty: the editor starts

    QStringList log;
    QStringList messages;
    QStringList editorPaths;
    QHash<Button, bool> enabled{{Button::cmdIniciaParlorKit, true}, {Button::cmdFinalizaParlorKit, true}};

    QString text(Field field) const override { return fields.value(field); }
    QString dateFormat() const override { return dateOption; }
    void enableButton(Button button, bool on) override { enabled[button] = on; }
    void GravaLog(std::int16_t port, const QString &text) override
    {
        // The text is substituted last, so a "%1" inside it stays as written instead of being
        // filled by a later arg().
        log << QStringLiteral("GravaLog|%1|%2").arg(port).arg(text);
    }
    void MostraRetorno(std::int16_t port, std::int16_t rc, const QString &title) override
    {
        log << QStringLiteral("MostraRetorno|%1|%2|%3").arg(port).arg(rc).arg(title);
    }
    void showMessage(const QString &text) override { messages << text; }
    void openEditor(const QString &path, std::function<void(const QString &)> failed) override
    {
        // Recorded before the outcome is decided, so a start that fails still leaves its path. The
        // callback then runs before openEditor returns, and is not called when the editor starts.
        editorPaths << path;
        if (!editorFailure.isEmpty())
            failed(editorFailure);
    }
    QLocale locale() const override { return numberLocale; }
    QString programFolder() const override { return QStringLiteral("/opt/fxo console/bin"); }
};
