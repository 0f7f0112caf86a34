#include "Comandos.h"

#include "PortNumber.h"

#include "LibraryTextBuffer.h"
#include "TelephonyControl.h"

#include <utility>

namespace {
const QString kPortaInvalida = QStringLiteral("ATENÇÃO: Porta inválida");
const QString kDriverNaoIniciado = QStringLiteral("ATENÇÃO: O Driver não está inicializado");
const QString kNadaASerReproduzido = QStringLiteral("ATENÇÃO: Você não informou nada a ser reproduzido");
const QString kPreenchaTodos = QStringLiteral("É preciso preencher todos os campos...");
const QString kSemParada = QStringLiteral("#");
} // namespace

Comandos::Comandos(ConsoleView &view, TelephonyControl &control, QString libraryFolder)
    : m_view(view), m_control(control), m_libraryFolder(std::move(libraryFolder))
{
}

std::optional<std::int16_t> Comandos::porta() const
{
    return lePorta(m_view.texto(Campo::Porta), m_view.locale());
}

std::int16_t Comandos::portaDaLinha() const
{
    return porta().value_or(0);
}

void Comandos::avisaPortaInvalida()
{
    m_view.GravaLog(0, kPortaInvalida);
}

// --- start-up, read-me, closing ---

void Comandos::Form_Load()
{
    // One buffer for both calls: a control that writes nothing the second time leaves the first text.
    LibraryTextBuffer bVersao;
    const std::pair<std::int16_t, QString> kinds[] = {{0, QStringLiteral("Versão DLL -> ")},
                                                      {1, QStringLiteral("Versão OCX -> ")}};
    for (const auto &[kind, prefix] : kinds) {
        const std::int16_t rc = m_control.GetVersion(bVersao, kind);
        m_view.GravaLog(0, prefix + (rc == 0 ? bVersao.text() : QStringLiteral("Falha")));
    }
}

void Comandos::cmdLeiaMe_Click()
{
    const QString path = m_view.pastaPrograma() + QStringLiteral("/Leiame.txt");
    m_view.abreEditor(path, [this](const QString &motivo) {
        m_view.GravaLog(0, QStringLiteral("Erro ao abrir o Leia Me: ") + motivo);
    });
}

void Comandos::Form_QueryUnload()
{
    if (m_control.DriverStarted())
        m_control.EndParlorKit();
}

// --- library lifecycle ---

void Comandos::cmdIniciaParlorKit_Click()
{
    m_control.LibraryPath(m_libraryFolder);
    const std::int16_t rc = m_control.StartParlorKit();
    m_view.MostraRetorno(0, rc, QStringLiteral("StartParlorKit - "));
    if (rc != 0) {
        m_view.GravaLog(portaDaLinha(), QStringLiteral("Erro ao iniciar a ParlorKit"));
        return;
    }
    m_view.GravaLog(portaDaLinha(), QStringLiteral("Parlorkit iniciada com sucesso"));
    m_view.habilita(Botao::IniciaParlorKit, false);
    m_view.habilita(Botao::FinalizaParlorKit, true);
    m_control.StockSigsPath(m_view.texto(Campo::StockSigsPath));
}

void Comandos::cmdFinalizaParlorKit_Click()
{
    const std::int16_t rc = m_control.EndParlorKit();
    if (rc != 0) {
        m_view.GravaLog(portaDaLinha(), QStringLiteral("Erro ao finalizar a Parlorkit"));
        return;
    }
    m_view.GravaLog(portaDaLinha(), QStringLiteral("Parlorkit finalizada com sucesso"));
    m_view.habilita(Botao::FinalizaParlorKit, false);
    m_view.habilita(Botao::IniciaParlorKit, true);
}

// --- line control and line events ---

void Comandos::cmdAtender_Click()
{
    const auto port = porta();
    if (!port)
        return avisaPortaInvalida();
    const std::int16_t rc = m_control.AnswerCall(*port, 100);
    m_view.GravaLog(portaDaLinha(), rc != 0 ? QStringLiteral("Erro ao atender") : QStringLiteral("Atendeu com sucesso"));
}

