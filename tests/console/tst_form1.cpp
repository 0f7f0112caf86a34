/*
 * Checks the console's main window, Form1, from the outside: its look, its layout and tab order,
 * and the calls and log lines its buttons cause. Each test builds its own Fixture, where the form
 * works against a RecordingControl in place of a telephone board, so the tests share no state and
 * may run in any order. Input goes in as clicks, typed fields or events fired by the control;
 * results are read back from the control's list of calls and from the log. The table kControls and
 * the geometry helpers in the unnamed namespace serve the tests of the window's design.
 */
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
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QTest>
#include <QTimer>

#include <memory>
#include <tuple>
#include <thread>

class TstForm1 : public QObject
{
    Q_OBJECT

    struct Fixture {
        // Declared before the form because members are destroyed in reverse order: the form holds
        // a pointer to this control and must go first.
        RecordingControl control;
        std::unique_ptr<Form1> form;
        explicit Fixture(bool withControl = true)
        {
            // The explicit lengths keep the closing NUL in the arrays: "9.9" and its NUL make 4
            // bytes, "pronto" and its NUL 7. All three are set before the form is built, since its
            // construction already asks for the versions.
            control.versionBytes[0] = QByteArray("9.9\0", 4);
            control.versionBytes[1] = QByteArray("8.8\0", 4);
            control.returnTextBytes = QByteArray("pronto\0", 7);
            form = std::make_unique<Form1>(
                withControl ? &control : nullptr,
                Form1::Options{QStringLiteral("/lib/ParlorKit4"), {}, QStringLiteral("sem placa")});
        }
        // Searches the whole tree below the form, so a control inside a frame is found by its name
        // alone. It gives null when the name is unknown or the control is not a T, and most
        // callers use the result unchecked.
        template<typename T = QWidget>
        T *w(const char *name) const { return form->findChild<T *>(QLatin1String(name)); }
        // A simulated press and release rather than a call to click(), so the button reacts as it
        // would to the operator's mouse; a disabled one does nothing.
        void click(const char *name) const { QTest::mouseClick(w<QPushButton>(name), Qt::LeftButton); }
        // The log as the tests compare it: one string per entry, without its time.
        QStringList lines() const
        {
            // Every entry ends in a newline, so the last piece of the split is empty and is
            // dropped. An empty log splits into one empty string and so gives an empty list.
            QStringList out = w<QPlainTextEdit>("memLog")->toPlainText().split(QLatin1Char('\n'));
            out.removeLast();
            // Cuts up to and including the first '>' only, so the arrow in "Versão DLL -> 9.9"
            // stays once the timestamp before it is gone. With no '>' in a line, indexOf gives -1
            // and zero characters are removed.
            for (QString &l : out)
                l.remove(0, l.indexOf(QLatin1Char('>')) + 1);   // the timestamp
            return out;
        }
    };

private slots:
    // Qt Test runs this once before the other slots, so every form is built with Brazilian
    // Portuguese as the default locale, whatever the machine's own is.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::Portuguese, QLocale::Brazil)); }
    void window();
    // Qt Test pairs a slot with the one of the same name ending in _data and runs it once for each
    // row that one adds.
    void controls_data();
    void controls();
    void noOtherControls();
    void layoutHolds();
    void labelsStandBesideTheirFields_data();
    void labelsStandBesideTheirFields();
    void tabOrder();
    void buttonNamesAreTheWindowsButtons();
    void growingTheWindowGrowsOnlyTheLog();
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
    // The form is never shown here, so the size is the one its constructor gives it.
    Fixture f;
    QCOMPARE(f.form->windowTitle(), QStringLiteral("Exemplo de PlayList para placas Kestrafon FXO"));
    QCOMPARE(f.form->size(), QSize(706, 347));
    QCOMPARE(f.form->objectName(), QStringLiteral("Form1"));
}

