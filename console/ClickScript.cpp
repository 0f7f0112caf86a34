#include "ClickScript.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <utility>

namespace {

// Zero counts as a wait, but a negative number does not and is then looked up as a button name. ms
// may be null, and is written only for a wait.
bool isWait(const QString &step, int *ms)
{
    bool ok = false;
    const int value = step.toInt(&ok);
    if (ok && value >= 0 && ms)
        *ms = value;
    return ok && value >= 0;
}

} // namespace

bool ClickScript::check(const QStringList &buttons, const QStringList &steps, QString *why)
{
    for (const QString &step : steps) {
        if (!isWait(step, nullptr) && !buttons.contains(step)) {
            *why = QStringLiteral("\"%1\" não é um botão da janela nem uma espera em milissegundos; os botões são: %2")
                       .arg(step, buttons.join(QStringLiteral(", ")));
            return false;
        }
    }
    return true;
}

void ClickScript::tell(const QString &title, const QString &text)
{
    std::fputs(QStringLiteral("Mensagem (%1): %2 [OK]\n").arg(title, text).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

ClickScript::ClickScript(QWidget &window, QStringList steps)
    : QObject(&window), m_window(window), m_steps(std::move(steps))
{
}

void ClickScript::start()
{
    QTimer::singleShot(StepMs, this, &ClickScript::next);
}

void ClickScript::next()
{
    if (m_steps.isEmpty()) {
        if (const auto *log = m_window.findChild<QPlainTextEdit *>(QStringLiteral("memLog")))
            std::fputs((log->toPlainText() + QLatin1Char('\n')).toUtf8().constData(), stdout);
        std::fflush(stdout);
        m_window.close();
        return;
    }
    const QString step = m_steps.takeFirst();
    int wait = 0;
    if (!isWait(step, &wait)) {
        if (auto *button = m_window.findChild<QPushButton *>(step))
            button->click();
        wait = StepMs;
    }
    QTimer::singleShot(wait, this, &ClickScript::next);
}
