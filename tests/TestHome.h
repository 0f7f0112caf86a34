#pragma once

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstdlib>

// A home of the test program's own: a temporary folder, removed when the program ends, that
// HOME and the XDG folders (config, state, data, cache) point into. Made at the start of
// main, before anything reads a path, it keeps the user's board.ini, board log and captures
// out of reach of the board's defaults, of Qt's standard paths and of every program the test
// starts, whoever runs the test: ctest or a person at a terminal.
class TestHome
{
public:
    explicit TestHome(const char *program)
        : m_dir(QDir::tempPath() + QLatin1Char('/') + QFileInfo(QString::fromLocal8Bit(program)).fileName()
                + QStringLiteral("-home-XXXXXX"))
    {
        if (!m_dir.isValid()) {
            std::fprintf(stderr, "%s: no temporary home: %s\n", program, qPrintable(m_dir.errorString()));
            std::exit(1);
        }
        const struct {
            const char *variable;
            const char *folder;
        } folders[] = {{"HOME", ""},
                       {"XDG_CONFIG_HOME", ".config"},
                       {"XDG_STATE_HOME", ".local/state"},
                       {"XDG_DATA_HOME", ".local/share"},
                       {"XDG_CACHE_HOME", ".cache"}};
        for (const auto &f : folders) {
            const QString path = QDir(m_dir.path()).filePath(QLatin1String(f.folder));
            QDir().mkpath(path);
            qputenv(f.variable, QFile::encodeName(QDir::cleanPath(path)));
        }
    }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

// QTEST_MAIN and QTEST_GUILESS_MAIN, with a home of the test's own made first.
#define FXO_TEST_MAIN(TestObject) \
    QTEST_MAIN_WRAPPER(TestObject, const TestHome fxoTestHome(argv[0]); QTEST_MAIN_SETUP())
#define FXO_TEST_GUILESS_MAIN(TestObject) \
    QTEST_MAIN_WRAPPER(TestObject, const TestHome fxoTestHome(argv[0]); QTEST_QAPP_SETUP(QCoreApplication))