namespace {

// The window's controls: each one's frame (or the window) and the text it shows.
struct ControlText {
    const char *name, *container, *text;
};
// Read in two directions: controls() checks that each row exists in the window, and
// noOtherControls() that the window has nothing beyond the rows. A control added to the window
// therefore needs a row here, with a name whose prefix kindOf() knows.
constexpr ControlText kControls[] = {
    {"Frame1", "Form1", ""},
    {"cmdIniciaParlorKit", "Frame1", "Inicia ParlorKit"},
    {"cmdFinalizaParlorKit", "Frame1", "Finaliza ParlorKit"},
    {"cmdAtender", "Frame1", "Atender"},
    {"cmdDesligar", "Frame1", "Desligar"},
    {"Label1", "Frame1", "Caminho do StockSigs:"},
    {"txtStockSigsPath", "Frame1", "/lib/ParlorKit4/StockSigs"},
    {"Label2", "Frame1", "Porta:"},
    {"txtPorta", "Frame1", "1"},
    {"cmdLeiaMe", "Frame1", "Leia Me"},
    {"Frame2", "Form1", "Reproduzir"},
    {"txtValor", "Frame2", "1234,56"},
    {"cmdFalaDinheiro", "Frame2", "Fala $"},
    {"cmdFalaHora", "Frame2", "Fala Hora"},
    {"cmdFalaData", "Frame2", "Fala Data"},
    {"cmdFalaNumero", "Frame2", "Fala Número"},
    {"cmdFalaCardinal", "Frame2", "Fala Cardinal"},
    {"cmdFalaArquivos", "Frame2", "Fala Arquivos"},
    {"Frame3", "Form1", "PlayList Geral"},
    {"Label3", "Frame3", "Valor Monetário:"},
    {"txtValorMonetario", "Frame3", "12,34"},
    {"Label4", "Frame3", "Data:"},
    {"txtData", "Frame3", "12/12/2000"},
    {"Label5", "Frame3", "Cardinal:"},
    {"txtCardinal", "Frame3", "1234"},
    {"Label6", "Frame3", "Hora:"},
    {"txtHora", "Frame3", "12:34"},
    {"Label7", "Frame3", "Número:"},
    {"txtNumero", "Frame3", "1234"},
    {"Label8", "Frame3", "Arquivo:"},
    {"txtArquivo", "Frame3", ""},
    {"cmdReproduzir", "Frame3", "Reproduzir Todos"},
    {"raddmy", "Frame3", "d/m/y"},
    {"raddm", "Frame3", "d/m"},
    {"radmd", "Frame3", "m/d"},
    {"radmdy", "Frame3", "m/d/y"},
    {"Label9", "Frame3", "[hh:mm ou hh:mm:ss]"},
    {"cmdLimpaLog", "Frame3", "Limpa Log >>"},
    {"Frame4", "Form1", "Log"},
    {"memLog", "Frame4", ""},
    {"Image1", "Form1", ""},
};

// A control's kind follows the first part of its name.
QString kindOf(const QString &name)
{
    // The first matching prefix wins; none of these begins another, so their order does not
    // matter.
    const std::pair<const char *, const char *> kinds[] = {
        {"Frame", "QGroupBox"}, {"cmd", "QPushButton"}, {"txt", "QLineEdit"}, {"Label", "QLabel"},
        {"rad", "QRadioButton"}, {"mem", "QPlainTextEdit"}, {"Image", "QLabel"}};
    for (const auto &[prefix, kind] : kinds) {
        if (name.startsWith(QLatin1String(prefix)))
            return QLatin1String(kind);
    }
    // An unknown prefix gives an empty string, which equals no class name, so controls() fails for
    // that row.
    return {};
}

// The window's own controls: its children and its frames' children that have a name.
QList<QWidget *> controlsOf(QWidget *parent)
{
    QList<QWidget *> out;
    // Direct children only: the parts inside a control, such as the log's viewport, are not
    // controls of the window, and a caller that wants a frame's contents asks again with the
    // frame.
    for (QWidget *w : parent->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        if (!w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_")))
            out << w;
    }
    return out;
}

// The part of its parent a control draws on. A label or an option is its text (and the
// option's mark), not its box, which may reach under a neighbour unseen; anything else is
// its box.
QRect drawnPart(QWidget *w)
{
    // A label without text, such as the one with the logo, is skipped here and counts with its
    // whole box below.
    if (auto *label = qobject_cast<QLabel *>(w); label && !label->text().isEmpty()) {
        const QSize text(label->fontMetrics().horizontalAdvance(label->text()), label->fontMetrics().height());
        // Places a one-line text where the label's alignment puts it, then cuts it to the label
        // and moves it into the parent's coordinates, so that it can be compared with the geometry
        // of its siblings.
        const QRect inside =
            QStyle::alignedRect(label->layoutDirection(), label->alignment(), text, label->contentsRect());
        return inside.intersected(label->rect()).translated(label->pos());
    }
    if (auto *option = qobject_cast<QRadioButton *>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(option);
        opt.text = option->text();
        const QRect mark = option->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &opt, option);
        const QRect text = option->style()->subElementRect(QStyle::SE_RadioButtonContents, &opt, option);
        // The contents rectangle gives only the left edge of the text; its width is measured, as
        // the rectangle may run on past the last letter. With a mark 13 wide at 0 and a text 40
        // wide starting at 18, the drawn part is 58 wide.
        QRect drawn = mark.united(
            QRect(text.left(), 0, option->fontMetrics().horizontalAdvance(option->text()), option->height()));
        return drawn.intersected(option->rect()).translated(option->pos());
    }
    return w->geometry();
}

// Where a frame's title is drawn, in the frame.
QRect titleOf(QGroupBox *frame)
{
    // A null rectangle intersects nothing, so a frame without a title, such as Frame1, has no
    // title to cover.
    if (frame->title().isEmpty())
        return {};
    // The style works out the title's place from these fields. They are filled by hand because
    // QGroupBox's own initStyleOption is protected.
    QStyleOptionGroupBox opt;
    opt.initFrom(frame);
    opt.text = frame->title();
    opt.textAlignment = frame->alignment();
    opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    return frame->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, frame);
}

