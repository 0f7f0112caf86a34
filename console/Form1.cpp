#include "Form1.h"

#include "ClickScript.h"
#include "TelephonyControl.h"
#include "UnavailableControl.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>

#include <utility>

namespace {

// Selects the widget class in buildControls. A new kind needs its own case there, because the
// widget pointer starts out null and is used right after the switch.
enum class Kind { Frame, Button, Label, Field, Option, Log, Picture };

struct Control {
    // The name becomes the Qt object name, so it must be unique and must match the strings used in
    // the lookups below. For a Field the caption is the initial text, so txtPorta opens with "1";
    // Log and Picture ignore it.
    Kind kind;
    const char *name;
    const char *caption;
    const char *container;   // nullptr: the window
    // Relative to the container, not to the window, unless the container is null.
    int left, top, width, height;   // twips
};

// In tab order. 15 twips make one pixel.
constexpr Control kControls[] = {
    {Kind::Frame, "Frame1", "", nullptr, 0, 0, 5775, 1455},
    {Kind::Button, "cmdIniciaParlorKit", "Inicia ParlorKit", "Frame1", 120, 120, 1695, 375},
    {Kind::Button, "cmdFinalizaParlorKit", "Finaliza ParlorKit", "Frame1", 120, 480, 1695, 375},
    {Kind::Button, "cmdAtender", "Atender", "Frame1", 1800, 120, 1215, 375},
    {Kind::Button, "cmdDesligar", "Desligar", "Frame1", 1800, 480, 1215, 375},
    {Kind::Label, "Label1", "Caminho do StockSigs:", "Frame1", 120, 1080, 2055, 255},
    {Kind::Field, "txtStockSigsPath", "", "Frame1", 2160, 1050, 3375, 285},
    {Kind::Label, "Label2", "Porta:", "Frame1", 3120, 240, 495, 255},
    {Kind::Field, "txtPorta", "1", "Frame1", 3720, 200, 495, 285},
    {Kind::Button, "cmdLeiaMe", "Leia Me", "Frame1", 4320, 120, 1335, 375},
    {Kind::Frame, "Frame2", "Reproduzir", nullptr, 0, 1440, 5775, 1095},
    {Kind::Field, "txtValor", "1234,56", "Frame2", 120, 360, 1695, 285},
    {Kind::Button, "cmdFalaDinheiro", "Fala $", "Frame2", 2040, 240, 1095, 375},
    {Kind::Button, "cmdFalaHora", "Fala Hora", "Frame2", 2040, 600, 1095, 375},
    {Kind::Button, "cmdFalaData", "Fala Data", "Frame2", 3120, 240, 1215, 375},
    {Kind::Button, "cmdFalaNumero", "Fala Número", "Frame2", 3120, 600, 1215, 375},
    {Kind::Button, "cmdFalaCardinal", "Fala Cardinal", "Frame2", 4320, 240, 1335, 375},
    {Kind::Button, "cmdFalaArquivos", "Fala Arquivos", "Frame2", 4320, 600, 1335, 375},
    {Kind::Frame, "Frame3", "PlayList Geral", nullptr, 0, 2640, 5775, 2535},
    {Kind::Label, "Label3", "Valor Monetário:", "Frame3", 120, 360, 1455, 255},
    {Kind::Field, "txtValorMonetario", "12,34", "Frame3", 1560, 320, 1215, 285},
    {Kind::Label, "Label4", "Data:", "Frame3", 1050, 720, 495, 255},
    {Kind::Field, "txtData", "12/12/2000", "Frame3", 1560, 680, 1215, 285},
    {Kind::Label, "Label5", "Cardinal:", "Frame3", 740, 1080, 855, 255},
    {Kind::Field, "txtCardinal", "1234", "Frame3", 1560, 1030, 1215, 285},
    {Kind::Label, "Label6", "Hora:", "Frame3", 1050, 1440, 495, 255},
    {Kind::Field, "txtHora", "12:34", "Frame3", 1560, 1390, 1215, 285},
    {Kind::Label, "Label7", "Número:", "Frame3", 780, 1800, 735, 255},
    {Kind::Field, "txtNumero", "1234", "Frame3", 1560, 1740, 1215, 285},
    {Kind::Label, "Label8", "Arquivo:", "Frame3", 800, 2160, 735, 255},
    {Kind::Field, "txtArquivo", "", "Frame3", 1560, 2100, 2295, 285},
    {Kind::Button, "cmdReproduzir", "Reproduzir Todos", "Frame3", 3960, 2040, 1695, 375},
    {Kind::Option, "raddmy", "d/m/y", "Frame3", 2760, 720, 855, 255},
    {Kind::Option, "raddm", "d/m", "Frame3", 3600, 720, 735, 255},
    {Kind::Option, "radmd", "m/d", "Frame3", 4200, 720, 735, 255},
    {Kind::Option, "radmdy", "m/d/y", "Frame3", 4800, 720, 855, 255},
    {Kind::Label, "Label9", "[hh:mm ou hh:mm:ss]", "Frame3", 2880, 1440, 2055, 255},
    {Kind::Frame, "Frame4", "Log", nullptr, 5880, 1440, 4695, 3735},
    {Kind::Log, "memLog", "", "Frame4", 120, 240, 4455, 3375},
    {Kind::Button, "cmdLimpaLog", "Limpa Log >>", "Frame3", 4320, 120, 1335, 375},
    {Kind::Picture, "Image1", "", nullptr, 8160, 120, 2325, 1215},
};

// Integer division drops the remainder: 5775 twips give 385 pixels, and 200 twips give 13.
constexpr int px(int twips) { return twips / 15; }

// Returns the place a control has at the window's initial size, whatever its size is now. An
// unknown name gives a null rectangle.
QRect geometryOf(const char *name)
{
    for (const Control &c : kControls) {
        if (qstrcmp(c.name, name) == 0)
            return {px(c.left), px(c.top), px(c.width), px(c.height)};
    }
    return {};
}

// The log and its frame take whatever room the window gains over its initial size; every
// other control keeps its place.
constexpr const char *kLogFrame = "Frame4";
constexpr const char *kLog = "memLog";

// The strings must match Field rows of kControls, since text() uses the widget it finds without a
// null check.
QString controlName(Field field)
{
    switch (field) {
    case Field::txtPorta: return QStringLiteral("txtPorta");
    case Field::txtStockSigsPath: return QStringLiteral("txtStockSigsPath");
    case Field::txtValor: return QStringLiteral("txtValor");
    case Field::txtValorMonetario: return QStringLiteral("txtValorMonetario");
    case Field::txtData: return QStringLiteral("txtData");
    case Field::txtCardinal: return QStringLiteral("txtCardinal");
    case Field::txtHora: return QStringLiteral("txtHora");
    case Field::txtNumero: return QStringLiteral("txtNumero");
    case Field::txtArquivo: return QStringLiteral("txtArquivo");
    }
    return {};
}

// The families are tried in order; the style hint picks another sans serif face when none is
// installed. At 96 dpi, 8.25 points are 11 pixels.
QFont verdanaFont()
{
    QFont font;
    font.setFamilies({QStringLiteral("Verdana"), QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(8.25);
    return font;
}

} // namespace

QString Form1::title()
{
    return QStringLiteral("Exemplo de PlayList para placas Kestrafon FXO");
}

// Reads just the constant table, so main can list the buttons in the help text before any
// application or window exists. Table order puts cmdLimpaLog last.
QStringList Form1::buttonNames()
{
    QStringList names;
    for (const Control &c : kControls) {
        if (c.kind == Kind::Button)
            names << QLatin1String(c.name);
    }
    return names;
}

Form1::Form1(TelephonyControl *control, Options options, QWidget *parent)
    : QWidget(parent),
      m_unavailable(control ? nullptr : std::make_unique<UnavailableControl>()),
      m_control(control ? *control : *m_unavailable),
      m_editor(options.editor),
      m_unattended(options.unattended)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(title());
    setFont(verdanaFont());
    buildControls();
    m_commands = std::make_unique<Comandos>(*this, m_control, options.libraryFolder);
    findChild<QLineEdit *>(QStringLiteral("txtStockSigsPath"))
        ->setText(QDir::toNativeSeparators(QDir(options.libraryFolder).filePath(QStringLiteral("StockSigs"))));
    connectControls();

    // The window's load: before it takes any input.
    if (!control)
        GravaLog(0, QStringLiteral("ATENÇÃO: O controle de telefonia não pôde ser criado: ") + options.controlError);
    m_commands->Form_Load();
}

// Defined here, where TelephonyControl is a complete type, as the unique_ptr that may own one
// needs in order to delete it.
Form1::~Form1() = default;

void Form1::buildControls()
{
    setMinimumSize(initialSize());
    // The window is still hidden, so Qt holds the resize event back until it is shown. By then
    // m_logFrame and m_memLog, which resizeEvent uses, are set.
    resize(initialSize());
    QWidget *previous = nullptr;
    for (const Control &c : kControls) {
        // The container is looked up among the widgets made so far, so a frame's row must stand
        // before the rows of the controls inside it.
        QWidget *container = c.container ? findChild<QWidget *>(QLatin1String(c.container)) : this;
        // Captions hold accented letters in UTF-8, while the names are plain ASCII and can be read
        // as Latin-1.
        const QString caption = QString::fromUtf8(c.caption);
        QWidget *w = nullptr;
        switch (c.kind) {
        case Kind::Frame: w = new QGroupBox(caption, container); break;
        case Kind::Button: w = new QPushButton(caption, container); break;
        case Kind::Label: w = new QLabel(caption, container); break;
        case Kind::Field: w = new QLineEdit(caption, container); break;
        case Kind::Option: w = new QRadioButton(caption, container); break;
        case Kind::Log: {
            auto *log = new QPlainTextEdit(container);
            // With the bar always shown, the width left for text does not change when the log
            // first overflows.
            log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            // The log only grows; an undo history of every line would grow with it.
            log->setUndoRedoEnabled(false);
            m_memLog = log;
            w = log;
            break;
        }
        case Kind::Picture: {
            auto *picture = new QLabel(container);
            picture->setPixmap(QPixmap(QStringLiteral(":/logo.jpg")));
            picture->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            w = picture;
            break;
        }
        }
        w->setObjectName(QLatin1String(c.name));
        w->setGeometry(px(c.left), px(c.top), px(c.width), px(c.height));
        // Frames and labels take no focus and are skipped, so the chain links only controls the
        // keyboard can reach. It starts at cmdIniciaParlorKit and follows the table, not the
        // position on screen.
        if (w->focusPolicy() != Qt::NoFocus) {
            if (previous)
                setTabOrder(previous, w);
            previous = w;
        }
    }
    m_logFrame = findChild<QWidget *>(QLatin1String(kLogFrame));
    // Radio buttons with the same parent exclude one another, so this first choice keeps exactly
    // one of the four date formats checked from then on.
    findChild<QRadioButton *>(QStringLiteral("raddmy"))->setChecked(true);
    auto *readMe = findChild<QPushButton *>(QStringLiteral("cmdLeiaMe"));
    // Starting from the button's own font keeps its family and size; only weight and slant change.
    QFont bold = readMe->font();
    bold.setBold(true);
    bold.setItalic(true);
    readMe->setFont(bold);
    // EventLog keeps a reference to the box, so it is made after the loop. As a member it is
    // destroyed before the base class deletes the box.
    m_log = std::make_unique<EventLog>(*m_memLog);
}

void Form1::connectControls()
{
    // The lambdas below hold this reference, so m_commands must not be replaced once they are
    // connected.
    Comandos &c = *m_commands;
    // cmdLimpaLog is not listed because it has no command; it is connected separately and clears
    // the log directly.
    const std::pair<const char *, void (Comandos::*)()> clicks[] = {
        {"cmdIniciaParlorKit", &Comandos::cmdIniciaParlorKit_Click},
        {"cmdFinalizaParlorKit", &Comandos::cmdFinalizaParlorKit_Click},
        {"cmdAtender", &Comandos::cmdAtender_Click},
        {"cmdDesligar", &Comandos::cmdDesligar_Click},
        {"cmdLeiaMe", &Comandos::cmdLeiaMe_Click},
        {"cmdFalaDinheiro", &Comandos::cmdFalaDinheiro_Click},
        {"cmdFalaHora", &Comandos::cmdFalaHora_Click},
        {"cmdFalaData", &Comandos::cmdFalaData_Click},
        {"cmdFalaNumero", &Comandos::cmdFalaNumero_Click},
        {"cmdFalaCardinal", &Comandos::cmdFalaCardinal_Click},
        {"cmdFalaArquivos", &Comandos::cmdFalaArquivos_Click},
        {"cmdReproduzir", &Comandos::cmdReproduzir_Click},
    };
    // The lambda copies the handler under its own name because C++17 does not let a lambda capture
    // a structured binding directly.
    for (const auto &[name, handler] : clicks) {
        connect(findChild<QPushButton *>(QLatin1String(name)), &QPushButton::clicked, this,
                [&c, handler = handler] { (c.*handler)(); });
    }
    connect(findChild<QPushButton *>(QStringLiteral("cmdLimpaLog")), &QPushButton::clicked, this,
            [this] { m_log->clear(); });
    // Queued when the control raises them on another thread, so they are logged on this one.
    connect(&m_control, &TelephonyControl::OnRing, this, [&c](qint16 port) { c.pkit4_OnRing(port); });
    connect(&m_control, &TelephonyControl::OnPortValue, this,
            [&c](qint16 port, qint16 value) { c.pkit4_OnPortValue(port, value); });
}

QString Form1::text(Field field) const
{
    return findChild<QLineEdit *>(controlName(field))->text();
}

// The caption of the checked option is itself the format handed to the commands, so changing a
// caption in the table changes the result, not just the label.
QString Form1::dateFormat() const
{
    for (const char *name : {"raddmy", "raddm", "radmd", "radmdy"}) {
        auto *option = findChild<QRadioButton *>(QLatin1String(name));
        if (option->isChecked())
            return option->text();
    }
    return QStringLiteral("d/m/y");
}

// Every value other than cmdIniciaParlorKit acts on cmdFinalizaParlorKit, so a further Button
// value would need its own branch.
void Form1::enableButton(Button button, bool enabled)
{
    const char *name = button == Button::cmdIniciaParlorKit ? "cmdIniciaParlorKit" : "cmdFinalizaParlorKit";
    findChild<QPushButton *>(QLatin1String(name))->setEnabled(enabled);
}

void Form1::GravaLog(std::int16_t port, const QString &text)
{
    m_log->GravaLog(port, text);
}

// Passes m_control along for the text of rc; without a real control that is the
// UnavailableControl.
void Form1::MostraRetorno(std::int16_t port, std::int16_t rc, const QString &title)
{
    m_log->MostraRetorno(m_control, port, rc, title);
}

void Form1::showMessage(const QString &text)
{
    if (m_unattended)
        return ClickScript::tell(QCoreApplication::applicationName(), text);
    QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), text, QMessageBox::Ok, this);
    box.exec();
}

