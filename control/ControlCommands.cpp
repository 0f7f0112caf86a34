/*
 * Carries out JSON commands on the software board and puts the board's call events into JSON. A
 * message is parsed, its op is looked up, its fields are read through Fields, and the board is
 * called only if no fault was found; the reply carries the command's id with either the results or
 * a code and a text. Reading comes before acting, so a malformed command leaves the board
 * untouched. Events take a separate path through event(), which needs no command and gives objects
 * with an "event" key instead of "ok".
 */
#include "ControlCommands.h"

#include "LibraryTextBuffer.h"
#include "ReturnCodes.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>

namespace {

const char *stateName(LineState s)
{
    switch (s) {
    case LineState::OnHook: return "onhook";
    case LineState::Ringing: return "ringing";
    case LineState::OffHook: return "offhook";
    }
    // Reached only by a value that matches no case, so that the JSON still gets a string.
    return "?";
}

// The fields of one command, read with their kinds and ranges; the first fault is kept, and
// every read after it gives the fallback, so a command reads all its fields and then looks.
class Fields
{
public:
    // The command is kept by reference and must outlive this reader.
    Fields(const QJsonObject &o, const QString &op) : m_o(o), m_op(op) {}

    // A fault found while reading wins over an unknown field. A field counts as unknown when no
    // read has asked for it, so the answer is final only after the command has read all its
    // fields, the optional ones included.
    QString fault() const
    {
        if (!m_fault.isEmpty())
            return m_fault;
        for (auto it = m_o.begin(); it != m_o.end(); ++it) {
            if (!m_read.count(it.key()))
                return QStringLiteral("campo \"%1\" desconhecido em %2").arg(it.key(), m_op);
        }
        return {};
    }

    // The limits are those of the 16-bit type, so the cast cannot change the number: 40000 becomes
    // a fault instead of wrapping to a negative port. Whether the board has such a port is not
    // decided here.
    std::int16_t port()
    {
        return static_cast<std::int16_t>(integer("port", true, 0, std::numeric_limits<std::int16_t>::min(),
                                                 std::numeric_limits<std::int16_t>::max()));
    }

