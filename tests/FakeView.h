#pragma once

#include "ConsoleView.h"

#include <QHash>
#include <QStringList>

// The window as a record: fields to set, and every log line, message and editor start as
// text ("GravaLog|port|text", "MostraRetorno|port|code|title").
class FakeView : public ConsoleView
{
public:
    QHash<Campo, QString> fields{
        {Campo::Porta, QStringLiteral("1")},
        {Campo::StockSigsPath, QStringLiteral("/dados/StockSigs")},
        {Campo::Valor, QStringLiteral("1234,56")},
        {Campo::ValorMonetario, QStringLiteral("12,34")},
        {Campo::Data, QStringLiteral("12/12/2000")},
        {Campo::Cardinal, QStringLiteral("1234")},
        {Campo::Hora, QStringLiteral("12:34")},
        {Campo::Numero, QStringLiteral("1234")},
        {Campo::Arquivo, QString()},
    };
    QString dateFormat = QStringLiteral("d/m/y");
    QLocale numberLocale{QLocale::Portuguese, QLocale::Brazil};
    QString editorFailure;   // empty: the editor starts

    QStringList log;
    QStringList messages;
    QStringList editorPaths;
    QHash<Botao, bool> enabled{{Botao::IniciaParlorKit, true}, {Botao::FinalizaParlorKit, true}};

    QString texto(Campo campo) const override { return fields.value(campo); }
    QString formatoData() const override { return dateFormat; }
    void habilita(Botao botao, bool on) override { enabled[botao] = on; }
    void GravaLog(std::int16_t port, const QString &text) override
    {
        log << QStringLiteral("GravaLog|%1|%2").arg(port).arg(text);
    }
    void MostraRetorno(std::int16_t port, std::int16_t rc, const QString &title) override
    {
        log << QStringLiteral("MostraRetorno|%1|%2|%3").arg(port).arg(rc).arg(title);
    }
    void mostraMensagem(const QString &text) override { messages << text; }
    void abreEditor(const QString &path, std::function<void(const QString &)> falhou) override
    {
        editorPaths << path;
        if (!editorFailure.isEmpty())
            falhou(editorFailure);
    }
    QLocale locale() const override { return numberLocale; }
    QString pastaPrograma() const override { return QStringLiteral("/opt/fxo console/bin"); }
};