void Comandos::cmdDesligar_Click()
{
    const auto port = porta();
    if (!port)
        return avisaPortaInvalida();
    const std::int16_t rc = m_control.HangUp(*port);
    m_view.GravaLog(portaDaLinha(), rc != 0 ? QStringLiteral("Erro ao desligar") : QStringLiteral("Desligou com sucesso"));
}

void Comandos::pkit4_OnRing(std::int16_t port)
{
    m_view.GravaLog(port, QStringLiteral("Ring..."));
}

void Comandos::pkit4_OnPortValue(std::int16_t port, std::int16_t value)
{
    m_view.GravaLog(port, QString::number(value));
}

// --- speaking single values ---

void Comandos::fala(const QString &errorLine, const std::function<std::int16_t(std::int16_t, const QString &)> &play)
{
    if (!m_control.DriverStarted()) {
        m_view.GravaLog(0, kDriverNaoIniciado);
        return;
    }
    const QString value = m_view.texto(Campo::Valor);
    if (value.isEmpty()) {
        m_view.GravaLog(portaDaLinha(), kNadaASerReproduzido);
        return;
    }
    const auto port = porta();
    if (!port)
        return avisaPortaInvalida();
    if (play(*port, value) != 0)
        m_view.GravaLog(portaDaLinha(), errorLine);
}

void Comandos::cmdFalaDinheiro_Click()
{
    fala(QStringLiteral("Erro ao executar PlayCurrency"),
         [this](std::int16_t p, const QString &v) { return m_control.PlayCurrency(p, v, kSemParada, 0); });
}

void Comandos::cmdFalaHora_Click()
{
    fala(QStringLiteral("Erro ao executar PlayTime"),
         [this](std::int16_t p, const QString &v) { return m_control.PlayTime(p, v, kSemParada, 0); });
}

void Comandos::cmdFalaData_Click()
{
    fala(QStringLiteral("Erro ao executar PlayDate"), [this](std::int16_t p, const QString &v) {
        return m_control.PlayDate(p, v, QStringLiteral("d/m/y"), kSemParada, 0);
    });
}

void Comandos::cmdFalaNumero_Click()
{
    fala(QStringLiteral(" Erro ao executar PlayNumber"),
         [this](std::int16_t p, const QString &v) { return m_control.PlayNumber(p, v, kSemParada, 500); });
}

void Comandos::cmdFalaCardinal_Click()
{
    fala(QStringLiteral("Erro ao executar PlayCardinal"),
         [this](std::int16_t p, const QString &v) { return m_control.PlayCardinal(p, v, kSemParada, 500); });
}

// --- play lists ---

void Comandos::cmdFalaArquivos_Click()
{
    const auto port = porta();
    if (!port)
        return avisaPortaInvalida();
    m_control.PlayListClear(*port);
    const QString folder = m_view.pastaPrograma();
    for (int i = 1; i <= 5; ++i) {
        m_control.PlayListAdd(*port, static_cast<std::int16_t>(PlayListItemType::SoundFile),
                              folder + QStringLiteral("/%1.wav").arg(i), QString(), 0);
    }
    m_control.PlayListPlay(*port, QString());
}

void Comandos::cmdReproduzir_Click()
{
    for (Campo campo : {Campo::Arquivo, Campo::Numero, Campo::Hora, Campo::Cardinal, Campo::Data, Campo::ValorMonetario}) {
        if (m_view.texto(campo).isEmpty()) {
            m_view.mostraMensagem(kPreenchaTodos);
            return;
        }
    }
    const auto port = porta();
    if (!port)
        return avisaPortaInvalida();
    m_control.PlayListClear(*port);
    const auto add = [&](PlayListItemType type, Campo campo, const QString &format) {
        m_control.PlayListAdd(*port, static_cast<std::int16_t>(type), m_view.texto(campo), format, 0);
    };
    add(PlayListItemType::Money, Campo::ValorMonetario, QString());
    add(PlayListItemType::Date, Campo::Data, m_view.formatoData());
    add(PlayListItemType::Cardinal, Campo::Cardinal, QString());
    add(PlayListItemType::Time, Campo::Hora, QString());
    add(PlayListItemType::Number, Campo::Numero, QString());
    add(PlayListItemType::SoundFile, Campo::Arquivo, QString());
    m_control.PlayListPlay(*port, QString());
}