    // Only an absent field takes the fallback quietly; a JSON null is present and is refused as
    // not being a whole number. Both limits are included.
    int integer(const char *name, bool required, int fallback, int min, int max)
    {
        const QJsonValue v = take(name);
        if (v.isUndefined()) {
            if (required)
                fail(name, QStringLiteral("falta"));
            return fallback;
        }
        // JSON has one number type, so wholeness is tested on the double: 3.0 passes and 3.5 does
        // not.
        const double d = v.toDouble(std::numeric_limits<double>::quiet_NaN());
        if (!v.isDouble() || d != std::floor(d))
            return fail(name, QStringLiteral("deve ser um número inteiro")), fallback;
        // Compared as doubles before the cast, since converting a value such as 1e12 to int would
        // be undefined.
        if (d < min || d > max)
            return fail(name, QStringLiteral("%1 fora de %2 a %3").arg(d).arg(min).arg(max)), fallback;
        return static_cast<int>(d);
    }
    // Like integer(), but fractions are allowed and the field is always optional. The fallback
    // itself is not held against the limits.
    double number(const char *name, double fallback, double min, double max)
    {
        const QJsonValue v = take(name);
        if (v.isUndefined())
            return fallback;
        if (!v.isDouble())
            return fail(name, QStringLiteral("deve ser um número")), fallback;
        if (v.toDouble() < min || v.toDouble() > max)
            return fail(name, QStringLiteral("%1 fora de %2 a %3").arg(v.toDouble()).arg(min).arg(max)), fallback;
        return v.toDouble();
    }
    // Required means present: an empty text passes and goes on to the command.
    QString string(const char *name, bool required, const QString &fallback = {})
    {
        const QJsonValue v = take(name);
        if (v.isUndefined()) {
            if (required)
                fail(name, QStringLiteral("falta"));
            return fallback;
        }
        if (!v.isString())
            return fail(name, QStringLiteral("deve ser um texto")), fallback;
        return v.toString();
    }
    // Strict about the kind: 0, 1 and "true" are refused, not converted.
    bool boolean(const char *name, bool fallback)
    {
        const QJsonValue v = take(name);
        if (v.isUndefined())
            return fallback;
        if (!v.isBool())
            return fail(name, QStringLiteral("deve ser true ou false")), fallback;
        return v.toBool();
    }
    // [{"kind": "file" | "money" | ..., "value": "...", "format": "..."}, ...]
    QList<SoftBoard::PlayItem> items(const char *name, bool required)
    {
        const QJsonValue v = take(name);
        QList<SoftBoard::PlayItem> out;
        if (v.isUndefined()) {
            if (required)
                fail(name, QStringLiteral("falta"));
            // An absent optional list and an empty one look the same to the caller. An empty list
            // also satisfies required.
            return out;
        }
        if (!v.isArray())
            return fail(name, QStringLiteral("deve ser uma lista de itens")), out;
        const QJsonArray list = v.toArray();
        for (qsizetype i = 0; i < list.size(); ++i) {
            // Names the faulty entry by its zero-based place, so the third item of "items" is told
            // as items[2].
            const QString at = QStringLiteral("%1[%2]").arg(QLatin1String(name)).arg(i);
            const QJsonObject item = list.at(i).toObject();
            // toObject() gives an empty object for anything else, so the entry's own kind is
            // tested as well. The format may be left out, but if present it must be text.
            if (!list.at(i).isObject() || !item.value(QLatin1String("kind")).isString()
                || !item.value(QLatin1String("value")).isString()
                || !(item.value(QLatin1String("format")).isUndefined()
                     || item.value(QLatin1String("format")).isString())) {
                fail(at, QStringLiteral("um item é {\"kind\": \"file\" ou um tipo de valor, \"value\": texto, "
                                        "\"format\": texto}"));
                // The items read so far are returned, but the recorded fault keeps them from
                // reaching the board.
                return out;
            }
            // fault() sees only the command's top-level keys, so the keys inside each item are
            // checked here.
            for (auto key = item.begin(); key != item.end(); ++key) {
                if (key.key() != QLatin1String("kind") && key.key() != QLatin1String("value")
                    && key.key() != QLatin1String("format")) {
                    fail(at, QStringLiteral("campo \"%1\" desconhecido").arg(key.key()));
                    return out;
                }
            }
            // A format left out becomes an empty text here, unlike in say, which fills in d/m/y.
            out << SoftBoard::PlayItem{item.value(QLatin1String("kind")).toString(),
                                       item.value(QLatin1String("value")).toString(),
                                       item.value(QLatin1String("format")).toString()};
        }
        return out;
    }

private:
    // Each read goes through here. The name is marked even when the field is absent, which is
    // harmless, as fault() walks only the keys present.
    QJsonValue take(const char *name)
    {
        m_read.insert(QLatin1String(name));
        return m_o.value(QLatin1String(name));
    }
    // Later faults are dropped, so the client is told of the first one in the order the command
    // reads its fields.
    void fail(const QString &name, const QString &why)
    {
        if (m_fault.isEmpty())
            m_fault = QStringLiteral("campo \"%1\" de %2: %3").arg(name, m_op, why);
    }

    const QJsonObject &m_o;
    QString m_op;
    // run() takes these two itself, so they are known from the start and never reported as
    // unknown.
    std::set<QString> m_read{QStringLiteral("id"), QStringLiteral("op")};
    QString m_fault;
};

// The one shape of every refusal. The id is returned so that the client can match it to its
// command; it is null when the message gave no object to take it from.
QJsonObject failure(const QJsonValue &id, int code, const QString &text)
{
    return {{QStringLiteral("id"), id}, {QStringLiteral("ok"), false}, {QStringLiteral("code"), code},
            {QStringLiteral("text"), text}};
}

// Shared by the ports list and the Ring event, so both name the two sides of a call with the same
// keys.
QJsonObject parties(const CallParties &p)
{
    return {{QStringLiteral("from"), p.from}, {QStringLiteral("to"), p.to}, {QStringLiteral("call_id"), p.lineCallId},
            {QStringLiteral("peer"), p.peer}};
}

} // namespace

ControlCommands::ControlCommands(SoftBoard &board, const QString &recordFolder)
    : m_board(board), m_recordFolder(recordFolder)
{}

