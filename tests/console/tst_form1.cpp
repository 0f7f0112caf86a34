#include "Form1.h"
#include "RecordingControl.h"
#include "TestHome.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <memory>
#include <thread>

class TstForm1 : public QObject
{
    Q_OBJECT

    struct Fixture {
        RecordingControl control;
        std::unique_ptr<Form1> form;
        explicit Fixture(bool withControl = true)
        {
            control.versionBytes[0] = QByteArray("9.9\0", 4);
            control.versionBytes[1] = QByteArray("8.8\0", 4);
            control.returnTextBytes = QByteArray("pronto\0", 7);
            form = std::make_unique<Form1>(withControl ? &control : nullptr,
                                           Form1::Options{QStringLiteral("/lib/ParlorKit4"), {}, QStringLiteral("sem placa")});
        }
        template<typename T = QWidget>
        T *w(const char *name) const { return form->findChild<T *>(QLatin1String(name)); }
        void click(const char *name) const { QTest::mouseClick(w<QPushButton>(name), Qt::LeftButton); }
        QStringList lines() const
        {
            QStringList out = w<QPlainTextEdit>("memLog")->toPlainText().split(QLatin1Char('\n'));
            out.removeLast();
            for (QString &l : out)
                l.remove(0, l.indexOf(QLatin1Char('>')) + 1);   // the timestamp
            return out;
        }
    };

private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::Portuguese, QLocale::Brazil)); }
    void window();
    void controls_data();
    void controls();
    void tabOrder();
    void fontsAndNoClippedCaption();
    void loadReportsVersions();
    void startAndFinishByClicks();
    void stockSigsTakenAtStart();
    void lineEventsFromAnotherThreadInOrder();
    void closeFinishesAStartedLibrary();
    void withoutAControlNothingCrashes();
    void playAllShowsTheBoxAndCallsNothing();
    void dateOptionsAreOneGroup();
    void clearLog();
};

void TstForm1::window()
{
    Fixture f;
    QCOMPARE(f.form->windowTitle(), QStringLiteral("Exemplo de PlayList para placas Kestrafon FXO"));
    QCOMPARE(f.form->size(), QSize(706, 347));
    QCOMPARE(f.form->objectName(), QStringLiteral("Form1"));
}

