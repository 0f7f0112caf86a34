// softboard-say as a user runs it: negative values without "--", its exit statuses, and what
// goes to stdout (the words) and to stderr (a refusal, said once).
#include "Fala.h"
#include "TestHome.h"

#include <QProcess>
#include <QTest>

#include <cerrno>
#include <cstring>

// Runs softboard-say once for each data row and compares its exit status, its stdout and its
// stderr with what the row holds. run_data() fills the table and Qt Test then calls run() for each
// row. The rows cover three outcomes: 0 when the value is spoken, 1 when the value is refused or
// the WAV cannot be written, and 2 when the command line itself cannot be used.
class TstSay : public QObject
{
    Q_OBJECT
private slots:
    void run_data();
    void run();
};

void TstSay::run_data()
{
    // Each row must stream its values in the order and with the types of these columns, which
    // run() fetches by name. A bare string literal goes into a QString column, as QTestData
    // converts it.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out");   // what stdout holds
    QTest::addColumn<QString>("err");   // and stderr
    const QString spoken;   // a refusal: stdout holds nothing
    QTest::addRow("money") << QStringList{"money", "1234,56"} << 0
                           << "mil duzentos e trinta e quatro reais e cinquenta e seis centavos" << "";
    QTest::addRow("negative money, no --") << QStringList{"money", "-2,50"} << 0
                                           << "menos dois reais e cinquenta centavos" << "";
    QTest::addRow("negative cardinal, no --") << QStringList{"cardinal", "-14"} << 0 << "menos quatorze" << "";
    // The option takes its own value first; the -1 that comes last must still be read as the
    // number to speak and not as another option.
    QTest::addRow("negative after an option") << QStringList{"--format", "d/m/y", "cardinal", "-1"} << 0
                                              << "menos um" << "";
    QTest::addRow("-- still works") << QStringList{"money", "--", "-2,50"} << 0
                                    << "menos dois reais e cinquenta centavos" << "";
    QTest::addRow("sign before R$") << QStringList{"money", "-R$ 3"} << 0 << "menos três reais" << "";
    QTest::addRow("refused value") << QStringList{"time", "25:00"} << 1 << spoken
                                   << "softboard-say: Hora inválida: \"25:00\"";
    QTest::addRow("feminine ordinal") << QStringList{"ordinal-f", "21"} << 0 << "vigésima primeira" << "";
    QTest::addRow("negative percentage, no --") << QStringList{"percent", "-2,5%"} << 0
                                                << "menos dois vírgula cinco por cento" << "";
    // 12/25/2024 is a date only with the month first, so the row fails if --format is ignored.
    QTest::addRow("weekday in the format given") << QStringList{"--format", "m/d/y", "weekday", "12/25/2024"} << 0
                                                 << "quarta-feira" << "";
    // 3661 s is 3600 + 60 + 1: one hour, one minute and one second. With --parts the borders
    // between the parts show in the text as " , ".
    QTest::addRow("duration with its parts") << QStringList{"--parts", "duration", "3661"} << 0
                                             << "uma hora , um minuto , e um segundo" << "";
    QTest::addRow("refused duration") << QStringList{"duration", "2:30"} << 1 << spoken
                                      << "softboard-say: Duração inválida: \"2:30\" (segundos ou h:mm:ss)";
    // The list of kinds is built from Fala::tipos(), so a new kind needs no change here.
    QTest::addRow("unknown kind") << QStringList{"banana", "1"} << 2 << spoken
                                  << "softboard-say: tipo desconhecido: banana; os tipos são "
                                         + Fala::tipos().join(", ") + " (veja --help)";
    QTest::addRow("missing value") << QStringList{"money"} << 2 << spoken
                                   << "uso: softboard-say KIND VALUE [--format F] [--parts] [--stocksigs DIR] "
                                      "[--wav FILE] [--pause MS]";
    QTest::addRow("unknown option") << QStringList{"--nada", "money", "1"} << 2 << spoken
                                    << "softboard-say: opção desconhecida: --nada (veja --help)";
    QTest::addRow("version") << QStringList{"--version"} << 0 << "softboard-say " FXO_VERSION << "";
    // The words still reach stdout although the file fails, and only the status and stderr tell of
    // it. The reason comes from strerror(), as its wording belongs to the C library.
    QTest::addRow("--wav into a folder that is not there")
        << QStringList{"--wav", "/fxo-sem-pasta/x.wav", "money", "12"} << 1 << "doze reais"
        << "softboard-say: /fxo-sem-pasta/x.wav: " + QString::fromLocal8Bit(std::strerror(ENOENT));
}

void TstSay::run()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QProcess say;
    say.start(QStringLiteral(FXO_BIN_DIR "/softboard-say"), args);
    // The exit code means something only once the process has ended, so a timeout has to fail here
    // first.
    QVERIFY(say.waitForFinished(10'000));
    QCOMPARE(say.exitCode(), status);
    // trimmed() drops the newline that ends the output; the rest must match in full.
    QCOMPARE(QString::fromUtf8(say.readAllStandardOutput()).trimmed(), out);
    QCOMPARE(QString::fromUtf8(say.readAllStandardError()).trimmed(), err);
}

FXO_TEST_GUILESS_MAIN(TstSay)
#include "tst_say.moc"
