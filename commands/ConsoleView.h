#pragma once

#include <QLocale>
#include <QString>

#include <cstdint>
#include <functional>

// The window as the commands see it: its fields, its log, its library buttons, its one
// message box and the read-me editor.
enum class Campo { Porta, StockSigsPath, Valor, ValorMonetario, Data, Cardinal, Hora, Numero, Arquivo };
enum class Botao { IniciaParlorKit, FinalizaParlorKit };

class ConsoleView
{
public:
    virtual ~ConsoleView() = default;

    virtual QString texto(Campo campo) const = 0;
    // The format text of the selected date option.
    virtual QString formatoData() const = 0;
    virtual void habilita(Botao botao, bool enabled) = 0;
    virtual void GravaLog(std::int16_t port, const QString &text) = 0;
    virtual void MostraRetorno(std::int16_t nPorta, std::int16_t nRet, const QString &sTitulo) = 0;
    // Modal; returns when the operator closes it.
    virtual void mostraMensagem(const QString &text) = 0;
    // Starts the text editor on the file without waiting for it. falhou receives the
    // reason, in Portuguese, when it cannot start, at once, or when it ends with a failure
    // within its first seconds, later.
    virtual void abreEditor(const QString &path, std::function<void(const QString &motivo)> falhou) = 0;
    virtual QLocale locale() const = 0;
    // The folder that holds the program file, without a final separator.
    virtual QString pastaPrograma() const = 0;
};