void TstForm1::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("container");
    QTest::addColumn<QRect>("geometry");
    auto row = [](const char *n, const char *k, const char *c, const char *parent, int l, int t, int w, int h) {
        QTest::newRow(n) << QString::fromUtf8(n) << QString::fromUtf8(k) << QString::fromUtf8(c)
                         << QString::fromUtf8(parent) << QRect(l / 15, t / 15, w / 15, h / 15);
    };
    row("Frame1", "QGroupBox", "", "Form1", 0, 0, 5775, 1455);
    row("cmdIniciaParlorKit", "QPushButton", "Inicia ParlorKit", "Frame1", 120, 120, 1695, 375);
    row("cmdFinalizaParlorKit", "QPushButton", "Finaliza ParlorKit", "Frame1", 120, 480, 1695, 375);
    row("cmdAtender", "QPushButton", "Atender", "Frame1", 1800, 120, 1215, 375);
    row("cmdDesligar", "QPushButton", "Desligar", "Frame1", 1800, 480, 1215, 375);
    row("Label1", "QLabel", "Caminho do StockSigs:", "Frame1", 120, 1080, 2055, 255);
    row("txtStockSigsPath", "QLineEdit", "/lib/ParlorKit4/StockSigs", "Frame1", 2160, 1050, 3375, 285);
    row("Label2", "QLabel", "Porta:", "Frame1", 3120, 240, 495, 255);
    row("txtPorta", "QLineEdit", "1", "Frame1", 3720, 200, 495, 285);
    row("cmdLeiaMe", "QPushButton", "Leia Me", "Frame1", 4320, 120, 1335, 375);
    row("Frame2", "QGroupBox", "Reproduzir", "Form1", 0, 1440, 5775, 1095);
    row("txtValor", "QLineEdit", "1234,56", "Frame2", 120, 360, 1695, 285);
    row("cmdFalaDinheiro", "QPushButton", "Fala $", "Frame2", 2040, 240, 1095, 375);
    row("cmdFalaHora", "QPushButton", "Fala Hora", "Frame2", 2040, 600, 1095, 375);
    row("cmdFalaData", "QPushButton", "Fala Data", "Frame2", 3120, 240, 1215, 375);
    row("cmdFalaNumero", "QPushButton", "Fala Número", "Frame2", 3120, 600, 1215, 375);
    row("cmdFalaCardinal", "QPushButton", "Fala Cardinal", "Frame2", 4320, 240, 1335, 375);
    row("cmdFalaArquivos", "QPushButton", "Fala Arquivos", "Frame2", 4320, 600, 1335, 375);
    row("Frame3", "QGroupBox", "PlayList Geral", "Form1", 0, 2640, 5775, 2535);
    row("Label3", "QLabel", "Valor Monetário:", "Frame3", 120, 360, 1455, 255);
    row("txtValorMonetario", "QLineEdit", "12,34", "Frame3", 1560, 320, 1215, 285);
    row("Label4", "QLabel", "Data:", "Frame3", 1050, 720, 495, 255);
    row("txtData", "QLineEdit", "12/12/2000", "Frame3", 1560, 680, 1215, 285);
    row("Label5", "QLabel", "Cardinal:", "Frame3", 740, 1080, 855, 255);
    row("txtCardinal", "QLineEdit", "1234", "Frame3", 1560, 1030, 1215, 285);
    row("Label6", "QLabel", "Hora:", "Frame3", 1050, 1440, 495, 255);
    row("txtHora", "QLineEdit", "12:34", "Frame3", 1560, 1390, 1215, 285);
    row("Label7", "QLabel", "Número:", "Frame3", 780, 1800, 735, 255);
    row("txtNumero", "QLineEdit", "1234", "Frame3", 1560, 1740, 1215, 285);
    row("Label8", "QLabel", "Arquivo:", "Frame3", 800, 2160, 735, 255);
    row("txtArquivo", "QLineEdit", "", "Frame3", 1560, 2100, 2295, 285);
    row("cmdReproduzir", "QPushButton", "Reproduzir Todos", "Frame3", 3960, 2040, 1695, 375);
    row("raddmy", "QRadioButton", "d/m/y", "Frame3", 2760, 720, 855, 255);
    row("raddm", "QRadioButton", "d/m", "Frame3", 3600, 720, 735, 255);
    row("radmd", "QRadioButton", "m/d", "Frame3", 4200, 720, 735, 255);
    row("radmdy", "QRadioButton", "m/d/y", "Frame3", 4800, 720, 855, 255);
    row("Label9", "QLabel", "[hh:mm ou hh:mm:ss]", "Frame3", 2880, 1440, 2055, 255);
    row("Frame4", "QGroupBox", "Log", "Form1", 5880, 1440, 4695, 3735);
    row("memLog", "QPlainTextEdit", "", "Frame4", 120, 240, 4455, 3375);
    row("cmdLimpaLog", "QPushButton", "Limpa Log >>", "Frame3", 4320, 120, 1335, 375);
    row("Image1", "QLabel", "", "Form1", 8160, 120, 2325, 1215);
}

void TstForm1::controls()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, caption);
    QFETCH(QString, container);
    QFETCH(QRect, geometry);
    Fixture f;
    QWidget *w = f.form->findChild<QWidget *>(name);
    QVERIFY(w);
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), kind);
    QCOMPARE(w->parentWidget()->objectName(), container);
    QCOMPARE(w->geometry(), geometry);
    QVERIFY(w->isEnabled());
    QString text;
    if (auto *b = qobject_cast<QAbstractButton *>(w))
        text = b->text();
    else if (auto *l = qobject_cast<QLabel *>(w))
        text = l->text();
    else if (auto *e = qobject_cast<QLineEdit *>(w))
        text = e->text();
    else if (auto *g = qobject_cast<QGroupBox *>(w))
        text = g->title();
    if (name != QLatin1String("memLog"))
        QCOMPARE(text, caption);
}