// The callback is copied into the launcher for a later failure and kept here for an immediate one.
// When open returns false it has recorded nothing, so the two paths never both report.
void Form1::openEditor(const QString &path, std::function<void(const QString &reason)> failed)
{
    QString why;
    if (!m_editor.open(path, failed, &why))
        failed(why);
}

QLocale Form1::locale() const
{
    return QLocale();
}

QString Form1::programFolder() const
{
    return QCoreApplication::applicationDirPath();
}

void Form1::resizeEvent(QResizeEvent *event)
{
    // Growth is measured from the initial size, not the previous one, so repeated resizing adds no
    // drift. At 806 by 397 it is 100 by 50, which takes the frame from 313 by 249 to 413 by 299. A
    // smaller size counts as no growth.
    const QSize grown = (event->size() - initialSize()).expandedTo({0, 0});
    const auto grow = [&grown](QRect r) {
        r.setSize(r.size() + grown);
        return r;
    };
    m_logFrame->setGeometry(grow(geometryOf(kLogFrame)));
    m_memLog->setGeometry(grow(geometryOf(kLog)));
    QWidget::resizeEvent(event);
}

// The command runs while the window and its log still exist. It returns nothing that is looked at
// here, so it cannot stop the close.
void Form1::closeEvent(QCloseEvent *event)
{
    m_commands->Form_QueryUnload();
    event->accept();
}
