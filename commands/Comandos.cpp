#include "Comandos.h"

#include "PortNumber.h"

#include "LibraryTextBuffer.h"
#include "TelephonyControl.h"

#include <utility>

namespace {
const QString kInvalidPort = QStringLiteral("ATENÇÃO: Porta inválida");
const QString kDriverNotStarted = QStringLiteral("ATENÇÃO: O Driver não está inicializado");
const QString kNothingToPlay = QStringLiteral("ATENÇÃO: Você não informou nada a ser reproduzido");
const QString kFillEveryField = QStringLiteral("É preciso preencher todos os campos...");
const QString kStopKeys = QStringLiteral("#");
} // namespace

// Both references are kept and not owned, so the view and the control must outlive this object.
Comandos::Comandos(ConsoleView &view, TelephonyControl &control, QString libraryFolder)
    : m_view(view), m_control(control), m_libraryFolder(std::move(libraryFolder))
{
}

std::optional<std::int16_t> Comandos::typedPort() const
{
    return readPort(m_view.text(Field::txtPorta), m_view.locale());
}

std::int16_t Comandos::tagPort() const
{
    return typedPort().value_or(0);
}

void Comandos::warnInvalidPort()
{
    // Logged with port 0, since there is no valid port to tag the line with.
    m_view.GravaLog(0, kInvalidPort);
}

// --- start-up, read-me, closing ---

void Comandos::Form_Load()
{
    // One buffer for both calls: a control that writes nothing the second time leaves the first text.
    LibraryTextBuffer version;
    const std::pair<std::int16_t, QString> kinds[] = {{0, QStringLiteral("Versão DLL -> ")},
                                                      {1, QStringLiteral("Versão OCX -> ")}};
    for (const auto &[kind, prefix] : kinds) {
        // Each kind is asked and logged by itself, so a failure of the first still lets the second
        // be shown.
        const std::int16_t rc = m_control.GetVersion(version, kind);
        m_view.GravaLog(0, prefix + (rc == 0 ? version.text() : QStringLiteral("Falha")));
    }
}

void Comandos::cmdLeiaMe_Click()
{
    const QString path = m_view.programFolder() + QStringLiteral("/Leiame.txt");
    // The callback can run seconds after this method has returned, and it uses this object, which
    // must still exist then.
    m_view.openEditor(path, [this](const QString &reason) {
        m_view.GravaLog(0, QStringLiteral("Erro ao abrir o Leia Me: ") + reason);
    });
}

void Comandos::Form_QueryUnload()
{
    // The window may close with the library never started or already ended; only a running one is
    // ended here, and its return code is not looked at.
    if (m_control.DriverStarted())
        m_control.EndParlorKit();
}

// --- library lifecycle ---

void Comandos::cmdIniciaParlorKit_Click()
{
    // The folder is handed over before the start, and again at every start.
    m_control.LibraryPath(m_libraryFolder);
    const std::int16_t rc = m_control.StartParlorKit();
    // The library's own text for the code is logged on success as well as on failure, ahead of the
    // plain line below.
    m_view.MostraRetorno(0, rc, QStringLiteral("StartParlorKit - "));
    // On failure the buttons stay as they were, so the operator can try the start again.
    if (rc != 0) {
        m_view.GravaLog(tagPort(), QStringLiteral("Erro ao iniciar a ParlorKit"));
        return;
    }
    m_view.GravaLog(tagPort(), QStringLiteral("Parlorkit iniciada com sucesso"));
    m_view.enableButton(Button::cmdIniciaParlorKit, false);
    m_view.enableButton(Button::cmdFinalizaParlorKit, true);
    // Reached only after a successful start, with the path as it stands in the field at that
    // moment; a later edit takes effect at the next start.
    m_control.StockSigsPath(m_view.text(Field::txtStockSigsPath));
}

void Comandos::cmdFinalizaParlorKit_Click()
{
    const std::int16_t rc = m_control.EndParlorKit();
    // A failed end leaves its button enabled and the start button as it was, so the two never
    // claim a stopped library.
    if (rc != 0) {
        m_view.GravaLog(tagPort(), QStringLiteral("Erro ao finalizar a Parlorkit"));
        return;
    }
    m_view.GravaLog(tagPort(), QStringLiteral("Parlorkit finalizada com sucesso"));
    m_view.enableButton(Button::cmdFinalizaParlorKit, false);
    m_view.enableButton(Button::cmdIniciaParlorKit, true);
}

// --- line control and line events ---

void Comandos::cmdAtender_Click()
{
    const auto port = typedPort();
    if (!port)
        return warnInvalidPort();
    const std::int16_t rc = m_control.AnswerCall(*port, 100);
    m_view.GravaLog(tagPort(), rc != 0 ? QStringLiteral("Erro ao atender") : QStringLiteral("Atendeu com sucesso"));
}