const QStringList &ControlCommands::ops()
{
    // run() accepts exactly these names, and its last branch, dial, tests no name. An op added
    // here without a branch of its own would therefore be carried out as dial.
    static const QStringList names{QStringLiteral("ports"), QStringLiteral("answer"), QStringLiteral("hangup"),
                                   QStringLiteral("say"),   QStringLiteral("play"),   QStringLiteral("stop"),
                                   QStringLiteral("collect"), QStringLiteral("record"), QStringLiteral("dial")};
    return names;
}

// Handles the message as text: broken JSON, or JSON that is not an object, such as a list, is
// refused here before there is an id to return.
QJsonObject ControlCommands::run(const QByteArray &text, Taken *taken)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError)
        return failure(QJsonValue::Null, code(ReturnCode::InvalidArgument),
                       QStringLiteral("JSON inválido perto do caractere %1").arg(error.offset));
    if (!doc.isObject())
        return failure(QJsonValue::Null, code(ReturnCode::InvalidArgument),
                       QStringLiteral("cada mensagem é um objeto JSON: {\"id\": ..., \"op\": ...}"));
    return run(doc.object(), taken);
}

// Each op reads its fields first and then hands the board's operation to the local board(), which
// decides whether it runs. taken may be null; it is written only when answer or dial succeeds,
// with the port and the call number.
QJsonObject ControlCommands::run(const QJsonObject &command, Taken *taken)
{
    const QJsonValue id = command.value(QLatin1String("id"));
    const QJsonValue opValue = command.value(QLatin1String("op"));
    const QString op = opValue.toString();
    if (!opValue.isString() || !ops().contains(op))
        return failure(
            id, code(ReturnCode::InvalidArgument),
            opValue.isString()
                ? QStringLiteral("op \"%1\" desconhecida (%2)").arg(op, ops().join(QStringLiteral(", ")))
                : QStringLiteral("campo \"op\": falta, ou não é texto (%1)").arg(ops().join(QStringLiteral(", "))));
    Fields f(command, op);
    // The operations below add their results to this object by reference. If the command had no
    // id, the undefined value is not stored and the reply has none either.
    QJsonObject reply{{QStringLiteral("id"), id}, {QStringLiteral("ok"), true}};
    // Runs the board's operation once the fields are read and found good.
    const auto board = [&](const std::function<std::int16_t()> &call) -> QJsonObject {
        // Checked before call(), so a fault in any field means that nothing is done on the board.
        if (const QString fault = f.fault(); !fault.isEmpty())
            return failure(id, code(ReturnCode::InvalidArgument), fault);
        // The reply is returned only after this, because call() is what fills it in.
        std::int16_t rc = call();
        if (rc == 0)
            return reply;
        // A refusal by the board keeps the board's own code and wording.
        LibraryTextBuffer text;
        m_board.GetReturnText(rc, text);
        return failure(id, rc, text.text());
    };
    const auto callOn = [this](std::int16_t port) { return m_board.GetPortStatus(port).call; };

    if (op == QLatin1String("ports")) {
        // Goes through board() for its field check, as the operation itself returns 0. The port
        // field has not been read at this point, so a ports command that carries one is refused
        // for an unknown field.
        return board([&] {
            QJsonArray list;
            for (const SoftBoard::PortStatus &s : m_board.GetPortStatus()) {
                QJsonObject p = parties(s.parties);
                p.insert(QStringLiteral("port"), s.port);
                p.insert(QStringLiteral("state"), QLatin1String(stateName(s.state)));
                // QJsonValue takes no unsigned 64-bit number, hence the signed type here and
                // wherever else a call number goes out.
                p.insert(QStringLiteral("call"), qint64(s.call));
                p.insert(QStringLiteral("outgoing"), s.outgoing);
                p.insert(QStringLiteral("connected"), s.connected);
                p.insert(QStringLiteral("playing"), s.playing);
                p.insert(QStringLiteral("collecting"), s.collecting);
                p.insert(QStringLiteral("recording"), s.recording);
                list.append(p);
            }
            reply.insert(QStringLiteral("started"), m_board.DriverStarted());
            reply.insert(QStringLiteral("ports"), list);
            return std::int16_t(0);
        });
    }
    // From here on every op needs a port; a missing one records a fault and reads as 0.
    const std::int16_t port = f.port();
    // A port the board lacks is the board's refusal (3), and the answer says which field.
    const int ports = m_board.portCount();
    if (f.fault().isEmpty() && m_board.DriverStarted() && (port < 1 || port > ports))
        return failure(id, code(ReturnCode::InvalidPort),
                       QStringLiteral("%1: campo \"port\" de %2: %3 fora de 1 a %4")
                           .arg(returnText(code(ReturnCode::InvalidPort)), op)
                           .arg(port)
                           .arg(ports));
    if (op == QLatin1String("answer")) {
        const int settle = f.integer("settle_ms", false, 0, 0, 10'000);
        return board([&] {
            const std::int16_t rc = m_board.AnswerCall(port, settle);
            if (rc == 0) {
                // AnswerCall gives back only a code, so the call's number is read from the port's
                // status, and only after success.
                const std::uint64_t call = callOn(port);
                reply.insert(QStringLiteral("call"), qint64(call));
                if (taken)
                    *taken = {port, call};
            }
            return rc;
        });
    }
    // With no field read beyond the port, any extra one in hangup or stop is refused as unknown.
    if (op == QLatin1String("hangup"))
        return board([&] { return m_board.HangUp(port); });
    if (op == QLatin1String("stop"))
        return board([&] { return m_board.StopPort(port); });
    if (op == QLatin1String("say")) {
        const QString kind = f.string("kind", true);
        const QString value = f.string("value", true);
        // The board is always given a format for say, even when the client sends none.
        const QString format = f.string("format", false, QStringLiteral("d/m/y"));
        const QString stopKeys = f.string("stop_keys", false);
        return board([&] { return m_board.SayValue(port, kind, value, format, stopKeys); });
    }
    if (op == QLatin1String("play")) {
        const QList<SoftBoard::PlayItem> items = f.items("items", true);
        const QString stopKeys = f.string("stop_keys", false);
        return board([&] { return m_board.PlayItems(port, items, stopKeys); });
    }
    if (op == QLatin1String("collect")) {
        SoftBoard::CollectOptions o;
        // Read before min_digits, whose default is worked out from it: with max_digits 4 and no
        // min_digits, the minimum is 1. A minimum of 0 has to be asked for.
        o.digits.maxDigits = f.integer("max_digits", false, 1, 1, DigitCollector::MaxDigits);
        o.digits.minDigits =
            f.integer("min_digits", false, std::min(1, o.digits.maxDigits), 0, DigitCollector::MaxDigits);
        o.digits.terminators = f.string("terminators", false, QStringLiteral("#"));
        o.digits.firstTimeoutMs = f.integer("first_timeout_ms", false, 5000, 1, DigitCollector::MaxTimeoutMs);
        o.digits.interTimeoutMs = f.integer("inter_timeout_ms", false, 3000, 1, DigitCollector::MaxTimeoutMs);
        o.digits.tries = f.integer("tries", false, 1, 1, DigitCollector::MaxTries);
        o.digits.pattern = f.string("pattern", false);
        o.flush = f.boolean("flush", false);
        // Both prompts are optional and are empty lists when left out.
        o.prompt = f.items("prompt", false);
        o.invalidPrompt = f.items("invalid_prompt", false);
        return board([&] { return m_board.CollectDigits(port, o); });
    }
    if (op == QLatin1String("record")) {
        Recorder::Options o;
        const QString file = f.string("file", false);
        o.maxSeconds = f.integer("max_seconds", false, 60, 1, Recorder::MaxSeconds);
        // Unlike max_seconds, this may be a fraction, such as 2.5, and 0 is accepted.
        o.silenceSeconds = f.number("silence_seconds", 5, 0, Recorder::MaxSeconds);
        o.silenceDbov = f.number("silence_dbov", -40, -90, 0);
        o.terminators = f.string("terminators", false, QStringLiteral("#"));
        o.beep = f.boolean("beep", true);
        // A client names a file of the recordings' folder, never a path elsewhere.
        static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"));
        // The pattern allows dots after the first character, so a name like a..b matches it and is
        // refused by the second test. This stands ahead of board(), so a bad name is told before a
        // fault in any other field.
        if (!file.isEmpty() && (!name.match(file).hasMatch() || file.contains(QLatin1String(".."))))
            return failure(
                id, code(ReturnCode::InvalidArgument),
                QStringLiteral("campo \"file\" de record: um nome de arquivo (letras, números, . _ -), sem pastas"));
        // Without a name the path is left as Options made it.
        if (!file.isEmpty())
            o.path = QDir(m_recordFolder).filePath(file);
        return board([&] {
            QString path;
            const std::int16_t rc = m_board.RecordAudio(port, o, &path);
            // The path told is the one RecordAudio filled in, so the client learns it even if it
            // gave no name.
            if (rc == 0)
                reply.insert(QStringLiteral("path"), path);
            return rc;
        });
    }
    // dial
    const QString to = f.string("to", true);
    // In seconds, from 1 to 600, while the timeouts of collect are in milliseconds.
    const int timeout = f.integer("timeout_s", false, 30, 1, 600);
    return board([&] {
        std::uint64_t call = 0;
        const std::int16_t rc = m_board.MakeCall(port, to, timeout, &call);
        // MakeCall hands over the call's number itself, so the port's status is not asked as it is
        // for answer.
        if (rc == 0) {
            reply.insert(QStringLiteral("call"), qint64(call));
            if (taken)
                *taken = {port, call};
        }
        return rc;
    });
}

// Writes the four fields common to all events, then those that belong to the kind.
QJsonObject ControlCommands::event(const CallEvent &e)
{
    // The time is kept in microseconds and sent in seconds: 1500000 goes out as 1.5.
    QJsonObject o{{QStringLiteral("event"), QLatin1String(callEventName(e.kind))},
                  {QStringLiteral("port"), e.port},
                  {QStringLiteral("call"), qint64(e.call)},
                  {QStringLiteral("ts"), double(e.timeUs) / 1e6}};
    const auto add = [&o](const QJsonObject &more) {
        for (auto it = more.begin(); it != more.end(); ++it)
            o.insert(it.key(), it.value());
    };
    // There is no default, so a compiler can warn about a kind left out; such a kind would go out
    // with the common fields alone.
    switch (e.kind) {
    case CallEvent::Kind::Ring:
        add(parties(e.parties));
        break;
    case CallEvent::Kind::Answered:
    case CallEvent::Kind::Ringing:
        o.insert(QStringLiteral("outgoing"), e.outgoing);
        break;
    case CallEvent::Kind::Key:
        // Turned into a text of one character, since a bare char would be stored as a number, '5'
        // as 53.
        o.insert(QStringLiteral("key"), QString(QLatin1Char(e.key)));
        o.insert(QStringLiteral("via"), QLatin1String(keySourceName(e.keySource)));
        break;
    case CallEvent::Kind::Value:
        o.insert(QStringLiteral("value"), e.value);
        break;
    case CallEvent::Kind::Played:
        o.insert(QStringLiteral("reason"), e.reason);
        break;
    case CallEvent::Kind::Collected:
        o.insert(QStringLiteral("digits"), e.digits);
        o.insert(QStringLiteral("reason"), e.reason);
        o.insert(QStringLiteral("valid"), e.valid);
        break;
    case CallEvent::Kind::Recorded:
        o.insert(QStringLiteral("path"), e.path);
        // Rounded to hundredths: 3.14159 is sent as 3.14.
        o.insert(QStringLiteral("seconds"), std::round(e.seconds * 100) / 100);
        o.insert(QStringLiteral("reason"), e.reason);
        break;
    case CallEvent::Kind::Dialing:
        o.insert(QStringLiteral("to"), e.parties.to);
        break;
    case CallEvent::Kind::Failed:
        o.insert(QStringLiteral("code"), e.end.code);
        o.insert(QStringLiteral("reason"), e.end.reason);
        break;
    // Beyond the code and reason that Failed also has, this tells which side ended the call and
    // its direction.
    case CallEvent::Kind::Ended:
        o.insert(QStringLiteral("by"), QLatin1String(callEndName(e.end.by)));
        o.insert(QStringLiteral("code"), e.end.code);
        o.insert(QStringLiteral("reason"), e.end.reason);
        o.insert(QStringLiteral("outgoing"), e.outgoing);
        break;
    }
    return o;
}