// Names a control and its drawn part for a failure message, in its parent's coordinates, as in
// "txtPorta (10,20 30×21)".
QString where(QWidget *w)
{
    const QRect r = drawnPart(w);
    return QStringLiteral("%1 (%2,%3 %4×%5)").arg(w->objectName()).arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// What the layout must hold: every control inside the window or its frame, clear of its
// frame's title, and no two side by side covering each other. Neighbours may meet on one
// line of pixels, as the design's controls do where one ends and the next begins.
QStringList layoutFaults(QWidget *window)
{
    // Faults are gathered instead of stopping at the first, so one run tells everything that a
    // moved control has upset.
    QStringList faults;
    // The window comes first, then each frame directly in it. Only children of the same parent are
    // compared, since their coordinates have the same origin.
    QList<QWidget *> parents{window};
    for (QWidget *w : controlsOf(window)) {
        if (qobject_cast<QGroupBox *>(w))
            parents << w;
    }
    for (QWidget *parent : parents) {
        const QList<QWidget *> controls = controlsOf(parent);
        const QRect title = qobject_cast<QGroupBox *>(parent) ? titleOf(static_cast<QGroupBox *>(parent)) : QRect();
        for (int i = 0; i < controls.size(); ++i) {
            QWidget *a = controls[i];
            // Staying inside is asked of the whole box, while the checks for covering below use
            // only the drawn part.
            if (!parent->rect().contains(a->geometry()))
                faults << QStringLiteral("%1 reaches out of %2").arg(where(a), parent->objectName());
            if (drawnPart(a).intersects(title))
                faults << QStringLiteral("%1 covers the title of %2").arg(where(a), parent->objectName());
            // Starting at i + 1 takes each pair once and never sets a control against itself.
            for (int j = i + 1; j < controls.size(); ++j) {
                // QRect's right and bottom edges are inclusive: a control ending at x 99 and one
                // beginning at 99 share a strip 1 wide, which is allowed. Beginning at 98 makes it
                // 2 wide, a fault if they also share more than one row.
                const QRect both = drawnPart(a) & drawnPart(controls[j]);
                if (both.width() > 1 && both.height() > 1)
                    faults << QStringLiteral("%1 and %2 cover each other").arg(where(a), where(controls[j]));
            }
        }
    }
    return faults;
}

} // namespace

