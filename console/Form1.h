#pragma once

#include "Comandos.h"
#include "ConsoleView.h"
#include "EventLog.h"
#include "TextEditorLauncher.h"

#include <QWidget>

#include <memory>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class TelephonyControl;

// The console's only window. It lays out the controls, forwards each click and board event
// to its command, and shows the results; the commands decide everything.
class Form1 : public QWidget, public ConsoleView
{
    Q_OBJECT
public:
    struct Options {
        QString libraryFolder;      // handed to the control before every start
        QString editor;             // text editor for the read-me; empty for the system's own
        QString controlError;       // why the control could not be created, when it is null
        bool unattended = false;    // nobody at the window (--clicar): messages go to stdout, accepted
    };

    // control may be null when it could not be created; the window still works.
    Form1(TelephonyControl *control, Options options, QWidget *parent = nullptr);
    ~Form1() override;

    QString text(Field field) const override;
    QString dateFormat() const override;
    void enableButton(Button button, bool enabled) override;
    void GravaLog(std::int16_t port, const QString &text) override;
    void MostraRetorno(std::int16_t port, std::int16_t rc, const QString &title) override;
    void showMessage(const QString &text) override;
    void openEditor(const QString &path, std::function<void(const QString &reason)> failed) override;
    QLocale locale() const override;
    QString programFolder() const override;

    static QString title();
    // The names of the window's buttons, in tab order, as --clicar takes them.
    static QStringList buttonNames();
    // The window's size when it opens, and the least it can be made.
    static QSize initialSize() { return {706, 347}; }

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildControls();
    void connectControls();

    std::unique_ptr<TelephonyControl> m_unavailable;
    TelephonyControl &m_control;
    QPlainTextEdit *m_memLog = nullptr;
    QWidget *m_logFrame = nullptr;
    std::unique_ptr<EventLog> m_log;
    TextEditorLauncher m_editor;
    const bool m_unattended;
    std::unique_ptr<Comandos> m_commands;
};