void TstForm1::tabOrder()
{
    Fixture f;
    const QStringList expected{"cmdIniciaParlorKit", "cmdFinalizaParlorKit", "cmdAtender", "cmdDesligar",
                               "txtStockSigsPath", "txtPorta", "cmdLeiaMe", "txtValor", "cmdFalaDinheiro",
                               "cmdFalaHora", "cmdFalaData", "cmdFalaNumero", "cmdFalaCardinal", "cmdFalaArquivos",
                               "txtValorMonetario", "txtData", "txtCardinal", "txtHora", "txtNumero", "txtArquivo",
                               "cmdReproduzir", "raddmy", "raddm", "radmd", "radmdy", "memLog", "cmdLimpaLog"};
    QStringList got;
    QWidget *w = f.w("cmdIniciaParlorKit");
    for (int i = 0; i < expected.size(); ++i) {
        got << w->objectName();
        do
            w = w->nextInFocusChain();
        while (w->focusPolicy() == Qt::NoFocus || w->objectName().isEmpty());
    }
    QCOMPARE(got, expected);
}

void TstForm1::fontsAndNoClippedCaption()
{
    Fixture f;
    const QStringList families = f.form->font().families();
    QCOMPARE(families.value(0), QStringLiteral("Verdana"));
    QCOMPARE(f.form->font().pointSizeF(), 8.25);
    QVERIFY(f.w("cmdLeiaMe")->font().bold());
    QVERIFY(f.w("cmdLeiaMe")->font().italic());
    QVERIFY(!f.w("cmdAtender")->font().bold());
    for (auto *b : f.form->findChildren<QAbstractButton *>()) {
        const int need = b->fontMetrics().horizontalAdvance(b->text()) + (qobject_cast<QRadioButton *>(b) ? 18 : 8);
        QVERIFY2(need <= b->width(), qPrintable(b->objectName()));
    }
    for (auto *l : f.form->findChildren<QLabel *>()) {
        if (!l->text().isEmpty())
            QVERIFY2(l->fontMetrics().horizontalAdvance(l->text()) <= l->width(), qPrintable(l->objectName()));
    }
}

void TstForm1::loadReportsVersions()
{
    Fixture f;
    QCOMPARE(f.lines(), QStringList({"Versão DLL -> 9.9", "Versão OCX -> 8.8"}));
    QCOMPARE(f.control.calls, QStringList({"GetVersion(0)", "GetVersion(1)"}));
}

void TstForm1::startAndFinishByClicks()
{
    Fixture f;
    f.control.calls.clear();
    f.click("cmdIniciaParlorKit");
    QCOMPARE(f.control.calls, QStringList({"LibraryPath(/lib/ParlorKit4)", "StartParlorKit", "GetReturnText(0)",
                                           "StockSigsPath(/lib/ParlorKit4/StockSigs)"}));
    QCOMPARE(f.lines().mid(2), QStringList({" - StartParlorKit - pronto", "(Port 1) Parlorkit iniciada com sucesso"}));
    QVERIFY(!f.w("cmdIniciaParlorKit")->isEnabled());
    QVERIFY(f.w("cmdFinalizaParlorKit")->isEnabled());
    f.w<QLineEdit>("txtPorta")->setText(QStringLiteral("0"));
    f.click("cmdFinalizaParlorKit");
    QCOMPARE(f.lines().last(), QStringLiteral("Parlorkit finalizada com sucesso"));
    QVERIFY(f.w("cmdIniciaParlorKit")->isEnabled());
    QVERIFY(!f.w("cmdFinalizaParlorKit")->isEnabled());
    // The caret sits at the end of the log.
    auto *log = f.w<QPlainTextEdit>("memLog");
    QCOMPARE(log->textCursor().position(), log->document()->characterCount() - 1);
}

void TstForm1::stockSigsTakenAtStart()
{
    Fixture f;
    auto *field = f.w<QLineEdit>("txtStockSigsPath");
    field->setText(QStringLiteral("/a"));
    f.click("cmdIniciaParlorKit");
    field->setText(QStringLiteral("/b"));
    QCOMPARE(f.control.named(QStringLiteral("StockSigsPath")), QStringList({"StockSigsPath(/a)"}));
}