void TstForm1::controls_data()
{
    QTest::addColumn<QString>("container");
    QTest::addColumn<QString>("text");
    // The control's name is the row's tag, and controls() reads it back from there, so a failure
    // names the control. The texts are decoded as UTF-8 because some have accents.
    for (const ControlText &c : kControls)
        QTest::newRow(c.name) << QString::fromUtf8(c.container) << QString::fromUtf8(c.text);
}

void TstForm1::controls()
{
    QFETCH(QString, container);
    QFETCH(QString, text);
    const QString name = QString::fromLatin1(QTest::currentDataTag());
    Fixture f;
    QWidget *w = f.form->findChild<QWidget *>(name);
    // QVERIFY leaves the function when it fails, so the lines below can use the pointer.
    QVERIFY(w);
    // Compares the exact class name, so a subclass with its own Q_OBJECT would fail here even
    // though qobject_cast accepts it.
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), kindOf(name));
    QCOMPARE(w->parentWidget()->objectName(), container);
    QVERIFY(w->isEnabled());
    QString shown;
    if (auto *b = qobject_cast<QAbstractButton *>(w))
        shown = b->text();
    else if (auto *l = qobject_cast<QLabel *>(w))
        shown = l->text();
    else if (auto *e = qobject_cast<QLineEdit *>(w))
        shown = e->text();
    else if (auto *g = qobject_cast<QGroupBox *>(w))
        shown = g->title();
    // The log is the exception: by now it holds the version lines written during construction, not
    // the empty text of its row.
    if (name != QLatin1String("memLog"))
        QCOMPARE(shown, text);
    if (name == QLatin1String("Image1")) {   // the logo, whole
        const QPixmap logo = static_cast<QLabel *>(w)->pixmap();
        QVERIFY(!logo.isNull());
        // Both rectangles start at the origin, so this compares sizes only: the logo may be no
        // wider and no taller than its label.
        QVERIFY(QRect(QPoint(), w->size()).contains(QRect(QPoint(), logo.size())));
    }
}

void TstForm1::noOtherControls()
{
    Fixture f;
    QStringList got, expected;
    // Goes two levels down, the window and its frames, which is as deep as the table reaches.
    for (QWidget *w : controlsOf(f.form.get())) {
        got << w->objectName();
        if (qobject_cast<QGroupBox *>(w)) {
            for (QWidget *inside : controlsOf(w))
                got << inside->objectName();
        }
    }
    for (const ControlText &c : kControls)
        expected << QString::fromLatin1(c.name);
    // Sorted, the lists can be compared whole: an extra, a missing or a doubled name each makes
    // them differ.
    got.sort();
    expected.sort();
    QCOMPARE(got, expected);
}

void TstForm1::layoutHolds()
{
    Fixture f;
    const QStringList faults = layoutFaults(f.form.get());
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
}

// A field's label stands just left of it, on its row, with nothing between them.
void TstForm1::labelsStandBesideTheirFields_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("onTheLeft");
    const std::tuple<const char *, const char *, bool> pairs[] = {
        {"Label1", "txtStockSigsPath", true}, {"Label2", "txtPorta", true}, {"Label3", "txtValorMonetario", true},
        {"Label4", "txtData", true},          {"Label5", "txtCardinal", true}, {"Label6", "txtHora", true},
        {"Label7", "txtNumero", true},        {"Label8", "txtArquivo", true},
        {"Label9", "txtHora", false},   // the form a time takes, after its field
    };
    // Both names go into the tag because txtHora occurs twice, with Label6 before it and Label9
    // after it.
    for (const auto &[label, field, left] : pairs)
        QTest::addRow("%s %s", label, field) << QString::fromLatin1(label) << QString::fromLatin1(field) << left;
}