void Comandos::cmdDesligar_Click()
{
    const auto port = typedPort();
    if (!port)
        return warnInvalidPort();
    const std::int16_t rc = m_control.HangUp(*port);
    m_view.GravaLog(tagPort(), rc != 0 ? QStringLiteral("Erro ao desligar") : QStringLiteral("Desligou com sucesso"));
}

void Comandos::pkit4_OnRing(std::int16_t port)
{
    // The port comes from the board's event, not from the window's field.
    m_view.GravaLog(port, QStringLiteral("Ring..."));
}

void Comandos::pkit4_OnPortValue(std::int16_t port, std::int16_t value)
{
    m_view.GravaLog(port, QString::number(value));
}

// --- speaking single values ---

void Comandos::speak(const QString &errorLine, const std::function<std::int16_t(std::int16_t, const QString &)> &play)
{
    // The checks run in the order driver, value, port, and the first to fail is the only one
    // reported: with an empty value and a bad port, the log shows just the missing value, without
    // a port tag.
    if (!m_control.DriverStarted()) {
        m_view.GravaLog(0, kDriverNotStarted);
        return;
    }
    const QString value = m_view.text(Field::txtValor);
    if (value.isEmpty()) {
        m_view.GravaLog(tagPort(), kNothingToPlay);
        return;
    }
    const auto port = typedPort();
    if (!port)
        return warnInvalidPort();
    // The text goes to the control as typed; a value it refuses shows up here as a nonzero code.
    if (play(*port, value) != 0)
        m_view.GravaLog(tagPort(), errorLine);
}

void Comandos::cmdFalaDinheiro_Click()
{
    speak(QStringLiteral("Erro ao executar PlayCurrency"),
         [this](std::int16_t p, const QString &v) { return m_control.PlayCurrency(p, v, kStopKeys, 0); });
}

void Comandos::cmdFalaHora_Click()
{
    speak(QStringLiteral("Erro ao executar PlayTime"),
         [this](std::int16_t p, const QString &v) { return m_control.PlayTime(p, v, kStopKeys, 0); });
}

void Comandos::cmdFalaData_Click()
{
    // The order is fixed at day, month, year, so 05/03/2024 is 5 March whatever date option is
    // selected; the play list in cmdReproduzir_Click follows that option instead.
    speak(QStringLiteral("Erro ao executar PlayDate"), [this](std::int16_t p, const QString &v) {
        return m_control.PlayDate(p, v, QStringLiteral("d/m/y"), kStopKeys, 0);
    });
}

void Comandos::cmdFalaNumero_Click()
{
    speak(QStringLiteral(" Erro ao executar PlayNumber"),
         [this](std::int16_t p, const QString &v) { return m_control.PlayNumber(p, v, kStopKeys, 500); });
}

void Comandos::cmdFalaCardinal_Click()
{
    speak(QStringLiteral("Erro ao executar PlayCardinal"),
         [this](std::int16_t p, const QString &v) { return m_control.PlayCardinal(p, v, kStopKeys, 500); });
}

// --- play lists ---

void Comandos::cmdFalaArquivos_Click()
{
    const auto port = typedPort();
    if (!port)
        return warnInvalidPort();
    // Without this, the items of an earlier click would still be in the port's list and the new
    // ones would join them.
    m_control.PlayListClear(*port);
    const QString folder = m_view.programFolder();
    for (int i = 1; i <= 5; ++i) {
        // The program folder has no final separator, so one is added: i = 3 gives the folder
        // followed by /3.wav.
        m_control.PlayListAdd(*port, static_cast<std::int16_t>(PlayListItemType::SoundFile),
                              folder + QStringLiteral("/%1.wav").arg(i), QString(), 0);
    }
    m_control.PlayListPlay(*port, QString());
}

void Comandos::cmdReproduzir_Click()
{
    for (Field field : {Field::txtArquivo, Field::txtNumero, Field::txtHora, Field::txtCardinal, Field::txtData,
                        Field::txtValorMonetario}) {
        if (m_view.text(field).isEmpty()) {
            m_view.showMessage(kFillEveryField);
            return;
        }
    }
    const auto port = typedPort();
    if (!port)
        return warnInvalidPort();
    m_control.PlayListClear(*port);
    const auto add = [&](PlayListItemType type, Field field, const QString &format) {
        m_control.PlayListAdd(*port, static_cast<std::int16_t>(type), m_view.text(field), format, 0);
    };
    add(PlayListItemType::Money, Field::txtValorMonetario, QString());
    add(PlayListItemType::Date, Field::txtData, m_view.dateFormat());
    add(PlayListItemType::Cardinal, Field::txtCardinal, QString());
    add(PlayListItemType::Time, Field::txtHora, QString());
    add(PlayListItemType::Number, Field::txtNumero, QString());
    add(PlayListItemType::SoundFile, Field::txtArquivo, QString());
    m_control.PlayListPlay(*port, QString());
}