void TstForm1::lineEventsFromAnotherThreadInOrder()
{
    Fixture f;
    std::thread board([&f] {
        f.control.ring(1);
        for (int i = 0; i < 200; ++i)
            f.control.portValue(2, static_cast<qint16>(i - 1));
        f.control.ring(0);
    });
    board.join();
    QTRY_COMPARE(f.lines().size(), 2 + 202);
    const QStringList lines = f.lines();
    QCOMPARE(lines[2], QStringLiteral("(Port 1) Ring..."));
    for (int i = 0; i < 200; ++i)
        QCOMPARE(lines[3 + i], QStringLiteral("(Port 2) %1").arg(i - 1));
    QCOMPARE(lines.last(), QStringLiteral("Ring..."));
}

void TstForm1::closeFinishesAStartedLibrary()
{
    for (bool start : {true, false}) {
        Fixture f;
        f.form->show();
        if (start)
            f.click("cmdIniciaParlorKit");
        f.control.calls.clear();
        f.form->close();
        QCOMPARE(f.control.calls, start ? QStringList({"DriverStarted", "EndParlorKit"}) : QStringList({"DriverStarted"}));
    }
}

void TstForm1::withoutAControlNothingCrashes()
{
    Fixture f(false);
    QCOMPARE(f.lines(), QStringList({"ATENÇÃO: O controle de telefonia não pôde ser criado: sem placa",
                                     "Versão DLL -> Falha", "Versão OCX -> Falha"}));
    for (const char *name : {"cmdIniciaParlorKit", "cmdFinalizaParlorKit", "cmdAtender", "cmdDesligar",
                             "cmdFalaDinheiro", "cmdFalaHora", "cmdFalaData", "cmdFalaNumero", "cmdFalaCardinal",
                             "cmdFalaArquivos"})
        f.click(name);
    const QStringList lines = f.lines();
    QVERIFY(lines.contains(QStringLiteral(" - StartParlorKit - O controle de telefonia não pôde ser criado")));
    QVERIFY(lines.contains(QStringLiteral("(Port 1) Erro ao iniciar a ParlorKit")));
    QVERIFY(lines.contains(QStringLiteral("(Port 1) Erro ao atender")));
    QVERIFY(lines.contains(QStringLiteral("ATENÇÃO: O Driver não está inicializado")));
    f.form->close();
}

void TstForm1::playAllShowsTheBoxAndCallsNothing()
{
    Fixture f;
    f.control.calls.clear();
    QString shown;
    QTimer::singleShot(0, this, [&shown] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (box) {
            shown = box->text();
            box->button(QMessageBox::Ok)->click();
        }
    });
    f.click("cmdReproduzir");
    QCOMPARE(shown, QStringLiteral("É preciso preencher todos os campos..."));
    QVERIFY(f.control.calls.isEmpty());
}

void TstForm1::dateOptionsAreOneGroup()
{
    Fixture f;
    QVERIFY(f.w<QRadioButton>("raddmy")->isChecked());
    f.w<QRadioButton>("radmd")->click();
    QVERIFY(!f.w<QRadioButton>("raddmy")->isChecked());
    QCOMPARE(f.form->formatoData(), QStringLiteral("m/d"));
    f.w<QLineEdit>("txtArquivo")->setText(QStringLiteral("/tmp/x.wav"));
    f.control.calls.clear();
    f.click("cmdReproduzir");
    QCOMPARE(f.control.calls.size(), 8);
    QCOMPARE(f.control.calls[2], QStringLiteral("PlayListAdd(1|2|12/12/2000|m/d|0)"));
}

void TstForm1::clearLog()
{
    Fixture f;
    f.click("cmdLimpaLog");
    QCOMPARE(f.w<QPlainTextEdit>("memLog")->toPlainText(), QString());
    f.click("cmdLimpaLog");
    QCOMPARE(f.w<QPlainTextEdit>("memLog")->toPlainText(), QString());
}

FXO_TEST_MAIN(TstForm1)
#include "tst_form1.moc"