void TstForm1::labelsStandBesideTheirFields()
{
    QFETCH(QString, label);
    QFETCH(QString, field);
    QFETCH(bool, onTheLeft);
    Fixture f;
    // The temporary byte array lives to the end of the full expression, long enough for the
    // lookup.
    QWidget *l = f.w(label.toLatin1().constData());
    QWidget *e = f.w(field.toLatin1().constData());
    // The rectangles below are in the parent's coordinates and mean something together only if
    // both controls have the same one.
    QCOMPARE(l->parentWidget(), e->parentWidget());
    const QRect text = drawnPart(l), box = e->geometry();
    // Sharing a single row of pixels is enough; the two need not be centred on each other.
    QVERIFY2(text.top() <= box.bottom() && box.top() <= text.bottom(), "not on the field's row");
    // The edges that face each other across the gap: the text's right and the field's left for
    // most pairs, the other way round for Label9.
    const int gapLeft = onTheLeft ? text.right() : box.right();
    const int gapRight = onTheLeft ? box.left() : text.left();
    QVERIFY2(gapLeft <= gapRight,
             qPrintable(QStringLiteral("%1 is not %2 of %3").arg(where(l), onTheLeft ? "left" : "right", where(e))));
    // The space strictly between the two, over the rows they share. A text ending at x 60 and a
    // field beginning at 70 leave 61 to 69, and no sibling may draw there.
    const QRect between(QPoint(gapLeft + 1, std::max(text.top(), box.top())),
                        QPoint(gapRight - 1, std::min(text.bottom(), box.bottom())));
    for (QWidget *other : controlsOf(l->parentWidget())) {
        if (other != l && other != e)
            QVERIFY2(!drawnPart(other).intersects(between),
                     qPrintable(where(other) + QStringLiteral(" stands between them")));
    }
}

