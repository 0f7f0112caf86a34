#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QWidget;

// Clicks a window's buttons in turn, for checks without a person at the window (an
// installed package, a smoke test). Each step is a button's name or a number of
// milliseconds to wait; steps follow one another StepMs apart. When the last is done, the
// window's log is written to standard output and the window closes. A message the window
// would show in a box meanwhile is written there too, and taken as accepted.
class ClickScript : public QObject
{
    Q_OBJECT
public:
    static constexpr int StepMs = 300;

    // Steps separated by commas: "cmdIniciaParlorKit,cmdAtender,1000,cmdFalaDinheiro".
    // False, with the reason and the names it takes, when a step names none of buttons.
    static bool check(const QStringList &buttons, const QStringList &steps, QString *why);

    // A message box's title and text, on standard output, as the script's run shows it:
    // "Mensagem (fxo-console): É preciso preencher todos os campos... [OK]".
    static void tell(const QString &title, const QString &text);

    ClickScript(QWidget &window, QStringList steps);
    void start();

private:
    void next();

    QWidget &m_window;
    QStringList m_steps;
};