// What the tab order must mean to the operator, rather than a copy of it: Tab from the window
// visits every control that takes the focus once, and Shift+Tab goes back the same way; the
// first is starting the library; the frames come in their order, the log's button with the log
// it clears; Frame1 and Frame2 go column by column, left to right and down each; Frame3's
// fields go down, then the button that plays them all, then the date options, left to right.
void TstForm1::tabOrder()
{
    Fixture f;
    // Qt's focus chain also links widgets that refuse the focus and Qt's inner parts; this picks
    // out the stops the test is about.
    const auto takesFocus = [](const QWidget *w) {
        return w->focusPolicy() != Qt::NoFocus && !w->objectName().isEmpty()
            && !w->objectName().startsWith(QLatin1String("qt_"));
    };
    QList<QWidget *> focusable;
    for (QWidget *w : f.form->findChildren<QWidget *>()) {
        if (takesFocus(w))
            focusable << w;
    }
    // Follows the chain to the next stop in either direction. The chain is a ring, so the loop
    // ends only because the window has at least one such control.
    const auto step = [&takesFocus](QWidget *w, bool forward) {
        do
            w = forward ? w->nextInFocusChain() : w->previousInFocusChain();
        while (!takesFocus(w));
        return w;
    };
    QList<QWidget *> order;
    // Collects the stops until one comes up a second time, which closes the ring.
    for (QWidget *w = step(f.form.get(), true); !order.contains(w); w = step(w, true))
        order << w;
    // No stop is in the list twice, so an equal count together with the check below means that
    // each control is visited exactly once.
    QCOMPARE(order.size(), focusable.size());
    for (QWidget *w : focusable)
        QVERIFY2(order.contains(w), qPrintable(w->objectName()));
    // Going back from a stop must give the one before it; for the first, (0 + size - 1) % size is
    // the last, so the ring closes in this direction too.
    for (qsizetype i = 0; i < order.size(); ++i)
        QCOMPARE(step(order[i], false), order[(i + order.size() - 1) % order.size()]);
    QCOMPARE(order.first()->objectName(), QStringLiteral("cmdIniciaParlorKit"));

    // A control's place in the order, or -1 when it is not a stop.
    const auto named = [&order](const char *name) {
        for (qsizetype i = 0; i < order.size(); ++i) {
            if (order[i]->objectName() == QLatin1String(name))
                return i;
        }
        return qsizetype(-1);
    };
    // cmdLimpaLog lies in Frame3 but is counted with Frame4, whose log it clears; without this the
    // frames would seem to go 3, 4, 3 or the button would have to come before the log.
    const auto frameOf = [](const QWidget *w) {
        return w->objectName() == QLatin1String("cmdLimpaLog") ? QStringLiteral("Frame4")
                                                                : w->parentWidget()->objectName();
    };
    // Comparing the names as text gives the frames' order because they differ only in their single
    // last digit.
    for (qsizetype i = 1; i < order.size(); ++i)
        QVERIFY2(frameOf(order[i - 1]) <= frameOf(order[i]),
                 qPrintable(order[i - 1]->objectName() + QStringLiteral(" before ") + order[i]->objectName()));
    QCOMPARE(named("cmdLimpaLog"), named("memLog") + 1);
    for (qsizetype i = 1; i < order.size(); ++i) {
        const QWidget *a = order[i - 1], *b = order[i];
        const QString frame = frameOf(a);
        // Within a frame, a stop lies further right than the one before it, or below it at the
        // very same x. Controls of one column must therefore share their left edge to the pixel.
        if (frame == frameOf(b) && (frame == QLatin1String("Frame1") || frame == QLatin1String("Frame2")))
            QVERIFY2(a->x() < b->x() || (a->x() == b->x() && a->y() < b->y()),
                     qPrintable(a->objectName() + QStringLiteral(" before ") + b->objectName()));
    }
    const char *fields[] = {"txtValorMonetario", "txtData", "txtCardinal", "txtHora", "txtNumero", "txtArquivo",
                            "cmdReproduzir"};
    const char *options[] = {"raddmy", "raddm", "radmd", "radmdy"};
    for (std::size_t i = 1; i < std::size(fields); ++i) {
        QCOMPARE(named(fields[i]), named(fields[i - 1]) + 1);
        // The last entry, cmdReproduzir, is left out of the check of heights: it must follow
        // txtArquivo in the order, but need not lie below it.
        if (i + 1 < std::size(fields))
            QVERIFY(order[named(fields[i])]->y() > order[named(fields[i - 1])]->y());
    }
    QCOMPARE(named(options[0]), named("cmdReproduzir") + 1);
    for (std::size_t i = 1; i < std::size(options); ++i) {
        QCOMPARE(named(options[i]), named(options[i - 1]) + 1);
        QVERIFY(order[named(options[i])]->x() > order[named(options[i - 1])]->x());
    }
}

void TstForm1::buttonNamesAreTheWindowsButtons()
{
    Fixture f;
    QStringList buttons;
    for (const QPushButton *b : f.form->findChildren<QPushButton *>())
        buttons << b->objectName();
    buttons.sort();
    QStringList named = Form1::buttonNames();
    // The same 13 is expected of the names in the program's --help by the startup tests, so adding
    // a button means changing both counts.
    QCOMPARE(named.size(), 13);
    named.sort();
    QCOMPARE(named, buttons);
}

// Made larger, the window gives the room to the log and its frame; every other control stays
// where it was. It cannot be made smaller than it opens.
void TstForm1::growingTheWindowGrowsOnlyTheLog()
{
    Fixture f;
    f.form->show();
    // The geometry is recorded only once the window is on screen, so that the changes measured
    // later come from resizing and not from the first showing.
    QVERIFY(QTest::qWaitForWindowExposed(f.form.get()));
    QHash<QString, QRect> initial;
    for (const QWidget *w : f.form->findChildren<QWidget *>()) {
        if (!w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_")))   // Qt's own parts
            initial.insert(w->objectName(), w->geometry());
    }
    QCOMPARE(f.form->minimumSize(), QSize(706, 347));

    // 300 wider and 200 taller than 706 by 347. The log and Frame4 must gain exactly that at their
    // right and bottom edges, with the top left corner unmoved.
    f.form->resize(1006, 547);
    // Retried while events are handled, as the new geometry may arrive after resize() returns;
    // once the log has settled, the others are compared directly.
    QTRY_COMPARE(f.w("memLog")->geometry(), initial.value(QStringLiteral("memLog")).adjusted(0, 0, 300, 200));
    QCOMPARE(f.w("Frame4")->geometry(), initial.value(QStringLiteral("Frame4")).adjusted(0, 0, 300, 200));
    for (auto it = initial.cbegin(); it != initial.cend(); ++it) {
        if (it.key() != QLatin1String("memLog") && it.key() != QLatin1String("Frame4"))
            QVERIFY2(f.form->findChild<QWidget *>(it.key())->geometry() == it.value(), qPrintable(it.key()));
    }

    // Asks for less than the minimum, which Qt raises to 706 by 347; everything must be back where
    // it began.
    f.form->resize(500, 200);
    QTRY_COMPARE(f.form->size(), QSize(706, 347));
    QTRY_COMPARE(f.w("memLog")->geometry(), initial.value(QStringLiteral("memLog")));
    QCOMPARE(f.w("Frame4")->geometry(), initial.value(QStringLiteral("Frame4")));
    f.form->close();
}

void TstForm1::fontsAndNoClippedCaption()
{
    Fixture f;
    // These are the families asked for, not the font found, so Verdana need not be installed for
    // this check.
    const QStringList families = f.form->font().families();
    QCOMPARE(families.value(0), QStringLiteral("Verdana"));
    QCOMPARE(f.form->font().pointSizeF(), 8.25);
    QVERIFY(f.w("cmdLeiaMe")->font().bold());
    QVERIFY(f.w("cmdLeiaMe")->font().italic());
    QVERIFY(!f.w("cmdAtender")->font().bold());
    for (auto *b : f.form->findChildren<QAbstractButton *>()) {
        // The caption needs its own width plus a margin, wider for an option than for a push
        // button: a text of 60 pixels needs a button of 68 or an option of 78.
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
    // Nothing has been clicked: building the form alone asks for both versions, 0 first and then
    // 1, and logs them.
    QCOMPARE(f.lines(), QStringList({"Versão DLL -> 9.9", "Versão OCX -> 8.8"}));
    QCOMPARE(f.control.calls, QStringList({"GetVersion(0)", "GetVersion(1)"}));
}

void TstForm1::startAndFinishByClicks()
{
    Fixture f;
    // Drops the two version calls made at construction, so the list below is the start's alone.
    f.control.calls.clear();
    f.click("cmdIniciaParlorKit");
    // The order counts as well as the calls: the library's path is given before the start, the
    // StockSigs path after it.
    QCOMPARE(f.control.calls, QStringList({"LibraryPath(/lib/ParlorKit4)", "StartParlorKit", "GetReturnText(0)",
                                           "StockSigsPath(/lib/ParlorKit4/StockSigs)"}));
    // Skips the two version lines. "pronto" is the text the fixture set for GetReturnText, here
    // without its NUL.
    QCOMPARE(f.lines().mid(2), QStringList({" - StartParlorKit - pronto", "(Port 1) Parlorkit iniciada com sucesso"}));
    QVERIFY(!f.w("cmdIniciaParlorKit")->isEnabled());
    QVERIFY(f.w("cmdFinalizaParlorKit")->isEnabled());
    // With port 0 the finishing line carries no "(Port n)" in front, unlike the starting line
    // above.
    f.w<QLineEdit>("txtPorta")->setText(QStringLiteral("0"));
    f.click("cmdFinalizaParlorKit");
    QCOMPARE(f.lines().last(), QStringLiteral("Parlorkit finalizada com sucesso"));
    QVERIFY(f.w("cmdIniciaParlorKit")->isEnabled());
    QVERIFY(!f.w("cmdFinalizaParlorKit")->isEnabled());
    // The caret sits at the end of the log.
    auto *log = f.w<QPlainTextEdit>("memLog");
    // characterCount() includes the document's closing paragraph mark, so the last place for the
    // caret is one less.
    QCOMPARE(log->textCursor().position(), log->document()->characterCount() - 1);
}

void TstForm1::stockSigsTakenAtStart()
{
    Fixture f;
    auto *field = f.w<QLineEdit>("txtStockSigsPath");
    field->setText(QStringLiteral("/a"));
    f.click("cmdIniciaParlorKit");
    // Changed after the start, the field must cause no second call: the path is read when the
    // button is clicked.
    field->setText(QStringLiteral("/b"));
    QCOMPARE(f.control.named(QStringLiteral("StockSigsPath")), QStringList({"StockSigsPath(/a)"}));
}

void TstForm1::lineEventsFromAnotherThreadInOrder()
{
    Fixture f;
    // Plays the part of the board's own thread: one ring, 200 values and a last ring, 202 events.
    // The values run from -1 to 198, so a negative one and zero are among them.
    std::thread board([&f] {
        f.control.ring(1);
        for (int i = 0; i < 200; ++i)
            f.control.portValue(2, static_cast<qint16>(i - 1));
        f.control.ring(0);
    });
    // Joined before any check, because a check that fails returns at once and destroying a thread
    // still joinable ends the program. The window's thread handles no events meanwhile, so a
    // control call that waited for it would hang here.
    board.join();
    // Two version lines and 202 events. Retrying runs the event loop, which lets entries passed
    // over from the other thread reach the log.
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
        // Closing asks in both cases whether the driver is started, and ends the library only if
        // it is.
        QCOMPARE(f.control.calls,
                 start ? QStringList({"DriverStarted", "EndParlorKit"}) : QStringList({"DriverStarted"}));
    }
}

void TstForm1::withoutAControlNothingCrashes()
{
    Fixture f(false);
    // The reason in the first line is the last of the options given by the fixture; both versions
    // are reported as failed instead of being left out.
    QCOMPARE(f.lines(), QStringList({"ATENÇÃO: O controle de telefonia não pôde ser criado: sem placa",
                                     "Versão DLL -> Falha", "Versão OCX -> Falha"}));
    // cmdReproduzir is not among these: with txtArquivo empty it opens a modal box, as the next
    // test shows, and the click would not return until someone closed it.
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
    // Set up before the click, since the box holds the click until it is closed. The timer fires
    // inside the box's own event loop, notes the text and presses OK; if no box appears, the text
    // stays empty and the comparison fails.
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
    QCOMPARE(f.form->dateFormat(), QStringLiteral("m/d"));
    // The only field of Frame3 that starts empty; once it is filled, the button plays instead of
    // showing the box of the test above.
    f.w<QLineEdit>("txtArquivo")->setText(QStringLiteral("/tmp/x.wav"));
    f.control.calls.clear();
    f.click("cmdReproduzir");
    QCOMPARE(f.control.calls.size(), 8);
    // The date's entry carries the field's text as typed and the chosen format beside it; choosing
    // m/d does not rewrite the date.
    QCOMPARE(f.control.calls[2], QStringLiteral("PlayListAdd(1|2|12/12/2000|m/d|0)"));
}

void TstForm1::clearLog()
{
    Fixture f;
    f.click("cmdLimpaLog");
    QCOMPARE(f.w<QPlainTextEdit>("memLog")->toPlainText(), QString());
    // Clearing a log that is already empty must leave it empty too.
    f.click("cmdLimpaLog");
    QCOMPARE(f.w<QPlainTextEdit>("memLog")->toPlainText(), QString());
}

// The class is declared in this source file, so moc's output has to be included after it; without
// that, the functions Q_OBJECT declares would have no definition.
FXO_TEST_MAIN(TstForm1)
#include "tst_form1.moc"
